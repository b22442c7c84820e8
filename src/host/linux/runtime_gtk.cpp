// The runtime that the program talks to, over GtkApplication: the builder, the ready event and
// the services that the runtime hands out. The event loop's task queue, the menu, the display
// and the windows live in files of their own.
#include "host/linux/runtime_gtk.h"

#include <chrono>
#include <ostream>
#include <thread>

#include "host/diagnostics.h"
#include "host/guarded.h"
#include "host/linux/clipboard_x11.h"
#include "host/linux/display_gtk.h"
#include "host/linux/gobject.h"
#include "host/linux/input_xtest.h"
#include "host/linux/keys_xi2.h"
#include "host/linux/main_loop_glib.h"
#include "host/linux/menu_gtk.h"
#include "host/linux/secrets_libsecret.h"
#include "host/linux/shortcuts_x11.h"
#include "host/linux/signals_posix.h"
#include "host/linux/tray_appindicator.h"
#include "host/linux/webview_gtk.h"
#include "host/linux/window_gtk.h"
#include "host/plugins.h"
#include "host/synthetic_keys.h"

namespace host::linux_backend {
namespace {

// What the program hands the builder: the per-run key, its handlers and the menu switch.
struct ProgramHooks {
  std::string ipc_key;
  ShortcutHandler shortcut_handler;
  AppInvokeHandler invoke_handler;
  SetupHook setup;
  bool default_menu = true;
};

class GtkRuntime final : public Runtime, public std::enable_shared_from_this<GtkRuntime> {
 public:
  static Result<std::shared_ptr<GtkRuntime>> create(AppContext context, ProgramHooks hooks,
                                                    std::ostream& err);
  GtkRuntime(AppContext context, ProgramHooks hooks, std::ostream& err)
      : context_(std::move(context)), hooks_(std::move(hooks)), err_(err) {}
  ~GtkRuntime() override {
    // The last handle may go away on another thread at process exit; GTK is not touched there.
    if (loop_.on_main_thread()) teardown();
  }

  int run();
  void teardown();

  Outcome post_to_main_thread(Task task) override { return loop_.post(std::move(task)); }
  void request_exit(int code) override;

  Window* find_window(std::string_view label) override {
    for (auto& w : windows_)
      if (w->label() == label) return w.get();
    return nullptr;
  }

  const AppContext& context() const override { return context_; }
  ShortcutService& shortcut_service() override { return *shortcuts_; }
  CredentialStore& credential_store() override { return *secrets_; }

  bool input_monitoring_granted() override { return xinput2_available(display_name_); }
  // X11 has no permission to offer: the listener works wherever XInput 2 does.
  void request_input_monitoring() override {}
  Outcome tray_build(const TrayConfig& config, TrayMenuHandler handler) override;

  Outcome listen_keys(KeyListenerCallback callback) override {
    return listen_keys_xi2(display_name_, synthetic_keys_, callback);
  }

