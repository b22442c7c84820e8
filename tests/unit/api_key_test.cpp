// get_api_key and set_api_key as the page calls them, against an in-memory credential store.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "fakes.h"
#include "host/ipc.h"
#include "host/ipc_json.h"
#include "main/commands.h"

namespace {

using host::Json;

// Each test gets a fresh runtime. `store` refers into that runtime's credential store, so tests
// set its item and failure texts directly and read what the commands left in it.
class ApiKey : public testing::Test {
 protected:
  // The call's answer as the page sees it: {"ok": value} or {"err": text}.
  Json call(const std::string& command, Json args = Json::object()) {
    // The invocation is addressed from the widget window, as a call made by the page loaded there.
    host::Invocation invocation = host::make_invocation(command, std::move(args), &runtime->widget());
    EXPECT_TRUE(vornell::handle_invoke(runtime, invocation));
    // The answer has two layers: it is empty while nothing has settled the invocation, and
    // otherwise holds a value or an error text.
    const auto& answer = host::answer_of(invocation);
    // A plain string never equals an {"ok"} or {"err"} object, so an unsettled call fails the
    // comparisons.
    if (!answer) return "no answer";
    if (*answer) return Json{{"ok", **answer}};
    return Json{{"err", answer->error()}};
  }
  Json set(const std::string& key) { return call("set_api_key", Json{{"key", key}}); }

  std::shared_ptr<fakes::FakeRuntime> runtime = std::make_shared<fakes::FakeRuntime>();
  fakes::FakeCredentialStore& store = runtime->secrets;
};

// set_api_key reports success with a JSON null, not with the key.
const Json kNull = Json{{"ok", nullptr}};

TEST_F(ApiKey, KeepsOneKeyAndGivesItBack) {
  // With nothing stored, the key reads back as an empty string rather than null or an error.
  EXPECT_EQ(call("get_api_key"), (Json{{"ok", ""}}));
  EXPECT_EQ(set("qb_live_first"), kNull);
  EXPECT_EQ(call("get_api_key"), (Json{{"ok", "qb_live_first"}}));
  // Kept exactly as handed over: spaces and text outside ASCII included.
  EXPECT_EQ(set(" qb_live_ключ ✓ "), kNull);
  EXPECT_EQ(store.item, " qb_live_ключ ✓ ");
  EXPECT_EQ(call("get_api_key"), (Json{{"ok", " qb_live_ключ ✓ "}}));
}

TEST_F(ApiKey, AnEmptyKeyRemovesTheKeptOneAndRemovingNoneIsFine) {
  store.item = "qb_live_old";
  EXPECT_EQ(set(""), kNull);
  // The empty key removed the item instead of storing an empty secret.
  EXPECT_EQ(store.item, std::nullopt);
  EXPECT_EQ(call("get_api_key"), (Json{{"ok", ""}}));
  // Removing when no item is kept still succeeds.
  EXPECT_EQ(set(""), kNull);
}

TEST_F(ApiKey, StoreFailuresReachThePageAsTheStoresText) {
  store.item = "qb_live_kept";
  store.lookup_error = "Secret Service: the collection is locked";
  EXPECT_EQ(call("get_api_key"), (Json{{"err", "Secret Service: the collection is locked"}}));
  store.store_error = "Secret Service: access denied";
  // lookup_error is still set here, yet the page receives the store's write error.
  EXPECT_EQ(set("qb_live_new"), (Json{{"err", "Secret Service: access denied"}}));
  store.remove_error = "Secret Service: no reply";
  EXPECT_EQ(set(""), (Json{{"err", "Secret Service: no reply"}}));
  // The failed writes left the kept item as it was.
  EXPECT_EQ(store.item, "qb_live_kept");
}

// A store that waits (for an unlock prompt, say) keeps the page's call open without holding
// the main thread; the call settles with the store's answer, and only then.
TEST_F(ApiKey, CallsSettleWhenTheStoreAnswersNotBefore) {
  store.item = "qb_live_kept";
  // With hold set, the fake queues every answer until answer_held runs.
  store.hold = true;
  struct Case {
    const char* command;
    Json args;
    std::optional<std::string> lookup_error;
    const char* reply;
  };
  // In the locked case, the page is expected to receive the fixed text in this case's reply.
  const Case cases[] = {
      {"get_api_key", Json::object(), std::nullopt, R"({"ok":"qb_live_kept"})"},
      {"get_api_key", Json::object(), std::string(host::kCredentialStoreLocked),
       R"({"err":"Secret Service: the keyring is locked"})"},
      {"set_api_key", Json{{"key", "qb_live_new"}}, std::nullopt, R"({"ok":null})"},
  };
  for (const Case& c : cases) {
    store.lookup_error = c.lookup_error;
    // A fresh call site, grant and routes are made each round. The routes hand invocations to
    // handle_invoke, the same path call() uses.
    const host::CallSite site{true, "vornell://localhost/index.html", "widget", "widget"};
    const host::PermissionGrant grant;
    const host::IpcRoutes routes{grant, nullptr, [this](host::Invocation& invocation) {
                                   return vornell::handle_invoke(runtime, invocation);
                                 }};
    std::vector<std::string> late;
    // The message's key "k" matches the expected key passed next. A reply that is ready at once is
    // returned; a later one goes to the callback.
    const std::string now = host::handle_ipc_message(
        Json{{"key", "k"}, {"cmd", c.command}, {"args", c.args}}.dump(), "k", site,
        &runtime->widget(), routes, [&late](std::string reply) { late.push_back(std::move(reply)); });
    // An empty return and no late reply show that the call is still open while the store holds its
    // answer.
    EXPECT_EQ(now, "") << c.command;
    EXPECT_TRUE(late.empty()) << c.command;
    store.answer_held();
    // Releasing the held answers settles the call with exactly one reply.
    EXPECT_EQ(late, std::vector<std::string>{c.reply}) << c.command;
  }
  EXPECT_EQ(store.item, "qb_live_new");
}

TEST_F(ApiKey, ArgumentsAreCheckedBeforeTheStoreIsTouched) {
  store.item = "qb_live_kept";
  // Each of these is refused: a missing key, null, a number, a differently cased name, and an
  // array instead of an object.
  const Json cases[] = {Json::object(), Json{{"key", nullptr}}, Json{{"key", 42}},
                        Json{{"Key", "qb_live_x"}}, Json::array({"qb_live_x"})};
  for (const Json& args : cases) {
    Json answer = call("set_api_key", args);
    ASSERT_TRUE(answer.contains("err")) << args.dump();
    EXPECT_TRUE(answer["err"].get<std::string>().starts_with(
        "invalid args `key` for command `set_api_key`: "))
        << answer.dump();
  }
  EXPECT_EQ(call("set_api_key", Json::object())["err"],
            "invalid args `key` for command `set_api_key`: command set_api_key missing required key key");
  // writes counts every store and remove call, held or failing, so zero shows the store was never
  // reached.
  EXPECT_EQ(store.writes, 0);
  EXPECT_EQ(store.item, "qb_live_kept");
}

}  // namespace
