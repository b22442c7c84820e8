// The order of the credential store's operations: writes in call order, one at a time; reads
// behind the writes before them, except one that waits for the user (and what queues behind it).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "host/store_turns.h"

namespace {

// One step of a scenario: a call (write, read, either ending inside its start with "!" after
// its name), a running operation's news (ask: it now waits for the user; answer: it no longer
// does; finish), or close. `starts` are the operations that start during the step.
struct Step {
  std::string action;
  std::string name;
  std::vector<std::string> starts;
};

struct Scenario {
  const char* title;
  std::vector<Step> steps;
};

const Scenario kScenarios[] = {
    {"writes run one at a time in call order",
     {{"write", "w1", {"w1"}}, {"write", "w2", {}}, {"write", "w3", {}},
      {"finish", "w1", {"w2"}}, {"finish", "w1", {}}, {"finish", "w2", {"w3"}}}},
    {"a read waits for the write before it, a write for the read before it",
     {{"write", "w1", {"w1"}}, {"read", "r1", {}}, {"finish", "w1", {"r1"}},
      {"write", "w2", {}}, {"finish", "r1", {"w2"}}}},
    {"reads run together, and a read behind a waiting write waits",
     {{"read", "r1", {"r1"}}, {"read", "r2", {"r2"}}, {"write", "w1", {}}, {"read", "r3", {}},
      {"finish", "r2", {}}, {"finish", "r1", {"w1"}}, {"finish", "w1", {"r3"}}}},
    {"a read passes a write that waits for the user, and the writes queued behind it",
     {{"write", "w1", {"w1"}}, {"write", "w2", {}}, {"read", "r1", {}}, {"ask", "w1", {"r1"}},
      {"read", "r2", {"r2"}}, {"finish", "r1", {}}, {"finish", "w1", {"w2"}}}},
    {"once the user has answered, reads wait for the write again",
     {{"write", "w1", {"w1"}}, {"ask", "w1", {}}, {"answer", "w1", {}}, {"read", "r1", {}},
      {"ask", "w1", {"r1"}}, {"finish", "w1", {}}}},
    {"a second write that asks the user lets the reads behind it pass too",
     {{"write", "w1", {"w1"}}, {"write", "w2", {}}, {"read", "r1", {}}, {"finish", "w1", {"w2"}},
      {"ask", "w2", {"r1"}}}},
    {"operations that end inside their start let the next ones start at once",
     {{"write", "w1!", {"w1!"}}, {"read", "r1!", {"r1!"}}, {"write", "w2!", {"w2!"}},
      {"write", "w3", {"w3"}}, {"write", "w4!", {}}, {"read", "r2!", {}},
      {"finish", "w3", {"w4!", "r2!"}}}},
    {"after close nothing starts; what runs keeps its turn",
     {{"write", "w1", {"w1"}}, {"write", "w2", {}}, {"read", "r1", {}}, {"close", "", {}},
      {"ask", "w1", {}}, {"finish", "w1", {}}, {"read", "r2", {}}, {"write", "w3", {}}}},
};

TEST(StoreTurns, Scenarios) {
  for (const Scenario& scenario : kScenarios) {
    SCOPED_TRACE(scenario.title);
    host::StoreTurns turns;
    std::map<std::string, host::StoreTurns::Turn> running;
    std::vector<std::string> started;
    auto operation = [&](const std::string& name) {
      return [&, name](host::StoreTurns::Turn turn) {
        started.push_back(name);
        if (name.ends_with('!')) turn.finish();
        else running.insert_or_assign(name, turn);
      };
    };
    for (const Step& step : scenario.steps) {
      SCOPED_TRACE(step.action + " " + step.name);
      started.clear();
      if (step.action == "write") turns.write(operation(step.name));
      else if (step.action == "read") turns.read(operation(step.name));
      else if (step.action == "close") turns.close();
      else {
        ASSERT_TRUE(running.contains(step.name));
        const auto& turn = running.at(step.name);
        if (step.action == "ask") turn.waiting_for_user(true);
        else if (step.action == "answer") turn.waiting_for_user(false);
        else turn.finish();
      }
      EXPECT_EQ(started, step.starts);
    }
  }
}

// A turn that outlives its queue does nothing.
TEST(StoreTurns, ATurnOutlivingItsQueueIsHarmless) {
  std::vector<host::StoreTurns::Turn> kept;
  {
    host::StoreTurns turns;
    turns.write([&](host::StoreTurns::Turn turn) { kept.push_back(turn); });
  }
  ASSERT_EQ(kept.size(), 1u);
  kept[0].waiting_for_user(true);
  kept[0].finish();
}

}  // namespace
