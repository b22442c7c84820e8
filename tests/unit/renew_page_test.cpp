// The page asks to be loaded afresh in a new web process: only a hidden widget's page that is
// there is, and the answer says whether it happens.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes.h"
#include "host/ipc_json.h"
#include "main/commands.h"

namespace {

// Each row sets one widget state on a fresh runtime and checks the answer and the logged calls:
// is_visible is asked first, and renew_page follows only for a hidden or minimised window whose
// page is loaded. A page still loading, or an unknown visibility or load state, gets false and no
// renewal.
TEST(RenewPage, OnlyAHiddenWidgetsPageIsRenewed) {
  struct Row {
    const char* name;
    void (*arrange)(fakes::FakeRuntime&);
    bool renewed;
    std::vector<std::string> log;
  };
  const Row rows[] = {
      {"hidden, its page there", [](auto&) {}, true, {"is_visible", "renew_page"}},
      {"shown: the user sees the page", [](auto& a) { a.widget().visible = true; }, false,
       {"is_visible"}},
      {"minimised: hidden from the user", [](auto& a) {
         a.widget().visible = true;
         a.widget().minimised = true;
       }, true, {"is_visible", "renew_page"}},
      {"visibility unknown: left alone", [](auto& a) { a.widget().fail_visible = true; }, false,
       {"is_visible"}},
      {"its page being loaded again: left alone", [](auto& a) { a.widget().loaded = false; }, false,
       {"is_visible"}},
      {"load state unknown: left alone", [](auto& a) { a.widget().fail_page_loaded = true; }, false,
       {"is_visible"}},
  };
  for (const Row& row : rows) {
    auto app = std::make_shared<fakes::FakeRuntime>();
    row.arrange(*app);
    host::Invocation call = host::make_invocation("renew_page", host::Json::object(), &app->widget());
    ASSERT_TRUE(vornell::handle_invoke(app, call)) << row.name;
    const auto& answer = host::answer_of(call);
    // The outer optional says an answer was set; the inner result must hold a value, not an error.
    ASSERT_TRUE(answer.has_value() && answer->has_value()) << row.name;
    EXPECT_EQ(**answer, host::Json(row.renewed)) << row.name;
    EXPECT_EQ(app->log, row.log) << row.name;
    if (row.renewed) {
      // After renewal the fake reports the page as not loaded.
      EXPECT_FALSE(app->widget().loaded) << row.name;
    }
  }
}

// With no window the call still counts as handled, but it answers false and asks the runtime
// nothing.
TEST(RenewPage, ACallFromNoWindowRenewsNothing) {
  auto app = std::make_shared<fakes::FakeRuntime>();
  host::Invocation call = host::make_invocation("renew_page", host::Json::object(), nullptr);
  ASSERT_TRUE(vornell::handle_invoke(app, call));
  EXPECT_EQ(**host::answer_of(call), host::Json(false));
  EXPECT_TRUE(app->log.empty());
}

}  // namespace