  // Insertion: the clipboard and input sessions speak to the same X server as GDK, each over a
  // connection of its own.
  Clipboard& clipboard() override { return *clipboard_; }
  Result<std::unique_ptr<InputSession>> input_session_new(const InputSettings& settings) override {
    return open_xtest_session(display_name_, settings, synthetic_keys_);
  }
  void sleep_ms(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

 private:
  static void on_startup(GApplication*, gpointer self);
  static void on_activate(GApplication*, gpointer self);

  void ready();
  Outcome open_window(const WindowConfig& config);
  void fail_at_ready(const std::string& message);
  void quit_loop(int code);

  AppContext context_;
  ProgramHooks hooks_;
  std::ostream& err_;
  MainLoop loop_;

  GObjectPtr<GtkApplication> app_;
  std::unique_ptr<WebEnvironment> web_;
  std::unique_ptr<X11Shortcuts> shortcuts_;
  EventListeners events_;
  std::unique_ptr<CredentialStore> secrets_ = make_secret_service_store();
  std::string display_name_;  // set before any other thread sees the runtime, then read-only
  std::unique_ptr<X11Clipboard> clipboard_;
  SyntheticKeyLedger synthetic_keys_;  // filled by the input sessions, read by the key listener
  std::vector<std::unique_ptr<GtkHostWindow>> windows_;
  std::vector<std::unique_ptr<TrayIcon>> trays_;
  bool ready_done_ = false;
  bool torn_down_ = false;
  int exit_code_ = 0;
};

Result<std::shared_ptr<GtkRuntime>> GtkRuntime::create(AppContext context, ProgramHooks hooks,
                                                       std::ostream& err) {
  auto display = open_gtk_display();
  if (!display) return std::unexpected(display.error());
  if (!g_application_id_is_valid(context.config.identifier.c_str()))
    return fail("invalid application identifier `" + context.config.identifier + "`");

  auto rt = std::make_shared<GtkRuntime>(std::move(context), std::move(hooks), err);
  rt->loop_.keep_alive_while_running(rt->weak_from_this());
  // A termination signal ends the program as a quit does, its clean-up included; the held keys
  // are released before, on the signal's own thread.
  install_termination_signals();
  std::weak_ptr<GtkRuntime> weak = rt;
  set_termination_handler([weak] {
    if (auto self = weak.lock()) self->request_exit(0);
  });
  // Every start is a process of its own; a second start must not hand over to the first.
  rt->app_.reset(gtk_application_new(rt->context_.config.identifier.c_str(), G_APPLICATION_NON_UNIQUE));
  g_signal_connect(rt->app_.get(), "startup", G_CALLBACK(on_startup), rt.get());
  g_signal_connect(rt->app_.get(), "activate", G_CALLBACK(on_activate), rt.get());

  rt->display_name_ = x_display_name(*display);
  rt->web_ = WebEnvironment::create(rt->context_.assets);
  GtkRuntime* self = rt.get();
  rt->shortcuts_ = make_x11_shortcut_service(*display, [self](const Shortcut& s, ShortcutState st) {
    if (self->hooks_.shortcut_handler)
      self->hooks_.shortcut_handler(self->shared_from_this(), s, ShortcutEvent{s.id, st});
  });
  rt->clipboard_ = make_x11_clipboard(rt->display_name_);
  return rt;
}

int GtkRuntime::run() {
  int early_exit = 0;
  switch (loop_.start(early_exit)) {
    case MainLoop::Start::Ended:
      return exit_code_;
    case MainLoop::Start::ExitRequestedBefore:
      exit_code_ = early_exit;
      teardown();
      return exit_code_;
    case MainLoop::Start::Run:
      break;
  }
  g_application_run(G_APPLICATION(app_.get()), 0, nullptr);
  teardown();
  return exit_code_;
}

void GtkRuntime::teardown() {
  if (torn_down_) return;
  torn_down_ = true;
  loop_.end();
  if (shortcuts_) shortcuts_->close();
  trays_.clear();
  if (clipboard_) clipboard_->close();
  for (auto& w : windows_) w->destroy();
  web_.reset();
  app_.reset();
  gdk_display_flush(gdk_display_get_default());
}

Outcome GtkRuntime::tray_build(const TrayConfig& config, TrayMenuHandler handler) {
  // The icon lives as long as the runtime; a click that comes during teardown finds it gone.
  std::weak_ptr<GtkRuntime> weak = weak_from_this();
  auto tray = make_tray_icon(config, [weak, handler = std::move(handler)](const std::string& id) {
    if (auto self = weak.lock(); self && handler) handler(self, MenuEvent{id});
  });
  if (!tray) return std::unexpected(tray.error());
  trays_.push_back(std::move(*tray));
  return {};
}

void GtkRuntime::request_exit(int code) {
  if (!loop_.on_main_thread()) {
    auto self = shared_from_this();
    // A failed post means that the loop has ended and the main thread is already tearing
    // down: the process ends when that is done, clean-up included.
    (void)post_to_main_thread([self, code] { self->request_exit(code); });
    return;
  }
  // Once the loop has ended, the teardown under way ends the process.
  if (loop_.exit_requested(code)) quit_loop(code);
}

void GtkRuntime::quit_loop(int code) {
  exit_code_ = code;
  if (app_) g_application_quit(G_APPLICATION(app_.get()));
}

void GtkRuntime::fail_at_ready(const std::string& message) {
  report(err_, message);
  quit_loop(kStartFailure);
}

void GtkRuntime::on_startup(GApplication*, gpointer data) {
  auto* self = static_cast<GtkRuntime*>(data);
  // Hidden windows alone must not let the application end; only an exit request ends it.
  g_application_hold(G_APPLICATION(self->app_.get()));
  if (!self->hooks_.default_menu) return;
  const bool installed = guarded("building the menu", [self] {
    install_default_menu(self->app_.get(), self->context_.config.product_name,
                         [self] { self->quit_loop(0); },
                         [self] {
                           for (auto& w : self->windows_) (void)w->hide();
                         });
  });
  if (!installed) self->quit_loop(kStartFailure);
}

void GtkRuntime::on_activate(GApplication*, gpointer data) {
  auto* self = static_cast<GtkRuntime*>(data);
  if (!guarded("the ready event", [self] { self->ready(); })) self->quit_loop(kStartFailure);
}

void GtkRuntime::ready() {
  if (ready_done_) return;
  ready_done_ = true;
  for (const WindowConfig& config : context_.config.windows) {
    if (!config.create) continue;
    if (Outcome opened = open_window(config); !opened) {
      fail_at_ready("Failed to setup app: " + opened.error());
      return;
    }
  }
  if (context_.assets) context_.assets->setup();
  if (hooks_.setup) {
    if (SetupOutcome set_up = hooks_.setup(shared_from_this()); !set_up) {
      const SetupFailure& failure = set_up.error();
      fail_at_ready(failure.kind == SetupFailure::Kind::Own
                        ? failure.message
                        : "Failed to setup app: error encountered during setup hook: " + failure.message);
      return;
    }
  }
}

Outcome GtkRuntime::open_window(const WindowConfig& config) {
  if (find_window(config.label))
    return fail("a window with the label `" + config.label + "` already exists");
  WebEnvironment::ViewSetup setup;
  for (std::string_view script : context_.global_scripts.scripts) setup.scripts.emplace_back(script);
  setup.ipc.key = hooks_.ipc_key;
  setup.ipc.grant = &context_.permission_grant;
  setup.ipc.builtin = [this](Invocation& call) { return handle_builtin(*shortcuts_, events_, call); };
  setup.ipc.invoke = [this](Invocation& call) {
    return hooks_.invoke_handler && hooks_.invoke_handler(shared_from_this(), call);
  };
  auto window = GtkHostWindow::create(app_.get(), config, context_.default_icon, *web_, std::move(setup));
  if (!window) return std::unexpected(window.error());
  windows_.push_back(std::move(*window));
  return {};
}

// The loop of the built runtime; the runtime goes down with it.
class GtkEventLoop final : public EventLoop {
 public:
  explicit GtkEventLoop(std::shared_ptr<GtkRuntime> runtime) : runtime_(std::move(runtime)) {}
  ~GtkEventLoop() override { runtime_->teardown(); }
  int run() override { return runtime_->run(); }

