// The web side: the web context that every view shares, the views with their scripts and
// channels, the policies that keep each view on the application's origin, and each page's load
// state, script queue and reload after a lost web process.
#include "host/linux/webview_gtk.h"

#include <algorithm>
#include <utility>

#include "host/diagnostics.h"
#include "host/guarded.h"
#include "host/linux/origin.h"
#include "host/linux/scheme_webkit.h"

namespace host::linux_backend {
namespace {

// Measured with the widget page, hidden, on Xvfb: without accelerated compositing the web
// process holds about 5.3 MB less private memory and this process about 2.3 MB more (3 MB less
// in all), at the same or lower idle CPU; the small page draws nothing that needs the GPU.
constexpr WebKitHardwareAccelerationPolicy kAcceleration = WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;

constexpr size_t kMostWaitingScripts = 16;
constexpr guint kFirstReloadDelayMs = 250;
constexpr guint kLongestReloadDelayMs = 30000;

// --- permissions and navigation ------------------------------------------------------------

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  // The microphone for the application's own page; nothing else, for nobody else. Nothing in
  // here throws.
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    const char* uri = webkit_web_view_get_uri(view);
    if (uri && is_own_uri(uri) && webkit_user_media_permission_is_for_audio_device(media) &&
        !webkit_user_media_permission_is_for_video_device(media) &&
        !webkit_user_media_permission_is_for_display_device(media)) {
      webkit_permission_request_allow(request);
      return TRUE;
    }
  }
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_launched(GObject*, GAsyncResult* result, gpointer) {
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
    // The address itself stays out of the log: it may carry a code for the account.
    guarded("reporting a browser's failure", [&] {
      report(std::string("could not open the link in the default browser: ") +
             (error ? error->message : "unknown error"));
    });
  }
}

// Web pages that the page opens in a new browsing context belong in the user's browser, but
// only when the user's own click asked for one: a script alone opens nothing.
void open_in_browser(WebKitNavigationAction* action) {
  if (!action || !webkit_navigation_action_is_user_gesture(action)) return;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri) return;
  g_autofree gchar* scheme = g_uri_parse_scheme(uri);
  const bool web = scheme && (g_ascii_strcasecmp(scheme, "http") == 0 ||
                              g_ascii_strcasecmp(scheme, "https") == 0);
  if (web) g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, on_launched, nullptr);
}

const char* request_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  return request ? webkit_uri_request_get_uri(request) : nullptr;
}

// The page stays on the application's own addresses: the same rule that admits a page to the
// bridge. Nothing in here throws.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = request_uri(action);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    open_in_browser(action);
    webkit_policy_decision_ignore(decision);
  } else if (uri && is_own_uri(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// window.open arrives here; the view never makes a second view.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  open_in_browser(action);
  return nullptr;
}

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "it exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "it was ended";
  }
  return "for an unknown reason";
}

// The bridge asks for the host's next script for the page on a channel of its own.
gboolean on_script_request(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* page = static_cast<PageView*>(data);
  guarded("a request for a script", [&] { page->take_script_request(reply, jsc_value_get_context(value)); });
  return TRUE;
}

}  // namespace

// --- the page ------------------------------------------------------------------------------

void PageView::attach(WebKitWebView* view, std::string content_uri) {
  view_ = view;
  content_uri_ = std::move(content_uri);
  g_signal_connect(view_, "load-changed", G_CALLBACK(load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(load_failed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(web_process_terminated), this);
  webkit_web_view_load_uri(view_, content_uri_.c_str());
}

void PageView::detach() {
  if (reload_source_) g_source_remove(reload_source_);
  reload_source_ = 0;
  forget_scripts();
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  view_ = nullptr;
}

void PageView::load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<PageView*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    // Scripts meant for the document being left go with it; those given while no document
    // was there (its web process had ended) are for the one now loading.
    if (self->committed_ || self->loaded_) self->forget_scripts();
    self->committed_ = false;
    self->loaded_ = false;
    return;
  }
  if (event == WEBKIT_LOAD_COMMITTED) {
    self->committed_ = true;
    return;
  }
  // A load whose web process ended, or that failed, finishes too, without a page.
  if (event != WEBKIT_LOAD_FINISHED || !self->committed_) return;
  self->loaded_ = true;
  self->losses_ = 0;
  // A callback may add callbacks; those wait for the next load.
  auto callbacks = self->load_callbacks_;
  for (auto& callback : callbacks) guarded("a page-load callback", callback);
}

gboolean PageView::load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
  static_cast<PageView*>(data)->committed_ = false;
  return FALSE;
}

void PageView::forget_scripts() {
  script_request_.reset();
  script_context_.reset();
  scripts_.clear();
}

void PageView::take_script_request(WebKitScriptMessageReply* reply, JSCContext* context) {
  script_request_.reset(webkit_script_message_reply_ref(reply));
  script_context_.reset(JSC_CONTEXT(g_object_ref(context)));
  if (scripts_.empty()) return;
  std::string first = std::move(scripts_.front());
  scripts_.erase(scripts_.begin());
  run_script(std::move(first));
}

