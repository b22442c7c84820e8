#include <gtest/gtest.h>

#include "start_fakes.h"
#include "main/configuration.h"
#include "main/start.h"
#include "main/start_steps.h"

namespace {

struct FailureRow {
  const char* name;
  void (*arrange)(fakes::FakeStartServices&);
  bool context_fails;
  const char* stderr_text;
  int builds;
};

TEST(StartUp, EveryFailureRowEndsWith101AndItsReport) {
  const FailureRow rows[] = {
      {"entropy", [](auto& s) { s.random_error = "Operation not permitted"; }, false,
       "Vornell: Operation not permitted\n", 0},
      {"thread start", [](auto& s) { s.spawn_error = "Resource temporarily unavailable"; }, false,
       "Vornell: unable to create thread with 8MiB stack: Resource temporarily unavailable\n", 0},
      {"thread join", [](auto& s) { s.join_error = "Invalid argument"; }, false,
       "Vornell: Invalid argument\n", 0},
      {"context", [](auto&) {}, true,
       "Vornell: building the application context failed: bad version\n"
       "Vornell: the generated application context failed during its creation\n",
       0},
      {"build", [](auto& s) { s.build_error = "cannot open display: :404"; }, false,
       "Vornell: error while running Vornell: cannot open display: :404\n", 1},
  };
  for (const FailureRow& row : rows) {
    fakes::FakeStartServices services;
    row.arrange(services);
    vornell::ContextBuilder builder = [&](const host::EmbeddedFiles& files) {
      if (row.context_fails) return host::Result<host::AppContext>(host::fail("bad version"));
      return vornell::build_app_context(files);
    };
    EXPECT_EQ(vornell::run_program(services, builder), 101) << row.name;
    EXPECT_EQ(services.stderr_text.str(), row.stderr_text) << row.name;
    EXPECT_EQ(services.record.builds, row.builds) << row.name;
    EXPECT_EQ(services.record.runs, 0) << row.name;
  }
}

TEST(StartUp, ConfiguresTheApplicationAndRunsIt) {
  fakes::FakeStartServices services;
  services.run_code = 0;
  EXPECT_EQ(vornell::run_program(services), 0);
  EXPECT_EQ(services.stderr_text.str(), "");
  EXPECT_EQ(services.requested_stack, 8u * 1024 * 1024);
  const auto& r = services.record;
  EXPECT_TRUE(r.shortcut_plugin && r.invoke_handler && r.setup_hook && r.default_menu);
  EXPECT_EQ(r.runs, 1);
  ASSERT_EQ(r.ipc_key.size(), 20u);
  const std::string z85 =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  EXPECT_EQ(r.ipc_key.find_first_not_of(z85), std::string::npos);
  ASSERT_TRUE(r.built_from.has_value());
  EXPECT_EQ(r.built_from->config.identifier, "app.quillbrae.desktop");
  EXPECT_EQ(r.built_from->assets->iterate().size(), 5u);
}

TEST(StartUp, TheLoopsExitCodeIsTheProcesss) {
  fakes::FakeStartServices services;
  services.run_code = 101;  // a failure at the ready event, reported by the host
  EXPECT_EQ(vornell::run_program(services), 101);
}

}  // namespace