 private:
  std::shared_ptr<GtkRuntime> runtime_;
};

class GtkAppBuilder final : public AppBuilder {
 public:
  explicit GtkAppBuilder(std::ostream& err) : err_(err) {}

  AppBuilder& ipc_key(std::string key) override {
    hooks_.ipc_key = std::move(key);
    return *this;
  }
  AppBuilder& plugin_global_shortcut(ShortcutHandler handler) override {
    hooks_.shortcut_handler = std::move(handler);
    return *this;
  }
  AppBuilder& invoke_handler(AppInvokeHandler handler) override {
    hooks_.invoke_handler = std::move(handler);
    return *this;
  }
  AppBuilder& setup(SetupHook hook) override {
    hooks_.setup = std::move(hook);
    return *this;
  }
  AppBuilder& default_menu(bool on) override {
    hooks_.default_menu = on;
    return *this;
  }
  Result<std::unique_ptr<EventLoop>> build(AppContext context) override {
    auto runtime = GtkRuntime::create(std::move(context), std::move(hooks_), err_);
    if (!runtime) return std::unexpected(runtime.error());
    return std::make_unique<GtkEventLoop>(std::move(*runtime));
  }

 private:
  std::ostream& err_;
  ProgramHooks hooks_;
};

}  // namespace

std::unique_ptr<AppBuilder> make_app_builder(std::ostream& err) {
  return std::make_unique<GtkAppBuilder>(err);
}

}  // namespace host::linux_backend