void PageView::run_script(std::string script) {
  if (!script_request_) {
    if (scripts_.size() == kMostWaitingScripts) scripts_.erase(scripts_.begin());
    scripts_.push_back(std::move(script));
    return;
  }
  auto reply = std::move(script_request_);
  auto context = std::move(script_context_);
  g_autoptr(GBytes) bytes = g_bytes_new(script.data(), script.size());
  g_autoptr(JSCValue) value = jsc_value_new_string_from_bytes(context.get(), bytes);
  webkit_script_message_reply_return_value(reply.get(), value);
}

// A page without its web process is blank for good: load it afresh, so the window keeps
// working. Whatever the page held only in memory (a take under way) is lost.
void PageView::web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                      gpointer data) {
  auto* self = static_cast<PageView*>(data);
  guarded("reloading a page", [&] {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API && std::exchange(self->renewing_, false)) {
      self->reload_soon();
      return;
    }
    self->reload_later();
    report("the web process of window `" + self->label_ + "` ended (" + termination_reason(reason) +
           "); reloading its page");
  });
}

void PageView::renew_web_process() {
  if (!view_) return;
  renewing_ = true;
  webkit_web_view_terminate_web_process(view_);
}

void PageView::reload_soon() {
  forget_scripts();
  committed_ = false;
  loaded_ = false;
  // From the main loop rather than from inside the engine's own termination handling.
  if (reload_source_ == 0) reload_source_ = g_idle_add(reload_now, this);
}

void PageView::reload_later() {
  forget_scripts();
  committed_ = false;
  loaded_ = false;
  const unsigned doublings = std::min(losses_, 10u);
  ++losses_;
  const guint delay = std::min(kFirstReloadDelayMs << doublings, kLongestReloadDelayMs);
  // A loss while a reload waits is the same loss: the page is still to come.
  if (reload_source_ == 0) reload_source_ = g_timeout_add(delay, reload_now, this);
}

gboolean PageView::reload_now(gpointer data) {
  auto* self = static_cast<PageView*>(data);
  self->reload_source_ = 0;
  if (self->view_)
    guarded("reloading a page", [self] { webkit_web_view_load_uri(self->view_, self->content_uri_.c_str()); });
  return G_SOURCE_REMOVE;
}

void PageView::on_load_finished(std::function<void()> callback) {
  load_callbacks_.push_back(callback);
  if (loaded()) callback();
}

// --- the environment -------------------------------------------------------------------------

std::unique_ptr<WebEnvironment> WebEnvironment::create(std::shared_ptr<const EmbeddedStore> assets) {
  std::unique_ptr<WebEnvironment> env(new WebEnvironment());

  // Persistent directories of their own, so that the page's local storage outlives the run.
  g_autofree gchar* data_dir = g_build_filename(g_get_user_data_dir(), "vornell", nullptr);
  g_autofree gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), "vornell", nullptr);
  g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  env->context_.reset(webkit_web_context_new_with_website_data_manager(data));
  // One page that never navigates: no page or memory caches are worth their memory.
  webkit_web_context_set_cache_model(env->context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_app_scheme(env->context_.get(), std::move(assets));

  env->settings_.reset(webkit_settings_new());
  g_object_set(env->settings_.get(), "enable-media-stream", TRUE, "enable-webaudio", TRUE,
               "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically",
               FALSE, "hardware-acceleration-policy", kAcceleration, nullptr);
  return env;
}

WebKitWebView* WebEnvironment::create_view(PageView& page, Window& window, ViewSetup setup) {
  g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
  // Only the top frame of the application's own pages ever receives the scripts; the bridge's
  // script, with the key, goes into a script world that the page's scripts cannot reach.
  const std::string pattern = std::string(kOriginPrefix) + "*";
  const gchar* const allow[] = {pattern.c_str(), nullptr};
  auto add = [&](const std::string& source, const char* world) {
    constexpr auto kFrames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
    constexpr auto kTime = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
    g_autoptr(WebKitUserScript) script =
        world ? webkit_user_script_new_for_world(source.c_str(), kFrames, kTime, world, allow, nullptr)
              : webkit_user_script_new(source.c_str(), kFrames, kTime, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
  };
  const std::string world(kBridgeWorld);
  std::string bridge = place_ipc_key(bridge_script(), setup.ipc.key);
  add(bridge, world.c_str());
  std::fill(bridge.begin(), bridge.end(), '\0');
  for (const std::string& source : setup.scripts) add(source, nullptr);

  connect_ipc_channel(content, page, window, std::move(setup.ipc));
  const std::string scripts(kScriptChannel);
  g_signal_connect(content, ("script-message-with-reply-received::" + scripts).c_str(),
                   G_CALLBACK(on_script_request), &page);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, scripts.c_str(),
                                                                         world.c_str());

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                            "settings", settings_.get(), "user-content-manager",
                                            content, nullptr));
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  return view;
}

}  // namespace host::linux_backend
