// The application over GtkApplication: the builder, the event loop with its task queue and exit
// code, the ready event, the default application menu and the runtime the program talks to.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include "host/input_activity.h"
#include "host/linux/gtk_host.h"
#include "host/linux/x11.h"
#include "host/process.h"

namespace host::gtk {

bool is_own_uri(std::string_view uri) { return uri.starts_with(kOriginPrefix); }

namespace {

constexpr int kReadyFailure = 101;
constexpr std::string_view kLoopEnded = "the event loop has ended";

enum class LoopState { NotStarted, Running, Ended };

// --- the X connection ------------------------------------------------------------------------

// GDK_BACKEND names the backends that GDK may try; without x11 (or "*") among them, GTK would
// fail with a report about a display that it never tried.
std::optional<std::string> x11_excluded_by_environment() {
  const char* backends = std::getenv("GDK_BACKEND");
  if (!backends || !*backends) return std::nullopt;
  std::string_view list = backends;
  while (!list.empty()) {
    const size_t comma = std::min(list.find(','), list.size());
    const std::string_view name = list.substr(0, comma);
    if (name == "x11" || name == "*") return std::nullopt;
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  return "failed to initialize GTK: GDK_BACKEND=" + std::string(backends) +
         " excludes the X11 backend, the only one that this program can use";
}

char lost_display_name[256] = "";

std::atomic_flag lost_display_reported = ATOMIC_FLAG_INIT;

int on_x_io_error(Display*) {
  // The connection is gone and Xlib ends the process after this returns: say so, in one line.
  // Each thread with a connection of its own may see the loss; the first says it and ends the
  // process, the others wait for that.
  if (lost_display_reported.test_and_set()) {
    for (;;) pause();
  }
  std::fprintf(stderr, "Vornell: lost the connection to the X display %s\n", lost_display_name);
  std::fflush(stderr);
  std::_Exit(1);
}

void report_lost_x_connection() {
  GdkDisplay* display = gdk_display_get_default();
  const char* name = display ? gdk_display_get_name(display) : nullptr;
  std::snprintf(lost_display_name, sizeof lost_display_name, "%s", name ? name : "");
  XSetIOErrorHandler(on_x_io_error);
}

struct Parts {
  std::string ipc_key;
  ShortcutHandler shortcut_handler;
  AppInvokeHandler invoke_handler;
  SetupHook setup;
  bool default_menu = true;
};

class GtkRuntime final : public Runtime, public std::enable_shared_from_this<GtkRuntime> {
 public:
  static Result<std::shared_ptr<GtkRuntime>> create(AppContext context, Parts parts,
                                                    std::ostream& err);
  GtkRuntime(AppContext context, Parts parts, std::ostream& err)
      : context_(std::move(context)), parts_(std::move(parts)), err_(err),
        main_thread_(std::this_thread::get_id()) {}
  ~GtkRuntime() override {
    // The last handle may go away on another thread at process exit; GTK is not touched there.
    if (on_main_thread()) teardown();
  }

  int run();
  void teardown();

  Status post_to_main_thread(Task task) override;
  void request_exit(int code) override;

  Window* find_window(std::string_view label) override {
    for (auto& w : windows_)
      if (w->label() == label) return w.get();
    return nullptr;
  }
  Result<bool> window_is_visible(Window& w) override { return gtk::window_is_visible(own(w)); }
  Status window_show(Window& w) override { return gtk::window_show(own(w)); }
  Status window_hide(Window& w) override { return gtk::window_hide(own(w)); }
  Result<bool> window_is_focused(Window& w) override { return gtk::window_is_focused(own(w)); }
  Result<PhysicalSize> window_outer_size(Window& w) override {
    return gtk::window_outer_size(own(w));
  }
  Status window_set_position(Window& w, PhysicalPosition p) override {
    return gtk::window_set_position(own(w), p);
  }
  Result<std::optional<Monitor>> window_current_monitor(Window& w) override {
    return gtk::window_current_monitor(own(w));
  }
  Status window_eval(Window& w, std::string_view script) override {
    return gtk::window_eval(own(w), script);
  }
  Result<bool> window_page_loaded(Window& w) override { return own(w).page_loaded(); }
  Status window_renew_page(Window& w) override { return own(w).renew_web_process(); }
  Result<CursorPosition> global_cursor_position() override {
    return gtk::global_cursor_position();
  }

  const AppContext& context() const override { return context_; }
  ShortcutService& shortcut_service() override { return *shortcuts_; }
  CredentialStore& credential_store() override { return *secrets_; }

  bool input_monitoring_granted() override {
    return xinput2_available(gdk_display_get_default());
  }
  // X11 has no permission to offer: the listener works wherever XInput 2 does.
  void request_input_monitoring() override {}
  Status tray_build(const TrayConfig& config, TrayMenuHandler handler) override;

  Status listen_keys(KeyListenerCallback callback) override {
    return listen_keys_xi2(display_name_, callback);
  }

  // Insertion: the clipboard and input sessions speak to the same X server as GDK, each over a
  // connection of its own.
  Clipboard& clipboard() override { return *clipboard_; }
  Result<std::unique_ptr<InputSession>> input_session_new(const InputSettings& settings) override {
    auto session = open_xtest_session(display_name_, settings);
    if (!session) return session;
    return input_activity_.track(std::move(*session));
  }
  bool input_session_active() override { return input_activity_.active(); }
  void sleep_ms(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

 private:
  // Every window the program sees was made by this runtime.
  static HostWindow& own(Window& w) { return static_cast<HostWindow&>(w); }
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  static void on_startup(GApplication*, gpointer self);
  static void on_activate(GApplication*, gpointer self);
  static gboolean on_drain(gpointer self);
  static void on_quit_action(GSimpleAction*, GVariant*, gpointer self);
  static void on_hide_action(GSimpleAction*, GVariant*, gpointer self);

  void ready();
  Status open_window(const WindowConfig& config);
  void fail_at_ready(const std::string& message);
  void quit_loop(int code);
  void end_loop();
  void install_menu();

  AppContext context_;
  Parts parts_;
  std::ostream& err_;
  const std::thread::id main_thread_;

  GtkApplication* app_ = nullptr;
  std::unique_ptr<WebEnvironment> web_;
  std::unique_ptr<X11Shortcuts> shortcuts_;
  EventListeners events_;
  std::unique_ptr<CredentialStore> secrets_ = make_secret_service_store();
  std::string display_name_;  // set before any other thread sees the runtime, then read-only
  std::unique_ptr<X11Clipboard> clipboard_;
  InputSessionActivity input_activity_;
  std::vector<std::unique_ptr<HostWindow>> windows_;
  std::vector<std::unique_ptr<TrayIcon>> trays_;
  bool ready_done_ = false;
  bool torn_down_ = false;
  int exit_code_ = 0;

  std::mutex mutex_;  // guards the fields below, which other threads touch
  LoopState state_ = LoopState::NotStarted;
  std::optional<int> exit_before_run_;
  std::deque<Task> queue_;
  guint drain_source_ = 0;
};

Result<std::shared_ptr<GtkRuntime>> GtkRuntime::create(AppContext context, Parts parts,
                                                       std::ostream& err) {
  // The hotkeys, the key listener and the input synthesiser all speak X11, and the listener
  // does so from a thread of its own: Xlib must be made thread-aware before its first call.
  XInitThreads();
  if (auto excluded = x11_excluded_by_environment()) return fail(*excluded);
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* name = std::getenv("DISPLAY");
    return fail(std::string("failed to initialize GTK: cannot open display ") +
                (name && *name ? name : "(DISPLAY is not set)"));
  }
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return fail("the display is not an X11 display");
  report_lost_x_connection();
  if (!g_application_id_is_valid(context.config.identifier.c_str()))
    return fail("invalid application identifier `" + context.config.identifier + "`");

  auto rt = std::make_shared<GtkRuntime>(std::move(context), std::move(parts), err);
  // A termination signal ends the program as a quit does, its clean-up included; the held keys
  // are released before, on the signal's own thread.
  install_termination_signals();
  std::weak_ptr<GtkRuntime> weak = rt;
  set_termination_handler([weak] {
    if (auto self = weak.lock()) self->request_exit(0);
  });
  // Every start is a process of its own; a second start must not hand over to the first.
  rt->app_ = gtk_application_new(rt->context_.config.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
  g_signal_connect(rt->app_, "startup", G_CALLBACK(on_startup), rt.get());
  g_signal_connect(rt->app_, "activate", G_CALLBACK(on_activate), rt.get());

  rt->display_name_ = DisplayString(GDK_DISPLAY_XDISPLAY(display));
  rt->web_ = WebEnvironment::create(rt->context_.assets);
  GtkRuntime* self = rt.get();
  rt->shortcuts_ = make_x11_shortcut_service(display, [self](const Shortcut& s, ShortcutState st) {
    if (self->parts_.shortcut_handler)
      self->parts_.shortcut_handler(self->shared_from_this(), s, ShortcutEvent{s.id, st});
  });
  rt->clipboard_ = make_x11_clipboard(rt->display_name_);
  return rt;
}

int GtkRuntime::run() {
  {
    std::unique_lock lock(mutex_);
    if (state_ == LoopState::Ended) return exit_code_;
    if (exit_before_run_) {
      exit_code_ = *exit_before_run_;
      lock.unlock();
      teardown();
      return exit_code_;
    }
    state_ = LoopState::Running;
  }
  g_application_run(G_APPLICATION(app_), 0, nullptr);
  teardown();
  return exit_code_;
}

void GtkRuntime::end_loop() {
  std::deque<Task> dropped;
  guint source = 0;
  {
    std::lock_guard lock(mutex_);
    state_ = LoopState::Ended;
    dropped.swap(queue_);
    source = drain_source_;
    drain_source_ = 0;
  }
  if (source) g_source_remove(source);
  // Tasks that never ran are released here, outside the lock: their captures may post again.
  dropped.clear();
}

void GtkRuntime::teardown() {
  if (torn_down_) return;
  torn_down_ = true;
  end_loop();
  if (shortcuts_) shortcuts_->close();
  trays_.clear();
  if (clipboard_) clipboard_->close();
  for (auto& w : windows_) destroy_window(*w);
  web_.reset();
  if (app_) {
    g_object_unref(app_);
    app_ = nullptr;
  }
  gdk_display_flush(gdk_display_get_default());
}

Status GtkRuntime::post_to_main_thread(Task task) {
  if (on_main_thread()) {
    {
      std::lock_guard lock(mutex_);
      if (state_ == LoopState::Ended) return fail(std::string(kLoopEnded));
    }
    task();
    return {};
  }
  std::unique_lock lock(mutex_);
  if (state_ == LoopState::Ended) {
    lock.unlock();
    Task released = std::move(task);
    return fail(std::string(kLoopEnded));
  }
  queue_.push_back(std::move(task));
  if (drain_source_ == 0) drain_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, on_drain, this, nullptr);
  return {};
}

Status GtkRuntime::tray_build(const TrayConfig& config, TrayMenuHandler handler) {
  // The icon lives as long as the runtime; a click that comes during teardown finds it gone.
  std::weak_ptr<GtkRuntime> weak = weak_from_this();
  auto tray = make_tray_icon(config, context_.config.product_name,
                             [weak, handler = std::move(handler)](const std::string& id) {
    if (auto self = weak.lock(); self && handler) handler(self, MenuEvent{id});
  });
  if (!tray) return std::unexpected(tray.error());
  trays_.push_back(std::move(*tray));
  return {};
}

gboolean GtkRuntime::on_drain(gpointer data) {
  auto* self = static_cast<GtkRuntime*>(data);
  std::deque<Task> tasks;
  {
    std::lock_guard lock(self->mutex_);
    tasks.swap(self->queue_);
    self->drain_source_ = 0;
  }
  // Keeps the runtime alive while its tasks run, whatever they release.
  auto keep = self->shared_from_this();
  while (!tasks.empty()) {
    Task task = std::move(tasks.front());
    tasks.pop_front();
    {
      std::lock_guard lock(self->mutex_);
      if (self->state_ == LoopState::Ended) break;
    }
    guarded("a task on the main thread", task);
  }
  return G_SOURCE_REMOVE;
}

void GtkRuntime::request_exit(int code) {
  if (!on_main_thread()) {
    auto self = shared_from_this();
    // A failed post means that the loop has ended and the main thread is already tearing
    // down: the process ends when that is done, clean-up included.
    (void)post_to_main_thread([self, code] { self->request_exit(code); });
    return;
  }
  LoopState state;
  {
    std::lock_guard lock(mutex_);
    state = state_;
    if (state == LoopState::NotStarted) exit_before_run_ = code;
  }
  // Once the loop has ended, the teardown under way ends the process.
  if (state == LoopState::Running) quit_loop(code);
}

void GtkRuntime::quit_loop(int code) {
  exit_code_ = code;
  if (app_) g_application_quit(G_APPLICATION(app_));
}

void GtkRuntime::fail_at_ready(const std::string& message) {
  report_fatal(err_, message);
  quit_loop(kReadyFailure);
}

void GtkRuntime::on_startup(GApplication*, gpointer data) {
  auto* self = static_cast<GtkRuntime*>(data);
  // Hidden windows alone must not let the application end; only an exit request ends it.
  g_application_hold(G_APPLICATION(self->app_));
  if (self->parts_.default_menu && !guarded("building the menu", [self] { self->install_menu(); }))
    self->quit_loop(kReadyFailure);
}

void GtkRuntime::on_activate(GApplication*, gpointer data) {
  auto* self = static_cast<GtkRuntime*>(data);
  if (!guarded("the ready event", [self] { self->ready(); })) self->quit_loop(kReadyFailure);
}

void GtkRuntime::ready() {
  if (ready_done_) return;
  ready_done_ = true;
  for (const WindowConfig& config : context_.config.windows) {
    if (!config.create) continue;
    if (Status opened = open_window(config); !opened) {
      fail_at_ready("Failed to setup app: " + opened.error());
      return;
    }
  }
  if (context_.assets) context_.assets->setup();
  if (parts_.setup) {
    if (Status set_up = parts_.setup(shared_from_this()); !set_up) {
      fail_at_ready("Failed to setup app: error encountered during setup hook: " + set_up.error());
      return;
    }
  }
}

Status GtkRuntime::open_window(const WindowConfig& config) {
  if (find_window(config.label))
    return fail("a window with the label `" + config.label + "` already exists");
  auto window = std::make_unique<HostWindow>(config.label);

  WebEnvironment::ViewSetup setup;
  for (std::string_view script : context_.global_scripts.scripts) setup.scripts.emplace_back(script);
  setup.ipc_key = parts_.ipc_key;
  setup.grant = &context_.permission_grant;
  setup.builtin = [this](Invocation& call) {
    return handle_builtin(window_operations(), *shortcuts_, events_, call);
  };
  setup.invoke = [this](Invocation& call) {
    return parts_.invoke_handler && parts_.invoke_handler(shared_from_this(), call);
  };
  WebKitWebView* view = web_->create_view(*window, std::move(setup));
  if (Status created = create_window(app_, *window, config, context_.default_icon, view); !created)
    return created;
  windows_.push_back(std::move(window));
  return {};
}

void GtkRuntime::on_quit_action(GSimpleAction*, GVariant*, gpointer data) {
  static_cast<GtkRuntime*>(data)->quit_loop(0);  // throws nothing
}

void GtkRuntime::on_hide_action(GSimpleAction*, GVariant*, gpointer data) {
  for (auto& w : static_cast<GtkRuntime*>(data)->windows_) (void)gtk::window_hide(*w);  // nor this
}

void GtkRuntime::install_menu() {
  const GActionEntry actions[] = {
      {"quit", on_quit_action, nullptr, nullptr, nullptr, {}},
      {"hide", on_hide_action, nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(app_), actions, G_N_ELEMENTS(actions), this);

  // Items without an action show as unavailable; only Quit and Hide have one here.
  struct Item {
    const char* label;
    const char* action;
  };
  auto section = [](std::initializer_list<Item> items) {
    GMenu* menu = g_menu_new();
    for (const Item& item : items) g_menu_append(menu, item.label, item.action);
    return menu;
  };
  auto submenu = [](GMenu* bar, const char* title, std::initializer_list<GMenu*> sections) {
    GMenu* menu = g_menu_new();
    for (GMenu* s : sections) {
      g_menu_append_section(menu, nullptr, G_MENU_MODEL(s));
      g_object_unref(s);
    }
    g_menu_append_submenu(bar, title, G_MENU_MODEL(menu));
    g_object_unref(menu);
  };

  const std::string& product = context_.config.product_name;
  const std::string about = "About " + product, hide = "Hide " + product,
                    quit = "Quit " + product;
  GMenu* bar = g_menu_new();
  submenu(bar, product.c_str(),
          {section({{about.c_str(), nullptr}}),
           section({{hide.c_str(), "app.hide"}, {"Hide Others", nullptr}, {"Show All", nullptr}}),
           section({{quit.c_str(), "app.quit"}})});
  submenu(bar, "File", {section({{"Close Window", nullptr}})});
  submenu(bar, "Edit",
          {section({{"Undo", nullptr}, {"Redo", nullptr}}),
           section({{"Cut", nullptr}, {"Copy", nullptr}, {"Paste", nullptr},
                    {"Select All", nullptr}})});
  submenu(bar, "View", {section({{"Enter Full Screen", nullptr}})});
  submenu(bar, "Window", {section({{"Minimize", nullptr}, {"Zoom", nullptr}})});
  submenu(bar, "Help", {});
  gtk_application_set_menubar(app_, G_MENU_MODEL(bar));
  g_object_unref(bar);
}

class GtkApp final : public App {
 public:
  explicit GtkApp(std::shared_ptr<GtkRuntime> runtime) : runtime_(std::move(runtime)) {}
  ~GtkApp() override { runtime_->teardown(); }
  int run() override { return runtime_->run(); }

 private:
  std::shared_ptr<GtkRuntime> runtime_;
};

class GtkAppBuilder final : public AppBuilder {
 public:
  explicit GtkAppBuilder(std::ostream& err) : err_(err) {}

  AppBuilder& ipc_key(std::string key) override {
    parts_.ipc_key = std::move(key);
    return *this;
  }
  AppBuilder& plugin_global_shortcut(ShortcutHandler handler) override {
    parts_.shortcut_handler = std::move(handler);
    return *this;
  }
  AppBuilder& invoke_handler(AppInvokeHandler handler) override {
    parts_.invoke_handler = std::move(handler);
    return *this;
  }
  AppBuilder& setup(SetupHook hook) override {
    parts_.setup = std::move(hook);
    return *this;
  }
  AppBuilder& default_menu(bool on) override {
    parts_.default_menu = on;
    return *this;
  }
  Result<std::unique_ptr<App>> build(AppContext context) override {
    auto runtime = GtkRuntime::create(std::move(context), std::move(parts_), err_);
    if (!runtime) return std::unexpected(runtime.error());
    return std::make_unique<GtkApp>(std::move(*runtime));
  }

 private:
  std::ostream& err_;
  Parts parts_;
};

}  // namespace

std::unique_ptr<AppBuilder> make_app_builder(std::ostream& err) {
  return std::make_unique<GtkAppBuilder>(err);
}

}  // namespace host::gtk
