/*
 * Checks the IPC bridge from the argument reader up to the whole message handler: typed argument
 * lookups on an Invocation with their exact rejection texts, the key check, routing by command
 * name and page origin, and the one-key reply object each message gets back. The Bridge fixture
 * builds a call site and routes on every send, so each test drives host::handle_ipc_message just
 * as a page message would. Commands then reach handle_invoke on a fake runtime whose log records
 * what reached the window. Further tests feed it random and hostile input, and check that the key
 * is placed only in the bridge script.
 */
#include <gtest/gtest.h>

#include <random>

#include "fakes.h"
#include "host/ipc.h"
#include "host/ipc_json.h"
#include "main/commands.h"

namespace {

using host::Json;

// The handler is given this key and each message built by call() carries it; the wrong-key case
// below differs from it only in its last character.
constexpr const char* kKey = "rr1(Gxw1oG7l^Z<@t:-y";

// One row of the argument-reader table: u64 picks u64_arg over string_arg, and expected holds
// either the value as text (u64 results pass through std::to_string) or the full error text, so
// one string compare checks both outcomes.
struct ArgCase {
  const char* record;  // JSON argument record
  const char* key;
  bool u64;
  const char* expected;  // value as text, or the whole rejection text
  bool ok;
};

// The rejection text names the key and the command, then the reason. A non-object record, a
// wrong-case key and a missing key all read as missing, while null reads as a wrong type. u64
// refuses negatives, strings and every float, even 3.0 and 1e2, and 18446744073709551616, one past
// the u64 maximum, arrives as the float 1.8446744073709552e+19.
TEST(ArgumentReader, ConvertsOrNamesKeyCommandAndReason) {
  const ArgCase cases[] = {
      {R"({"text":"hello"})", "text", false, "hello", true},
      {R"({"text":""})", "text", false, "", true},
      {R"({"text":"x","extra":1})", "text", false, "x", true},
      {R"({})", "text", false,
       "invalid args `text` for command `cmd`: command cmd missing required key text", false},
      {R"([1,2])", "text", false,
       "invalid args `text` for command `cmd`: command cmd missing required key text", false},
      {R"(null)", "text", false,
       "invalid args `text` for command `cmd`: command cmd missing required key text", false},
      {R"({"Text":"x"})", "text", false,
       "invalid args `text` for command `cmd`: command cmd missing required key text", false},
      {R"({"text":null})", "text", false,
       "invalid args `text` for command `cmd`: invalid type: null, expected a string", false},
      {R"({"text":5})", "text", false,
       "invalid args `text` for command `cmd`: invalid type: integer `5`, expected a string", false},
      {R"({"erase":3})", "erase", true, "3", true},
      {R"({"erase":0})", "erase", true, "0", true},
      {R"({"erase":18446744073709551615})", "erase", true, "18446744073709551615", true},
      {R"({"erase":-1})", "erase", true,
       "invalid args `erase` for command `cmd`: invalid value: integer `-1`, expected u64", false},
      {R"({"erase":2.5})", "erase", true,
       "invalid args `erase` for command `cmd`: invalid type: floating point `2.5`, expected u64", false},
      {R"({"erase":3.0})", "erase", true,
       "invalid args `erase` for command `cmd`: invalid type: floating point `3.0`, expected u64", false},
      {R"({"erase":1e2})", "erase", true,
       "invalid args `erase` for command `cmd`: invalid type: floating point `100.0`, expected u64", false},
      {R"({"erase":18446744073709551616})", "erase", true,
       "invalid args `erase` for command `cmd`: invalid type: floating point `1.8446744073709552e+19`, expected u64",
       false},
      {R"({"erase":"3"})", "erase", true,
       "invalid args `erase` for command `cmd`: invalid type: string \"3\", expected u64", false},
  };
  for (const ArgCase& c : cases) {
    host::Invocation call = host::make_invocation("cmd", Json::parse(c.record), nullptr);
    std::string got;
    bool ok;
    if (c.u64) {
      auto r = call.u64_arg(c.key);
      ok = r.has_value();
      // error() is read only when the result holds no value, so a failed lookup never has its
      // value taken.
      got = ok ? std::to_string(*r) : r.error();
    } else {
      auto r = call.string_arg(c.key);
      ok = r.has_value();
      got = ok ? *r : r.error();
    }
    // Streaming the record names the failing row, since a loop alone would report only its line.
    EXPECT_EQ(ok, c.ok) << c.record;
    EXPECT_EQ(got, c.expected) << c.record;
  }
}

TEST(ArgumentReader, BytesPayloadHasNoKeys) {
  // A bytes payload holds no JSON object, so any key lookup fails with its own reason rather than
  // the missing-key one.
  host::Invocation call = host::make_invocation("insert_text", host::BytesPayload{{1, 2, 3}}, nullptr);
  EXPECT_EQ(call.string_arg("text").error(),
            "invalid args `text` for command `insert_text`: command insert_text expected a value "
            "for key text but the IPC call used a bytes payload");
}

// local picks the app's own page origin, otherwise an outside https page, which the ACL refuses;
// the site and routes are rebuilt on each send, so a test may change grant or runtime between
// sends.
class Bridge : public testing::Test {
 protected:
  std::string send(const Json& message, bool local = true) {
    return send_text(message.dump(), local);
  }
  std::string send_text(std::string_view text, bool local = true) {
    const host::CallSite site{local, local ? "vornell://localhost/index.html" : "https://example.com/",
                              "widget", "widget"};
    // The lambda captures this, so it reads runtime at the time of the call rather than when the
    // routes were built.
    const host::IpcRoutes routes{grant, nullptr, [this](host::Invocation& call) {
                                   return vornell::handle_invoke(runtime, call);
                                 }};
    // The reply is the JSON text the page would receive, dumped from a one-key object.
    return host::handle_ipc_message(text, kKey, site, &runtime->widget(), routes);
  }
  host::PermissionGrant grant;
  // Builds a well-formed message with the right key; tests that need a missing or wrong key write
  // the Json by hand.
  static Json call(std::string cmd, Json args) {
    return Json{{"key", kKey}, {"cmd", std::move(cmd)}, {"args", std::move(args)}};
  }
  std::shared_ptr<fakes::FakeRuntime> runtime = std::make_shared<fakes::FakeRuntime>();
};

// Command names match exactly, so case and a trailing space both miss. Null args behave like an
// empty object for a command with no arguments. The key is checked before the command is read, and
// replace_with reads erase before text, so the erase error is the one reported.
TEST_F(Bridge, AnswersWithTheSpecifiedTexts) {
  struct Case {
    Json message;
    bool local;
    const char* reply;
  };
  const Case cases[] = {
      {call("hide_widget", Json::object()), true, R"({"ok":null})"},
      {call("hide_widget", nullptr), true, R"({"ok":null})"},
      {call("nope", Json::object()), true, R"({"err":"Command nope not found"})"},
      {call("Hide_widget", Json::object()), true, R"({"err":"Command Hide_widget not found"})"},
      {call("hide_widget ", Json::object()), true, R"({"err":"Command hide_widget  not found"})"},
      {call("hide_widget", Json::object()), false,
       R"({"err":"Command hide_widget not allowed by ACL"})"},
      {call("replace_with", Json::object()), true,
       R"({"err":"invalid args `erase` for command `replace_with`: command replace_with missing required key erase"})"},
      {call("replace_with", Json{{"erase", -1}, {"text", 3}}), true,
       R"({"err":"invalid args `erase` for command `replace_with`: invalid value: integer `-1`, expected u64"})"},
      {call("insert_text", Json::object()), true,
       R"({"err":"invalid args `text` for command `insert_text`: command insert_text missing required key text"})"},
      {call("set_api_key", Json{{"key", nullptr}}), true,
       R"({"err":"invalid args `key` for command `set_api_key`: invalid type: null, expected a string"})"},
      {Json{{"cmd", "hide_widget"}}, true, R"({"err":"IPC call rejected: missing or invalid IPC key"})"},
      {Json{{"key", "rr1(Gxw1oG7l^Z<@t:-z"}, {"cmd", "hide_widget"}}, true,
       R"({"err":"IPC call rejected: missing or invalid IPC key"})"},
      {Json{{"key", 7}, {"cmd", "hide_widget"}}, true,
       R"({"err":"IPC call rejected: missing or invalid IPC key"})"},
      {Json{{"key", kKey}}, true, R"({"err":"invalid IPC message: no command"})"},
      {Json{{"key", kKey}, {"cmd", "insert_text"}, {"bytes", "AQID"}}, true,
       R"({"err":"invalid args `text` for command `insert_text`: command insert_text expected a value for key text but the IPC call used a bytes payload"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(send(c.message, c.local), c.reply) << c.message.dump();
  // Text that is not JSON, the empty string included, gets a reply without details.
  EXPECT_EQ(send_text("not json"), R"({"err":"invalid IPC message"})");
  EXPECT_EQ(send_text(""), R"({"err":"invalid IPC message"})");
}

// Calls refused at the ACL, at the key and at argument reading must leave the fake window
// untouched: its log stays empty and it stays visible.
TEST_F(Bridge, RejectedCallsNeverReachTheWindow) {
  runtime->widget().visible = true;
  send(call("hide_widget", Json::object()), /*local=*/false);
  send(Json{{"key", "wrong"}, {"cmd", "hide_widget"}});
  send(call("insert_text", Json{{"text", nullptr}}));
  EXPECT_TRUE(runtime->log.empty());
  EXPECT_TRUE(runtime->widget().visible);
}

// Even rounds glue up to 19 random fragments, including an overflowing 1e309, a lone surrogate and
// a 0xff byte; odd rounds send well-formed calls with mixed names and value types. The fixed seed
// makes each failure reproducible.
TEST_F(Bridge, SurvivesArbitraryMessages) {
  std::mt19937_64 rng(1234);
  const char* fragments[] = {"{", "}", "[", "]", "\"key\"", "\"cmd\"", "\"args\"", "\"bytes\"", ":",
                             ",", "null", "true", "1e309", "-0", "\"\\ud800\"", "\"hide_widget\"",
                             "\"insert_text\"", "\"replace_with\"", "\"erase\"", "\"text\"", "\xff"};
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    if (i % 2 == 0) {
      for (int k = 0, n = static_cast<int>(rng() % 20); k < n; ++k) text += fragments[rng() % std::size(fragments)];
    } else {
      // Well-formed calls with the right key and random argument values of every type.
      const Json values[] = {nullptr, true, -1, 2.5, "x", Json::array({1}), Json::object(),
                             std::string(70000, 'y'), Json::parse("18446744073709551615")};
      const char* names[] = {"insert_text", "hide_widget", "type_text", "replace_with",
                             "get_api_key", "set_api_key", "", "plugin:window|show"};
      Json args = Json::object();
      for (const char* k : {"text", "erase", "key"})
        if (rng() % 2) args[k] = values[rng() % std::size(values)];
      // In one round of five a random value replaces the whole args, so args may be null, a number
      // or an array.
      text = call(names[rng() % std::size(names)], rng() % 5 ? args : values[rng() % std::size(values)]).dump();
    }
    // With exceptions off, unparseable text yields a discarded value instead of throwing, which
    // is_object then rejects.
    Json reply = Json::parse(send_text(text), nullptr, false);
    ASSERT_TRUE(reply.is_object()) << text;
    ASSERT_EQ(reply.size(), 1u);
    ASSERT_TRUE(reply.contains("ok") || (reply.contains("err") && reply["err"].is_string())) << text;
  }
}

// Two hundred thousand levels of nesting as the text argument; the reply reports only the outer
// type, a sequence, and the call returns normally.
TEST_F(Bridge, DeeplyNestedArgumentsAreRefusedNotRecursedInto) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const std::string message = std::string(R"({"key":")") + kKey +
                              R"(","cmd":"insert_text","args":{"text":)" + deep + "}}";
  EXPECT_EQ(send_text(message),
            R"({"err":"invalid args `text` for command `insert_text`: invalid type: sequence, expected a string"})");
}

