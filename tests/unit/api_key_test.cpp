// get_api_key and set_api_key as the page calls them, against an in-memory credential store.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fakes.h"
#include "main/commands.h"

namespace {

using host::Json;

class ApiKey : public testing::Test {
 protected:
  // The call's answer as the page sees it: {"ok": value} or {"err": text}.
  Json call(const std::string& command, Json args = Json::object()) {
    host::Invocation invocation(command, std::move(args), &runtime->widget());
    EXPECT_TRUE(vornell::handle_invoke(runtime, invocation));
    const auto& answer = invocation.answer();
    if (!answer) return "no answer";
    if (*answer) return Json{{"ok", **answer}};
    return Json{{"err", answer->error()}};
  }
  Json set(const std::string& key) { return call("set_api_key", Json{{"key", key}}); }

  std::shared_ptr<fakes::FakeRuntime> runtime = std::make_shared<fakes::FakeRuntime>();
  fakes::FakeCredentialStore& store = runtime->secrets;
};

const Json kNull = Json{{"ok", nullptr}};

TEST_F(ApiKey, KeepsOneKeyAndGivesItBack) {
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
  EXPECT_EQ(store.item, std::nullopt);
  EXPECT_EQ(call("get_api_key"), (Json{{"ok", ""}}));
  EXPECT_EQ(set(""), kNull);
}

TEST_F(ApiKey, StoreFailuresReachThePageAsTheStoresText) {
  store.item = "qb_live_kept";
  store.lookup_error = "Secret Service: the collection is locked";
  EXPECT_EQ(call("get_api_key"), (Json{{"err", "Secret Service: the collection is locked"}}));
  store.store_error = "Secret Service: access denied";
  EXPECT_EQ(set("qb_live_new"), (Json{{"err", "Secret Service: access denied"}}));
  store.remove_error = "Secret Service: no reply";
  EXPECT_EQ(set(""), (Json{{"err", "Secret Service: no reply"}}));
  EXPECT_EQ(store.item, "qb_live_kept");
}

TEST_F(ApiKey, ArgumentsAreCheckedBeforeTheStoreIsTouched) {
  store.item = "qb_live_kept";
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
  EXPECT_EQ(store.writes, 0);
  EXPECT_EQ(store.item, "qb_live_kept");
}

}  // namespace
