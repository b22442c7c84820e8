// The bridge's message channel: the bridge script (in a script world of its own) posts each call
// of its page as one text message and waits for the reply, which the host gives at once or, for
// a command that answers later, when the command settles.
#include "host/linux/ipc_webkit.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "host/guarded.h"
#include "host/linux/gobject.h"
#include "host/linux/origin.h"
#include "host/linux/webview_gtk.h"

namespace host::linux_backend {
namespace {

// Lives as long as the signal connection; the channel's key is wiped when it goes.
struct IpcBinding {
  IpcBinding(const PageView* p, Window* w, IpcChannelSetup s)
      : page(p), window(w), setup(std::move(s)) {}
  IpcBinding(const IpcBinding&) = delete;
  IpcBinding& operator=(const IpcBinding&) = delete;
  ~IpcBinding() { std::fill(setup.key.begin(), setup.key.end(), '\0'); }

  const PageView* page;
  Window* window;
  IpcChannelSetup setup;
};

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
  WebKitWebView* view = binding.page->view();
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  const std::string& label = binding.window->label();
  const CallSite site{uri && is_own_uri(uri), uri ? std::string_view(uri) : std::string_view(),
                      label, label};
  static const PermissionGrant kNothingAllowed;
  const IpcRoutes routes{binding.setup.grant ? *binding.setup.grant : kNothingAllowed,
                         binding.setup.builtin, binding.setup.invoke};
  return handle_ipc_message(message, binding.setup.key, site, binding.window, routes,
                            std::move(later));
}

void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, std::string_view text) {
  g_autoptr(GBytes) answer_bytes = g_bytes_new(text.data(), text.size());
  g_autoptr(JSCValue) result = jsc_value_new_string_from_bytes(context, answer_bytes);
  webkit_script_message_reply_return_value(reply, result);
}

// A reply kept open for a command that answers later.
struct OpenReply {
  OpenReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ScriptReplyPtr reply;
  GObjectPtr<JSCContext> context;
};

gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                        gpointer data) {
  const IpcBinding& binding = boxed<IpcBinding>(data);
  JSCContext* context = jsc_value_get_context(value);
  auto open = std::make_shared<OpenReply>(reply, context);
  ReplyLater later = [open](std::string text) {
    guarded("a late IPC answer", [&] { send_reply(open->reply.get(), open->context.get(), text); });
  };
  std::string answer;
  bool deferred = false;
  if (!guarded("an IPC call", [&] {
        answer = answer_ipc_message(value, binding, std::move(later));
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

}  // namespace

void connect_ipc_channel(WebKitUserContentManager* content, const PageView& page, Window& window,
                         IpcChannelSetup setup) {
  gpointer binding = box(std::make_unique<IpcBinding>(&page, &window, std::move(setup)));
  const std::string channel(kMessageChannel);
  const std::string signal = "script-message-with-reply-received::" + channel;
  g_signal_connect_data(content, signal.c_str(), G_CALLBACK(on_ipc_message), binding,
                        free_boxed_closure<IpcBinding>, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, channel.c_str(), std::string(kBridgeWorld).c_str());
}

}  // namespace host::linux_backend
