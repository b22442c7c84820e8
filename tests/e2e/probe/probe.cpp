// vornell_probe: the real program, started exactly as `vornell` starts, plus a control channel on
// standard input for the end-to-end tests and the benchmark. The shipped executable carries none
// of this; the channel is added by decorating the start services, so the program itself is not
// changed in any way.
//
// Once the program's own setup hook has succeeded, the probe prints {"event":"ready"}, and
// {"event":"loaded"} when the widget's page has finished loading. Each line read from standard
// input is one command, and gets one reply line, in order:
//   show | hide                -> {"ok":true,"result":null}
//   visible                    -> {"ok":true,"result":true|false}
//   geometry                   -> {"ok":true,"result":{"width":…,"height":…,"monitor":{…}|null}}
//   eval <async function body> -> {"ok":true,"result":<the body's JSON result>}
//   quit                       -> {"ok":true,"result":null}, then the program exits with 0
// A failure gives {"ok":false,"error":"…"}. The end of standard input counts as quit, so a probe
// whose test runner went away does not outlive it.
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "host/app.h"
#include "host/linux/testing.h"
#include "host/process.h"
#include "main/start.h"

namespace {

using nlohmann::json;

void write_line(const json& message) {
  static std::mutex mutex;
  std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace);
  line += '\n';
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

json ok(json result = nullptr) { return {{"ok", true}, {"result", std::move(result)}}; }
json failed(std::string error) { return {{"ok", false}, {"error", std::move(error)}}; }

json monitor_json(const host::Monitor& m) {
  return {{"name", m.name},
          {"x", m.position.x},
          {"y", m.position.y},
          {"width", m.size.width},
          {"height", m.size.height},
          {"scale", m.scale_factor},
          {"workArea",
           {{"x", m.work_area_position.x},
            {"y", m.work_area_position.y},
            {"width", m.work_area_size.width},
            {"height", m.work_area_size.height}}}};
}

// Commands run on the main thread; the reply is handed back to the reader thread, which reads the
// next command only then, so replies can never overtake one another.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  explicit Channel(host::AppHandle app) : app_(std::move(app)) {}

  void start() {
    host::Window* window = app_->find_window("widget");
    write_line({{"event", "ready"}});
    if (window) {
      host::linux_testing::on_load_finished(*window, [] { write_line({{"event", "loaded"}}); });
    }
    std::thread([self = shared_from_this()] { self->read_commands(); }).detach();
  }

 private:
  using Reply = std::function<void(json)>;

  void read_commands() {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      auto done = std::make_shared<std::promise<void>>();
      std::future<void> replied = done->get_future();
      auto posted = app_->post_to_main_thread([self = shared_from_this(), line, done] {
        self->run(line, [done](json reply) {
          write_line(reply);
          done->set_value();
        });
      });
      if (!posted) return;  // the event loop has ended
      replied.wait();
    }
    (void)app_->post_to_main_thread([app = app_] { app->request_exit(0); });
  }

  void run(const std::string& line, const Reply& reply) {
    const auto space = line.find(' ');
    const std::string name = line.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);

    if (name == "quit") {
      reply(ok());
      app_->request_exit(0);
      return;
    }
    host::Window* window = app_->find_window("widget");
    if (!window) {
      reply(failed("no window widget"));
      return;
    }
    if (name == "show" || name == "hide") {
      auto status = name == "show" ? window->show() : window->hide();
      reply(status ? ok() : failed(status.error()));
    } else if (name == "visible") {
      auto visible = window->is_visible();
      reply(visible ? ok(*visible) : failed(visible.error()));
    } else if (name == "geometry") {
      auto size = window->outer_size();
      if (!size) {
        reply(failed(size.error()));
        return;
      }
      auto monitor = window->current_monitor();
      if (!monitor) {
        reply(failed(monitor.error()));
        return;
      }
      reply(ok({{"width", size->width},
                {"height", size->height},
                {"monitor", *monitor ? monitor_json(**monitor) : json(nullptr)}}));
    } else if (name == "eval") {
      host::linux_testing::evaluate_for_result(*window, argument, [reply](std::string outcome) {
        json result = json::parse(outcome, nullptr, false);
        reply(result.is_discarded() ? failed(std::move(outcome)) : ok(std::move(result)));
      });
    } else {
      reply(failed("unknown command: " + name));
    }
  }

  host::AppHandle app_;
};

// The system's application builder, with the channel started right after the program's own
// setup hook has succeeded (a failing hook is passed on untouched, and no channel starts).
class ProbeBuilder final : public host::AppBuilder {
 public:
  explicit ProbeBuilder(std::unique_ptr<host::AppBuilder> inner) : inner_(std::move(inner)) {}

  AppBuilder& ipc_key(std::string key) override {
    inner_->ipc_key(std::move(key));
    return *this;
  }
  AppBuilder& plugin_global_shortcut(host::ShortcutHandler handler) override {
    inner_->plugin_global_shortcut(std::move(handler));
    return *this;
  }
  AppBuilder& invoke_handler(host::AppInvokeHandler handler) override {
    inner_->invoke_handler(std::move(handler));
    return *this;
  }
  AppBuilder& setup(host::SetupHook hook) override {
    inner_->setup([hook = std::move(hook)](const host::AppHandle& app) -> host::SetupOutcome {
      host::SetupOutcome status = hook(app);
      if (status) std::make_shared<Channel>(app)->start();
      return status;
    });
    return *this;
  }
  AppBuilder& default_menu(bool on) override {
    inner_->default_menu(on);
    return *this;
  }
  host::Result<std::unique_ptr<host::EventLoop>> build(host::AppContext context) override {
    return inner_->build(std::move(context));
  }

 private:
  std::unique_ptr<host::AppBuilder> inner_;
};

class ProbeServices final : public host::StartServices {
 public:
  explicit ProbeServices(std::unique_ptr<host::StartServices> inner) : inner_(std::move(inner)) {}

  host::Result<std::array<uint8_t, 16>> random_bytes() override { return inner_->random_bytes(); }
  host::Result<std::unique_ptr<host::JoinableThread>> spawn_thread(
      size_t stack_size, std::function<void()> body) override {
    return inner_->spawn_thread(stack_size, std::move(body));
  }
  std::unique_ptr<host::AppBuilder> app_builder() override {
    return std::make_unique<ProbeBuilder>(inner_->app_builder());
  }
  std::ostream& err() override { return inner_->err(); }

 private:
  std::unique_ptr<host::StartServices> inner_;
};

}  // namespace

int main() {
  ProbeServices services(host::system_start_services());
  return vornell::run_program(services);
}
