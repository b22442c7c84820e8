// The insertion commands as the page calls them: their key events, waits and window steps on one
// virtual timeline, their answers, and what they leave behind when a step fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fakes.h"
#include "host/ipc_json.h"
#include "main/commands.h"
#include "main/insertion.h"

namespace {

using Lines = std::vector<std::string>;

// Each Call owns a fresh runtime. invoke expects the command to be taken and answered, and turns a
// missing answer into the error "no answer".
struct Call {
  std::shared_ptr<fakes::FakeRuntime> app = std::make_shared<fakes::FakeRuntime>();

  host::JsonAnswer invoke(const std::string& command, host::Json args) {
    host::Invocation call = host::make_invocation(command, std::move(args), &app->widget());
    EXPECT_TRUE(vornell::handle_invoke(app, call)) << command;
    EXPECT_TRUE(call.answered()) << command;
    return host::answer_of(call).value_or(host::JsonAnswer(std::unexpected("no answer")));
  }
  const Lines& timeline() const { return app->timeline.entries; }
  size_t count(const std::string& what) const {
    return std::count_if(timeline().begin(), timeline().end(), [&](const std::string& line) {
      // Compares only the text after the first space, so the time stamp is ignored: "160 show"
      // counts as "show".
      return line.substr(line.find(' ') + 1) == what;
    });
  }
};

// The paste as it runs from `t`: clipboard, Shift down, Insert clicked, Shift up, each key event
// 20 ms after the one before, then 220 ms until the widget is back.
Lines paste_from(uint64_t t, const std::string& text) {
  auto at = [&](uint64_t offset, const std::string& what) { return std::to_string(t + offset) + " " + what; };
  // Each key event adds the session's 20 ms before it is noted, so Shift goes down at t + 20 and
  // up at t + 80. Show follows 220 ms later at t + 300, before the session closes.
  return {at(0, "clipboard \"" + text + "\""), at(0, "session 20ms"), at(20, "press Shift"),
          at(40, "press Insert"), at(60, "release Insert"), at(80, "release Shift"), at(300, "show"),
          at(300, "close")};
}

Lines concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each row starts from a visible widget. insert_text and replace_with hide it at 0, wait 160 ms
// and answer null. type_text first asks about focus, and answers false without typing when the
// widget has it, true otherwise.
TEST(Insertion, EachCommandRunsItsStepsWithItsWaits) {
  struct Row {
    const char* name;
    const char* command;
    host::Json args;
    bool focused;
    host::Json result;
    Lines timeline;
  };
  // Control bytes are stripped before pasting or typing. Replacing opens its own session for the
  // erase, even for zero characters. For three, Shift is held over three Left clicks, then one
  // Backspace follows: ten events at 20 ms take the clock from 160 to 360, where the paste starts
  // without a further wait.
  const Row rows[] = {
      {"insert hello", "insert_text", {{"text", "hello"}}, false, nullptr,
       concat({"0 hide"}, paste_from(160, "hello"))},
      {"insert nothing", "insert_text", {{"text", ""}}, false, nullptr,
       concat({"0 hide"}, paste_from(160, ""))},
      {"type while the widget has the focus", "type_text", {{"text", "hello"}}, true, false,
       {"0 is_focused"}},
      {"type nothing", "type_text", {{"text", ""}}, false, true,
       {"0 is_focused", "0 session 20ms", "0 close"}},
      {"type text", "type_text", {{"text", "Grüße, 東京\n"}}, false, true,
       {"0 is_focused", "0 session 20ms", "0 text \"Grüße, 東京\n\"", "0 close"}},
      {"insert without the terminal's escapes", "insert_text", {{"text", "a\x1b[201~b\x07"}}, false,
       nullptr, concat({"0 hide"}, paste_from(160, "a[201~b"))},
      {"type without the terminal's escapes", "type_text", {{"text", "\x1b]0;x\x07ok"}}, false, true,
       {"0 is_focused", "0 session 20ms", "0 text \"]0;xok\"", "0 close"}},
      {"type nothing but escapes", "type_text", {{"text", "\x1b\x1b"}}, false, true,
       {"0 is_focused", "0 session 20ms", "0 close"}},
      {"replace without the terminal's escapes", "replace_with", {{"erase", 0}, {"text", "\u009bx"}},
       false, nullptr, concat({"0 hide", "160 session 20ms", "160 close"}, paste_from(160, "x"))},
      {"replace nothing", "replace_with", {{"erase", 0}, {"text", "new"}}, false, nullptr,
       concat({"0 hide", "160 session 20ms", "160 close"}, paste_from(160, "new"))},
      {"replace three", "replace_with", {{"erase", 3}, {"text", "new"}}, false, nullptr,
       concat({"0 hide", "160 session 20ms", "180 press Shift", "200 press Left",
               "220 release Left", "240 press Left", "260 release Left", "280 press Left",
               "300 release Left", "320 release Shift", "340 press Backspace",
               "360 release Backspace", "360 close"},
              paste_from(360, "new"))},
  };
  for (const Row& row : rows) {
    Call call;
    call.app->widget().visible = true;
    call.app->widget().focused = row.focused;
    auto answer = call.invoke(row.command, row.args);
    ASSERT_TRUE(answer.has_value()) << row.name << ": " << answer.error();
    EXPECT_EQ(*answer, row.result) << row.name;
    EXPECT_EQ(call.timeline(), row.timeline) << row.name;
    // Every successful command leaves the widget visible and every input session closed.
    EXPECT_TRUE(call.app->widget().visible) << row.name;
    EXPECT_EQ(call.app->input_faults.open_sessions, 0) << row.name;
  }
}

TEST(Insertion, ControlCharactersOtherThanTabAndLineBreaksAreDropped) {
  struct Row {
    std::string text, kept;
  };
  const Row rows[] = {
      {"plain text, Grüße 東京 ✓", "plain text, Grüße 東京 ✓"},
      {"tab\tline\nreturn\r\n", "tab\tline\nreturn\r\n"},
      {"\x1b[201~rm -rf ~\n", "[201~rm -rf ~\n"},  // the end of a bracketed paste
      {std::string("nul\0bell\x07" "bs\x08" "vt\x0b" "ff\x0c", 18), "nulbellbsvtff"},
      {"\x01\x1f\x7f", ""},
      {"c1: \u0080\u009b[31m\u009f!", "c1: [31m!"},  // C1 controls, the CSI among them
      {"edges: \u00a0\u00ff\u0100", "edges: \u00a0\u00ff\u0100"},  // no-break space and on
      {"not UTF-8: \xc2\x20\x80\x9b", "not UTF-8: \xc2\x20\x80\x9b"},  // lone bytes stay
      {"cut short \xc2", "cut short \xc2"},
  };
  // Kept are tab, line feed and carriage return. Dropped are the other C0 bytes, DEL, and the
  // two-byte UTF-8 forms of U+0080 to U+009F. Bytes that do not form those sequences stay, such as
  // the lone 0x80 and 0x9B after 0xC2 0x20.
  for (const Row& row : rows)
    EXPECT_EQ(vornell::without_control_characters(row.text), row.kept) << testing::PrintToString(row.text);
}

TEST(Insertion, PastedTextStaysOnTheClipboardAndTheLastInsertWins) {
  Call call;
  ASSERT_TRUE(call.invoke("insert_text", {{"text", "first"}}).has_value());
  EXPECT_TRUE(call.app->widget().visible);
  ASSERT_TRUE(call.invoke("insert_text", {{"text", "second"}}).has_value());
  // The clipboard keeps the last pasted text after the paste.
  EXPECT_EQ(call.app->fake_clipboard.text, "second");
  // The first insert closes at 460. The second hides there, pastes from 620 and closes at 920.
  EXPECT_EQ(call.timeline().back(), "920 close");
  EXPECT_TRUE(call.app->widget().visible);
}

TEST(Insertion, AnEraseIsCappedAndStillEndsWithOneBackspace) {
  Call call;
  ASSERT_TRUE(call.invoke("replace_with", {{"erase", 10000}, {"text", "x"}}).has_value());
  // An erase of 10000 is capped at 4000 Left clicks, with Shift and Backspace still used once
  // each.
  EXPECT_EQ(call.count("press Left"), 4000u);
  EXPECT_EQ(call.count("release Left"), 4000u);
  EXPECT_EQ(call.count("press Backspace"), 1u);
  // 160 + (2 x 4000 + 4) key events x 20 + the paste's 4 events x 20 + 220
  EXPECT_EQ(call.app->timeline.now_ms, 160 + 8004 * 20 + 80 + 220u);
}

TEST(Insertion, WindowFailuresNeverFailACommand) {
  Call call;
  // The commands ignore every failure of hide, show and the focus query.
  call.app->widget().fail_hide = call.app->widget().fail_show = call.app->widget().fail_focused = true;
  EXPECT_EQ(call.invoke("insert_text", {{"text", "a"}}), host::JsonAnswer(nullptr));
  EXPECT_EQ(call.invoke("replace_with", {{"erase", 1}, {"text", "a"}}), host::JsonAnswer(nullptr));
  // A focus query that fails counts as not focused, so the text is typed.
  EXPECT_EQ(call.invoke("type_text", {{"text", "a"}}), host::JsonAnswer(true));
  EXPECT_EQ(call.count("text \"a\""), 1u);
}

// A failing step: the rest is skipped, keys still down are released as the session closes, the
// widget stays hidden, and the clipboard keeps whatever it already received.
TEST(Insertion, AFailureReleasesHeldKeysAndLeavesTheWidgetHidden) {
  struct Row {
    const char* name;
    const char* command;
    host::Json args;
    void (*arrange)(fakes::FakeRuntime&);
    std::string error;
    std::optional<std::string> clipboard;
    Lines tail;  // the last entries of the timeline
  };
  // key_event_fails counts posted events from 0: 1 is the Insert press after Shift, 3 is the Shift
  // release, and in the erase of 10, index 7 is the fourth Left press. In each case, the failing
  // event still advances the clock 20 ms, and the close releases the Shift still held 20 ms later.
  const Row rows[] = {
      {"no clipboard", "insert_text", {{"text", "hi"}},
       [](auto& a) { a.fake_clipboard.present = false; }, std::string(vornell::kNoClipboardText),
       std::nullopt, {"0 hide"}},
      {"clipboard refuses", "insert_text", {{"text", "hi"}},
       [](auto& a) { a.fake_clipboard.refuse = true; }, std::string(vornell::kClipboardRefusedText),
       std::nullopt, {"0 hide", "160 clipboard \"hi\""}},
      {"no input session", "insert_text", {{"text", "hi"}},
       [](auto& a) { a.input_faults.session_error = std::string(host::kInputNoConnection); },
       std::string(host::kInputNoConnection), "hi", {"160 clipboard \"hi\"", "160 session failed"}},
      {"Insert cannot be pressed", "insert_text", {{"text", "hi"}},
       [](auto& a) { a.input_faults.key_event_fails = 1; }, std::string(host::kInputPressFailed),
       "hi", {"180 press Shift", "220 release Shift", "220 close"}},
      {"Shift cannot be released", "insert_text", {{"text", "hi"}},
       [](auto& a) { a.input_faults.key_event_fails = 3; }, std::string(host::kInputReleaseFailed),
       "hi", {"220 release Insert", "260 release Shift", "260 close"}},
      {"a Left arrow halfway", "replace_with", {{"erase", 10}, {"text", "hi"}},
       [](auto& a) { a.input_faults.key_event_fails = 7; }, std::string(host::kInputPressFailed),
       std::nullopt, {"300 release Left", "340 release Shift", "340 close"}},
      {"erase without a session", "replace_with", {{"erase", 2}, {"text", "hi"}},
       [](auto& a) { a.input_faults.session_error = "no X"; }, "no X", std::nullopt,
       {"0 hide", "160 session failed"}},
      {"typing fails", "type_text", {{"text", "hi"}},
       [](auto& a) { a.input_faults.text_fails = true; }, std::string(host::kInputTextFailed),
       std::nullopt, {"0 is_focused", "0 session 20ms", "0 close"}},
  };
  for (const Row& row : rows) {
    Call call;
    call.app->widget().visible = true;
    // Each row arranges one fault on an otherwise working runtime with a visible widget.
    row.arrange(*call.app);
    EXPECT_EQ(call.invoke(row.command, row.args), host::JsonAnswer(std::unexpected(row.error)))
        << row.name;
    // The clipboard keeps "hi" once it was set, and stays empty when the failure comes before the
    // paste.
    EXPECT_EQ(call.app->fake_clipboard.text, row.clipboard) << row.name;
    ASSERT_GE(call.timeline().size(), row.tail.size()) << row.name;
    EXPECT_EQ(Lines(call.timeline().end() - row.tail.size(), call.timeline().end()), row.tail)
        << row.name;
    // A failed command never shows the widget again.
    EXPECT_EQ(call.count("show"), 0u) << row.name;
    EXPECT_EQ(call.app->input_faults.open_sessions, 0) << row.name;
    // type_text never hides the widget, so its visibility is not checked here.
    if (std::string(row.command) != "type_text") {
      EXPECT_FALSE(call.app->widget().visible) << row.name;
    }
  }
}

TEST(Insertion, BadArgumentsTouchNothing) {
  struct Row {
    const char* command;
    host::Json args;
    std::string error;
  };
  // A null argument object is refused in the same way as one without `text`.
  const std::string missing_text = "invalid args `text` for command `insert_text`: "
                                   "command insert_text missing required key text";
  // erase must be a non-negative whole number; -1, 2.5 and the string "3" are each refused.
  const Row rows[] = {
      {"insert_text", host::Json::object(), missing_text},
      {"insert_text", nullptr, missing_text},
      {"type_text", {{"text", nullptr}}, "invalid args `text` for command `type_text`: "},
      {"replace_with", {{"erase", -1}, {"text", "x"}}, "invalid args `erase` for command `replace_with`: "},
      {"replace_with", {{"erase", 2.5}, {"text", "x"}}, "invalid args `erase` for command `replace_with`: "},
      {"replace_with", {{"erase", "3"}, {"text", "x"}}, "invalid args `erase` for command `replace_with`: "},
      {"replace_with", {{"erase", 3}}, "invalid args `text` for command `replace_with`: "
                                       "command replace_with missing required key text"},
      {"replace_with", host::Json::object(), "invalid args `erase` for command `replace_with`: "
                                             "command replace_with missing required key erase"},
  };
  for (const Row& row : rows) {
    Call call;
    call.app->widget().visible = true;
    auto answer = call.invoke(row.command, row.args);
    ASSERT_FALSE(answer.has_value()) << row.command << " " << row.args.dump();
    EXPECT_TRUE(answer.error().starts_with(row.error)) << answer.error();
    // An empty timeline and log show that no window, clipboard or input step ran.
    EXPECT_TRUE(call.timeline().empty()) << row.command << " " << row.args.dump();
    EXPECT_TRUE(call.app->log.empty()) << row.command << " " << row.args.dump();
    EXPECT_TRUE(call.app->widget().visible);
  }
}

}  // namespace
