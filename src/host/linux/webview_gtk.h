// Private to the backend: the web side of a window over WebKitGTK. One web environment that every
// window shares, and the page of each window: its view, the state of its load, the scripts that
// wait for the page, and the new web process it gets when it loses one.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/app_context.h"
#include "host/ipc.h"
#include "host/linux/gobject.h"
#include "host/linux/ipc_webkit.h"
#include "host/window.h"

namespace host::linux_backend {

// A script message's reply kept open beyond its handler (a boxed type, not a GObject).
struct ScriptReplyUnref {
  void operator()(WebKitScriptMessageReply* reply) const { webkit_script_message_reply_unref(reply); }
};
using ScriptReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ScriptReplyUnref>;

// The page of one window. Main thread only.
class PageView {
 public:
  // `window_label` names the window in diagnostics; it outlives the page.
  explicit PageView(const std::string& window_label) : label_(window_label) {}
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  // Null once the window has been destroyed.
  WebKitWebView* view() const { return view_; }
  // The address of the window's own page.
  const std::string& content_uri() const { return content_uri_; }

  // Takes `view` (owned by its window's widget tree) and loads the page at `content_uri`.
  void attach(WebKitWebView* view, std::string content_uri);
  // The view is going away: nothing more is loaded, run or reported.
  void detach();

  // Whether the page has finished loading its document in a live web process.
  bool loaded() const { return view_ && loaded_; }
  // Calls `callback` after every finished load of the view; at once as well when a load has
  // already finished.
  void on_load_finished(std::function<void()> callback);

  // Scripts for the page: `run_script` hands the script to the page's pending request for one,
  // or keeps it (a few at most) until the next request; a new document starts afresh.
  void run_script(std::string script);
  void take_script_request(WebKitScriptMessageReply* reply, JSCContext* context);

  // The web process ended: the page is gone. It is loaded again after a delay that doubles
  // with every loss since the page last finished loading, so that a page that ends its web
  // process at once cannot spin, and the new process is never asked for in the same instant.
  void reload_later();
  // Ends the web process on purpose; the page is loaded again as soon as it has gone, without
  // counting as a loss.
  void renew_web_process();

 private:
  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self);
  static gboolean reload_now(gpointer self);
  static void web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                     gpointer self);
  void forget_scripts();
  void reload_soon();

  const std::string& label_;
  WebKitWebView* view_ = nullptr;
  std::string content_uri_;  // the window's own page, which a reload loads
  bool committed_ = false;   // the current load has its document
  bool loaded_ = false;
  unsigned losses_ = 0;      // web processes lost since the page last finished loading
  guint reload_source_ = 0;
  bool renewing_ = false;    // the web process is being ended by `renew_web_process`
  std::vector<std::function<void()>> load_callbacks_;

  ScriptReplyPtr script_request_;
  GObjectPtr<JSCContext> script_context_;
  std::vector<std::string> scripts_;
};

// The web side that every window of the application shares: one web context with the
// application's scheme, its data directories and one settings object. Main thread only.
class WebEnvironment {
 public:
  struct ViewSetup {
    std::vector<std::string> scripts;  // injected at document start, in order
    IpcChannelSetup ipc;
  };

  static std::unique_ptr<WebEnvironment> create(std::shared_ptr<const EmbeddedStore> assets);

  // A new view (a floating reference, for the window's widget tree to take) for `page`, whose
  // calls reach the host as calls of `window`.
  WebKitWebView* create_view(PageView& page, Window& window, ViewSetup setup);

 private:
  WebEnvironment() = default;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitSettings> settings_;
};

}  // namespace host::linux_backend
