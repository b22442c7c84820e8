// The web side: one WebKitWebContext that serves the embedded files under the application's own
// scheme, the views' settings, the global scripts, the IPC message handler and the policies that
// keep each view on the application's origin.
#include <libsoup/soup.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "host/linux/gtk_host.h"

namespace host::gtk {
namespace {

// Measured with the widget page, hidden, on Xvfb: without accelerated compositing the web
// process holds about 5.3 MB less private memory and this process about 2.3 MB more (3 MB less
// in all), at the same or lower idle CPU; the small page draws nothing that needs the GPU.
constexpr WebKitHardwareAccelerationPolicy kAcceleration = WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;


// --- serving the embedded files ------------------------------------------------------------

void free_body(gpointer body) { delete static_cast<std::vector<uint8_t>*>(body); }

void answer_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = *static_cast<std::shared_ptr<const EmbeddedStore>*>(data);
  ServedResponse served;
  if (assets) {
    served = serve_embedded(*assets, webkit_uri_scheme_request_get_uri(request), kOrigin);
  } else {
    served.status = 500;
    served.content_type = "text/plain";
    const std::string_view text = "no embedded files";
    served.body.assign(text.begin(), text.end());
  }

  // The body moves into the response as it is: no second plain copy of a file is made.
  auto* body = new std::vector<uint8_t>(std::move(served.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), free_body, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(served.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, served.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served.content_type.c_str());
  for (const auto& [name, value] : served.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  if (guarded("serving a page file", [&] { answer_scheme_request(request, data); })) return;
  // The request is still open (nothing that can throw comes after finishing it): fail it.
  g_autoptr(GError) error =
      g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the file could not be served");
  webkit_uri_scheme_request_finish_error(request, error);
}

void free_assets(gpointer data) { delete static_cast<std::shared_ptr<const EmbeddedStore>*>(data); }

// --- IPC -----------------------------------------------------------------------------------

struct IpcBinding {
  HostWindow* window;
  std::string key;
  const PermissionGrant* grant;
  InvokeHandler builtin;
  InvokeHandler invoke;
};

void free_binding(gpointer data, GClosure*) {
  auto* binding = static_cast<IpcBinding*>(data);
  std::fill(binding->key.begin(), binding->key.end(), '\0');
  delete binding;
}

// The length of a JavaScript string in UTF-16 units, read without copying the string.
std::optional<double> js_string_length(JSCValue* value) {
  JSCContext* context = jsc_value_get_context(value);
  g_autoptr(JSCValue) length_of = jsc_context_evaluate(context, "(s) => s.length", -1);
  if (!length_of || !jsc_value_is_function(length_of)) return std::nullopt;
  g_autoptr(JSCValue) length =
      jsc_value_function_call(length_of, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  if (!length || !jsc_value_is_number(length)) return std::nullopt;
  return jsc_value_to_double(length);
}

std::string answer_ipc_message(JSCValue* value, const IpcBinding& binding, ReplyLater later) {
  std::string message;
  if (jsc_value_is_string(value)) {
    // A UTF-8 copy takes at most three bytes a unit: a longer text is refused before copying.
    const std::optional<double> units = js_string_length(value);
    if (!units || *units > static_cast<double>(kMaxIpcMessage))
      return ipc_failure_reply(message_too_large_text());
    // As bytes, so that a string with NUL characters arrives whole rather than cut short.
    g_autoptr(GBytes) bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* chars = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    if (size > kMaxIpcMessage) return ipc_failure_reply(message_too_large_text());
    if (chars) message.assign(chars, size);
  }
  // Only the bridge's own script world, injected into the top frame of the application's own
  // pages, can reach this channel, so the view's address is the sending frame's.
  WebKitWebView* view = binding.window->view();
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  const CallSite site{uri && is_own_uri(uri), uri ? std::string_view(uri) : std::string_view(),
                      binding.window->label(), binding.window->label()};
  static const PermissionGrant kNothingAllowed;
  const IpcRoutes routes{binding.grant ? *binding.grant : kNothingAllowed, binding.builtin,
                         binding.invoke};
  return handle_ipc_message(message, binding.key, site, binding.window, routes, std::move(later));
}

void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, std::string_view text) {
  GBytes* answer_bytes = g_bytes_new(text.data(), text.size());
  JSCValue* result = jsc_value_new_string_from_bytes(context, answer_bytes);
  g_bytes_unref(answer_bytes);
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
}

// A reply kept open for a command that answers later.
struct OpenReply {
  OpenReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~OpenReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  OpenReply(const OpenReply&) = delete;
  OpenReply& operator=(const OpenReply&) = delete;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

gboolean on_script_request(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* window = static_cast<HostWindow*>(data);
  guarded("a request for a script", [&] { window->take_script_request(reply, jsc_value_get_context(value)); });
  return TRUE;
}

gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                        gpointer data) {
  auto* binding = static_cast<IpcBinding*>(data);
  JSCContext* context = jsc_value_get_context(value);
  auto open = std::make_shared<OpenReply>(reply, context);
  ReplyLater later = [open](std::string text) {
    guarded("a late IPC answer", [&] { send_reply(open->reply, open->context, text); });
  };
  std::string answer;
  bool deferred = false;
  if (!guarded("an IPC call", [&] {
        answer = answer_ipc_message(value, *binding, std::move(later));
        deferred = answer.empty();
      })) {
    answer.clear();
    deferred = false;
  }
  if (deferred) return TRUE;
  constexpr std::string_view kFailed = R"({"err":"the host failed while handling the call"})";
  send_reply(reply, context, answer.empty() ? kFailed : std::string_view(answer));
  return TRUE;
}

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
    std::fprintf(stderr, "Vornell: could not open the link in the default browser: %s\n",
                 error ? error->message : "unknown error");
  }
}

// Web pages that the page opens in a new browsing context belong in the user's browser, but
// only when the user's own click asked for one: a script alone opens nothing.
void open_in_browser(WebKitNavigationAction* action) {
  if (!action || !webkit_navigation_action_is_user_gesture(action)) return;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri) return;
  gchar* scheme = g_uri_parse_scheme(uri);
  const bool web = scheme && (g_ascii_strcasecmp(scheme, "http") == 0 ||
                              g_ascii_strcasecmp(scheme, "https") == 0);
  g_free(scheme);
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

// A page without its web process is blank for good: load it afresh, so the window keeps
// working. Whatever the page held only in memory (a take under way) is lost.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* window = static_cast<HostWindow*>(data);
  guarded("reloading a page", [&] {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API && window->take_renewal()) {
      window->reload_soon();
      return;
    }
    window->reload_later();
    std::fprintf(stderr, "Vornell: the web process of window `%s` ended (%s); reloading its page\n",
                 window->label().c_str(), termination_reason(reason));
  });
}

}  // namespace

