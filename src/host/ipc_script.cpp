#include "ipc.h"

namespace host {
namespace {

constexpr std::string_view kKeyPlaceholder = "__VORNELL_IPC_KEY__";
// The message limit and its refusal's text, as the host defines them (ipc.h).
constexpr std::string_view kLimitPlaceholder = "__VORNELL_IPC_LIMIT__";
constexpr std::string_view kTooLargePlaceholder = "__VORNELL_IPC_TOO_LARGE__";

// The page's side. Every reference is taken before any page script runs, and the call record is
// an object without a prototype, so nothing that a page adds later to the built-in objects runs
// inside a call. A call is a cancelable DOM event on the window; the bridge cancels it to say
// that it took the call, and answers with another event naming the call.
constexpr std::string_view kGlobalApiScript = R"JS((() => {
  'use strict';
  if (window.__VORNELL__) return;
  const CALL = 'vornell-bridge:call';
  const REPLY = 'vornell-bridge:reply';
  const LIMIT = __VORNELL_IPC_LIMIT__;
  const TOO_LARGE = '__VORNELL_IPC_TOO_LARGE__';
  const apply = Reflect.apply;
  const create = Object.create;
  const defineProperty = Object.defineProperty;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const hasOwn = Object.prototype.hasOwnProperty;
  const BridgeEvent = CustomEvent;
  const NativePromise = Promise;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const listen = EventTarget.prototype.addEventListener;
  const detailOf = Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get;
  const indexOf = String.prototype.indexOf;
  const slice = String.prototype.slice;
  const NativeArrayBuffer = ArrayBuffer;
  const isView = ArrayBuffer.isView;
  const Bytes = Uint8Array;
  const subarray = Uint8Array.prototype.subarray;
  const fromCharCode = String.fromCharCode;
  const toBase64Text = btoa;
  const target = window;
  const pending = create(null);
  let last = 0;

  const field = (object, name, value) =>
    defineProperty(object, name, { value, enumerable: true, configurable: false, writable: false });
  const toBase64 = (bytes) => {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      s += apply(fromCharCode, null, apply(subarray, bytes, [i, i + 0x8000]));
    }
    return toBase64Text(s);
  };

  apply(listen, target, [REPLY, (event) => {
    const text = apply(detailOf, event, []);
    if (typeof text !== 'string') return;
    const at = apply(indexOf, text, ['\n']);
    const id = apply(slice, text, [0, at]);
    const settle = pending[id];
    if (at < 0 || !settle) return;
    delete pending[id];
    settle(apply(slice, text, [at + 1]));
  }, true]);

  async function invoke(cmd, args = {}) {
    const call = create(null);
    field(call, 'cmd', cmd);
    if (args instanceof NativeArrayBuffer) {
      field(call, 'bytes', toBase64(new Bytes(args)));
    } else if (isView(args)) {
      field(call, 'bytes', toBase64(new Bytes(args.buffer, args.byteOffset, args.byteLength)));
    } else {
      field(call, 'args', args);
    }
    let body;
    try {
      body = stringify(call);
    } catch {
      throw 'invalid IPC message: the arguments of ' + cmd + ' cannot be sent as JSON';
    }
    if (body.length > LIMIT) throw TOO_LARGE;
    const id = '' + (++last);
    const init = create(null);
    field(init, 'detail', id + '\n' + body);
    field(init, 'cancelable', true);
    const answer = await new NativePromise((resolve, reject) => {
      pending[id] = resolve;
      if (apply(dispatch, target, [new BridgeEvent(CALL, init)])) {
        delete pending[id];
        reject('the host bridge is not available');
      }
    });
    const reply = parse(answer);
    if (apply(hasOwn, reply, ['err'])) throw reply.err;
    return reply.ok;
  }
  defineProperty(window, '__VORNELL__', {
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

// The host's side in the page, in a script world of its own: only this script sees the message
// channel and the key. The page's text is parsed here and the message rebuilt without a
// prototype, so the key never passes through anything that the page can reach.
constexpr std::string_view kBridgeScript = R"JS((() => {
  'use strict';
  const key = '__VORNELL_IPC_KEY__';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.vornell;
  if (!channel) return;
  const CALL = 'vornell-bridge:call';
  const REPLY = 'vornell-bridge:reply';
  const LIMIT = __VORNELL_IPC_LIMIT__;
  const TOO_LARGE = '__VORNELL_IPC_TOO_LARGE__';
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const failure = (text) => stringify({ err: text });
  const field = (object, name, value) => {
    if (value !== undefined) Object.defineProperty(object, name, { value, enumerable: true });
  };

  window.addEventListener(CALL, (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    const at = text.indexOf('\n');
    if (at < 1) return;
    event.preventDefault();
    const id = text.slice(0, at);
    const reply = (answer) => {
      window.dispatchEvent(new CustomEvent(REPLY, { detail: id + '\n' + answer }));
    };
    if (text.length - at - 1 > LIMIT) {
      reply(failure(TOO_LARGE));
      return;
    }
    // Parsing and writing both fail on values nested too deep for the stack: either way the
    // call is answered.
    let body;
    try {
      const call = parse(text.slice(at + 1));
      const message = Object.create(null);
      field(message, 'key', key);
      field(message, 'cmd', call.cmd);
      field(message, 'args', call.args);
      field(message, 'bytes', call.bytes);
      body = stringify(message);
    } catch {
      reply(failure('invalid IPC message'));
      return;
    }
    let sent;
    try {
      sent = post(body);
    } catch (error) {
      reply(failure(String(error)));
      return;
    }
    sent.then(
      (answer) => reply(typeof answer === 'string' ? answer : failure('invalid IPC reply')),
      (error) => reply(failure(String(error))));
  }, true);

  // The host's scripts for the page: each runs in the page's own world as a script element,
  // when the host answers, so no user gesture comes with it.
  const scripts = handlers.vornellScripts;
  if (!scripts) return;
  const ask = scripts.postMessage.bind(scripts);
  const runInPage = (source) => {
    const element = document.createElement('script');
    element.textContent = source;
    (document.head || document.documentElement).appendChild(element);
    element.remove();
  };
  const next = () => ask('next').then((source) => {
    if (typeof source === 'string') {
      try {
        runInPage(source);
      } catch {
        // the script's own failure is not reported back
      }
    }
    next();
  }, () => {});
  // The page's own scripts run first, so that what the host says finds their listeners in place,
  // also when it was said while the page was still loading.
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', next, { once: true });
  } else {
    next();
  }
})();
)JS";

std::string replaced(std::string_view script, std::string_view placeholder, std::string_view value) {
  std::string out(script);
  for (size_t at = out.find(placeholder); at != std::string::npos;
       at = out.find(placeholder, at + value.size()))
    out.replace(at, placeholder.size(), value);
  return out;
}

std::string with_limit(std::string_view script) {
  return replaced(replaced(script, kLimitPlaceholder, std::to_string(kMaxIpcMessage)),
                  kTooLargePlaceholder, message_too_large_text());
}

}  // namespace

std::string_view global_api_script() {
  static const std::string script = with_limit(kGlobalApiScript);
  return script;
}
std::string_view global_shortcut_script() { return kGlobalShortcutScript; }
std::string_view bridge_script() {
  static const std::string script = with_limit(kBridgeScript);
  return script;
}

std::string place_ipc_key(std::string_view script, std::string_view ipc_key) {
  return replaced(script, kKeyPlaceholder, ipc_key);
}

}  // namespace host