TEST_F(Bridge, LoneSurrogatesArriveAsReplacementCharacters) {
  struct Case {
    const char* json_text;  // the text argument as the page's JSON writes it
    const char* pasted;
  };
  const Case cases[] = {
      {R"("cut emoji \ud83d")", "cut emoji \uFFFD"},
      {R"("\ude00 low first")", "\uFFFD low first"},
      {R"("reversed \ude00\ud83d pair")", "reversed \uFFFD\uFFFD pair"},
      {R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600"},
      {R"("whole \ud83d\ude00 pair")", "whole \U0001F600 pair"},
      {R"("\\ud800 is an escaped backslash")", "\\ud800 is an escaped backslash"},
      {R"("\ud800\u0041")", "\uFFFDA"},
  };
  for (const Case& c : cases) {
    const std::string message = std::string(R"({"key":")") + kKey +
                                R"(","cmd":"insert_text","args":{"text":)" + c.json_text + "}}";
    EXPECT_EQ(send_text(message), R"({"ok":null})") << c.json_text;
    // insert_text leaves its text on the fake clipboard, which is how the decoded string is read
    // back.
    EXPECT_EQ(runtime->fake_clipboard.text, std::optional<std::string>(c.pasted)) << c.json_text;
  }
}

// place_ipc_key puts the key, in single quotes, where the bridge script's placeholder was, and
// leaves scripts without the placeholder unchanged.
TEST(IpcScript, KeyIsPlacedInTheBridgeScriptOnly) {
  std::string script = host::place_ipc_key(host::bridge_script(), kKey);
  EXPECT_NE(script.find(std::string("'") + kKey + "'"), std::string::npos);
  EXPECT_EQ(script.find("__VORNELL_IPC_KEY__"), std::string::npos);
  // The page's own scripts carry no key at all.
  for (std::string_view page_script : {host::global_api_script(), host::global_shortcut_script()})
    EXPECT_EQ(host::place_ipc_key(page_script, kKey), page_script);
}

}  // namespace
