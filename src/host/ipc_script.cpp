#include "ipc.h"

namespace host {
namespace {

constexpr std::string_view kKeyPlaceholder = "__VORNELL_IPC_KEY__";

// References are taken before any page script runs, so a page that replaces JSON or the message
// channel later cannot see the per-run key travel.
constexpr std::string_view kGlobalApiScript = R"JS((() => {
  'use strict';
  if (window.__VORNELL__) return;
  const key = '__VORNELL_IPC_KEY__';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.vornell;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const hasOwn = Object.prototype.hasOwnProperty;
  const toBase64 = (bytes) => {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  };
  async function invoke(cmd, args = {}) {
    const message = { key, cmd };
    if (args instanceof ArrayBuffer) {
      message.bytes = toBase64(new Uint8Array(args));
    } else if (ArrayBuffer.isView(args)) {
      message.bytes = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    } else {
      message.args = args;
    }
    const reply = parse(await post(stringify(message)));
    if (hasOwn.call(reply, 'err')) throw reply.err;
    return reply.ok;
  }
  Object.defineProperty(window, '__VORNELL__', {
    value: { invoke }, enumerable: false, configurable: false, writable: false,
  });
})();
)JS";

constexpr std::string_view kGlobalShortcutScript = R"JS((() => {
  'use strict';
  const api = window.__VORNELL__;
  if (!api || api.globalShortcut) return;
  api.globalShortcut = {
    register: (shortcut) => api.invoke('plugin:global-shortcut|register', { shortcut }),
    unregister: (shortcut) => api.invoke('plugin:global-shortcut|unregister', { shortcut }),
  };
})();
)JS";

}  // namespace

std::string_view global_api_script() { return kGlobalApiScript; }
std::string_view global_shortcut_script() { return kGlobalShortcutScript; }

std::string place_ipc_key(std::string_view script, std::string_view ipc_key) {
  std::string out(script);
  for (size_t at = out.find(kKeyPlaceholder); at != std::string::npos;
       at = out.find(kKeyPlaceholder, at + ipc_key.size()))
    out.replace(at, kKeyPlaceholder.size(), ipc_key);
  return out;
}

}  // namespace host
