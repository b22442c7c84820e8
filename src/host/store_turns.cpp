#include "store_turns.h"

#include <algorithm>
#include <utility>

namespace host {

struct StoreTurns::State : std::enable_shared_from_this<StoreTurns::State> {
  enum class Kind { Read, Write };
  enum class Phase { Waiting, Running, WaitingForUser, Done };
  struct Entry {
    uint64_t id;
    Kind kind;
    Phase phase;
    Operation operation;
  };

  void add(Kind kind, Operation operation) {
    if (closed) return;
    entries.push_back({next_id++, kind, Phase::Waiting, std::move(operation)});
    advance();
  }

  void set_phase(uint64_t id, Phase phase) {
    auto entry = std::find_if(entries.begin(), entries.end(), [id](const Entry& e) { return e.id == id; });
    if (entry == entries.end() || entry->phase == Phase::Done || entry->phase == Phase::Waiting) return;
    entry->phase = phase;
    advance();
  }

  // Starts whatever may start now. An operation may finish, or call again, inside its start: the
  // scan then begins afresh rather than go on from what it saw before.
  void advance() {
    if (advancing) {
      again = true;
      return;
    }
    struct Reset {
      bool& flag;
      ~Reset() { flag = false; }
    } reset{advancing};
    advancing = true;
    do {
      again = false;
      while (!entries.empty() && entries.front().phase == Phase::Done) entries.pop_front();
      bool earlier_unfinished = false;  // holds writes
      bool reads_held = false;          // a write ahead that a read may not pass
      bool passed = false;              // a write ahead waits for the user
      for (size_t i = 0; i < entries.size() && !again; ++i) {
        if (entries[i].phase == Phase::Waiting && !closed &&
            (entries[i].kind == Kind::Write ? !earlier_unfinished : !reads_held)) {
          entries[i].phase = Phase::Running;
          Operation operation = std::move(entries[i].operation);
          operation(Turn(weak_from_this(), entries[i].id));
        }
        // Entries are only added at the end during a scan, so index i is still this entry.
        const Entry& entry = entries[i];
        if (entry.phase != Phase::Done) earlier_unfinished = true;
        if (entry.kind == Kind::Write && entry.phase != Phase::Done) {
          if (entry.phase == Phase::WaitingForUser) passed = true;
          else if (!passed) reads_held = true;
        }
      }
    } while (again);
  }

  void close() {
    closed = true;
    if (advancing) return;  // the scan under way starts nothing more
    std::erase_if(entries, [](const Entry& e) { return e.phase == Phase::Waiting; });
  }

  std::deque<Entry> entries;
  uint64_t next_id = 0;
  bool closed = false;
  bool advancing = false;
  bool again = false;
};

StoreTurns::StoreTurns() : state_(std::make_shared<State>()) {}

void StoreTurns::write(Operation operation) { state_->add(State::Kind::Write, std::move(operation)); }
void StoreTurns::read(Operation operation) { state_->add(State::Kind::Read, std::move(operation)); }
void StoreTurns::close() { state_->close(); }

void StoreTurns::Turn::waiting_for_user(bool waiting) const {
  if (auto state = state_.lock())
    state->set_phase(id_, waiting ? State::Phase::WaitingForUser : State::Phase::Running);
}

void StoreTurns::Turn::finish() const {
  if (auto state = state_.lock()) state->set_phase(id_, State::Phase::Done);
}

}  // namespace host