bool guarded(const char* where, const std::function<void()>& body) noexcept {
  const char* what = nullptr;
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "an unknown exception";
  }
  std::fprintf(stderr, "Vornell: internal failure in %s: %s\n", where, what);
  return false;
}

std::unique_ptr<WebEnvironment> WebEnvironment::create(std::shared_ptr<const EmbeddedStore> assets) {
  std::unique_ptr<WebEnvironment> env(new WebEnvironment());

  // Persistent directories of their own, so that the page's local storage outlives the run.
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), "vornell", nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), "vornell", nullptr);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  env->context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // One page that never navigates: no page or memory caches are worth their memory.
  webkit_web_context_set_cache_model(env->context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(
      env->context_, scheme.c_str(), on_scheme_request,
      new std::shared_ptr<const EmbeddedStore>(std::move(assets)), free_assets);
  // A secure, CORS-enabled scheme makes the page a secure context with a real origin.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(env->context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  env->settings_ = webkit_settings_new();
  g_object_set(env->settings_, "enable-media-stream", TRUE, "enable-webaudio", TRUE,
               "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically",
               FALSE, "hardware-acceleration-policy", kAcceleration, nullptr);
  return env;
}

WebEnvironment::~WebEnvironment() {
  if (settings_) g_object_unref(settings_);
  if (context_) g_object_unref(context_);
}

WebKitWebView* WebEnvironment::create_view(HostWindow& window, ViewSetup setup) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Only the top frame of the application's own pages ever receives the scripts; the bridge's
  // script, with the key, goes into a script world that the page's scripts cannot reach.
  const std::string pattern = std::string(kOriginPrefix) + "*";
  const gchar* const allow[] = {pattern.c_str(), nullptr};
  auto add = [&](const std::string& source, const char* world) {
    constexpr auto kFrames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
    constexpr auto kTime = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source.c_str(), kFrames, kTime, world, allow, nullptr)
              : webkit_user_script_new(source.c_str(), kFrames, kTime, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  const std::string world(kBridgeWorld);
  std::string bridge = place_ipc_key(bridge_script(), setup.ipc_key);
  add(bridge, world.c_str());
  std::fill(bridge.begin(), bridge.end(), '\0');
  for (const std::string& source : setup.scripts) add(source, nullptr);

  auto* binding = new IpcBinding{&window, std::move(setup.ipc_key), setup.grant,
                                 std::move(setup.builtin), std::move(setup.invoke)};
  const std::string channel(kMessageChannel);
  const std::string signal = "script-message-with-reply-received::" + channel;
  g_signal_connect_data(content, signal.c_str(), G_CALLBACK(on_ipc_message), binding, free_binding,
                        GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(content, channel.c_str(),
                                                                         world.c_str());
  const std::string scripts(kScriptChannel);
  g_signal_connect(content, ("script-message-with-reply-received::" + scripts).c_str(),
                   G_CALLBACK(on_script_request), &window);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, scripts.c_str(),
                                                                         world.c_str());

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                            "settings", settings_, "user-content-manager",
                                            content, nullptr));
  g_object_unref(content);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &window);
  return view;
}

}  // namespace host::gtk
