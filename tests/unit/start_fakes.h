// In-memory stand-ins for what start-up needs of the operating system and the backend.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "host/app.h"
#include "host/process.h"

namespace fakes {

// What the start sequence configured on the builder, and how its steps are made to fail.
struct BuilderRecord {
  std::string ipc_key;
  bool shortcut_plugin = false, invoke_handler = false, setup_hook = false, default_menu = false;
  std::optional<host::AppContext> built_from;
  int builds = 0;
  int runs = 0;
};

class FakeEventLoop : public host::EventLoop {
 public:
  FakeEventLoop(BuilderRecord& r, int code) : record_(r), code_(code) {}
  int run() override {
    ++record_.runs;
    return code_;
  }

 private:
  BuilderRecord& record_;
  int code_;
};

class FakeBuilder : public host::AppBuilder {
 public:
  FakeBuilder(BuilderRecord& r, std::optional<std::string> build_error, int run_code)
      : record_(r), build_error_(std::move(build_error)), run_code_(run_code) {}
  AppBuilder& ipc_key(std::string key) override { record_.ipc_key = std::move(key); return *this; }
  AppBuilder& plugin_global_shortcut(host::ShortcutHandler h) override {
    record_.shortcut_plugin = static_cast<bool>(h);
    return *this;
  }
  AppBuilder& invoke_handler(host::AppInvokeHandler h) override {
    record_.invoke_handler = static_cast<bool>(h);
    return *this;
  }
  AppBuilder& setup(host::SetupHook h) override { record_.setup_hook = static_cast<bool>(h); return *this; }
  AppBuilder& default_menu(bool on) override { record_.default_menu = on; return *this; }
  host::Result<std::unique_ptr<host::EventLoop>> build(host::AppContext context) override {
    ++record_.builds;
    if (build_error_) return host::fail(*build_error_);
    record_.built_from = std::move(context);
    return std::make_unique<FakeEventLoop>(record_, run_code_);
  }

 private:
  BuilderRecord& record_;
  std::optional<std::string> build_error_;
  int run_code_;
};

class FakeStartServices : public host::StartServices {
 public:
  std::optional<std::string> random_error, spawn_error, join_error, build_error;
  int run_code = 0;
  size_t requested_stack = 0;
  BuilderRecord record;
  std::ostringstream stderr_text;

  host::Result<std::array<uint8_t, 16>> random_bytes() override {
    if (random_error) return host::fail(*random_error);
    std::array<uint8_t, 16> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    return bytes;
  }
  host::Result<std::unique_ptr<host::JoinableThread>> spawn_thread(
      size_t stack_size, std::function<void()> body) override {
    requested_stack = stack_size;
    if (spawn_error) return host::fail(*spawn_error);
    body();  // the body's effects are what the join hands over
    struct Joined : host::JoinableThread {
      std::optional<std::string> error;
      host::Outcome join() override {
        if (error) return host::fail(*error);
        return {};
      }
    };
    auto t = std::make_unique<Joined>();
    t->error = join_error;
    return t;
  }
  std::unique_ptr<host::AppBuilder> app_builder() override {
    return std::make_unique<FakeBuilder>(record, build_error, run_code);
  }
  std::ostream& err() override { return stderr_text; }
};

}  // namespace fakes
