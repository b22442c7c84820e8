// Private to the backend: the bridge's message channel between a page and the host.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "host/acl.h"
#include "host/ipc.h"
#include "host/window.h"

namespace host::linux_backend {

class PageView;

struct IpcChannelSetup {
  std::string key;                         // the per-run key that every call must carry
  const PermissionGrant* grant = nullptr;  // outlives the channel
  InvokeHandler builtin;                   // the host's built-in operations
  InvokeHandler invoke;                    // the program's handler, bound to the application
};

// Registers the bridge's message channel on `content`, reachable only from the bridge's own
// script world: each message is one call from the page of `page`, run as a call of `window`
// (both outlive `content`), and answered through the message's reply. Main thread.
void connect_ipc_channel(WebKitUserContentManager* content, const PageView& page, Window& window,
                         IpcChannelSetup setup);

}  // namespace host::linux_backend
