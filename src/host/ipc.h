// The page-to-host bridge: one call of the page's `invoke(command, args)` becomes an Invocation
// that the program's invoke handler takes or declines; the answer goes back as a value or as a
// plain string that the page's promise rejects with. The program's side needs no JSON: its
// commands read text and unsigned arguments and answer with null, booleans and texts. The
// bridge's JSON view of a call, for the host's own operations, is in ipc_json.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "acl.h"
#include "result.h"

namespace host {

class Window;

// What a command of the program answers with.
using Value = std::variant<std::nullptr_t, bool, std::string>;
// An answer to the page: a value on success, the failure's text otherwise.
using Answer = std::expected<Value, std::string>;
// Settles a call whose answer comes after its handler has returned; main thread, once.
using Responder = std::function<void(Answer)>;

// The call's command, arguments and answer as the bridge keeps them (ipc_json.h).
struct CallState;

// One call from a page, on the main thread; a call settles once, with the first answer given.
class Invocation {
 public:
  // Made by the bridge (`make_invocation`, ipc_json.h).
  explicit Invocation(std::shared_ptr<CallState> state) : state_(std::move(state)) {}

  const std::string& command() const;
  Window* window() const;  // the window of the page that sent the call

  // Argument reader: the value under `key` converted to the argument's type, or the host's
  // "invalid args `{key}` for command `{command}`: {reason}" text.
  Result<std::string> string_arg(std::string_view key) const;
  Result<uint64_t> u64_arg(std::string_view key) const;

  void resolve(Value value);
  void reject(std::string text);
  // Keeps the call open past the handler's return, for work that answers later (the handler
  // has then taken the call): the responder settles it. An answer given while the handler still
  // runs is the call's answer as with `resolve`.
  Responder defer();
  bool answered() const;
  bool deferred() const;

  // The bridge's side of the call (ipc_json.h).
  CallState& state() const { return *state_; }

 private:
  std::shared_ptr<CallState> state_;
};

// Answers a call with an outcome without a value: null when it succeeded, its failure's text
// otherwise.
void answer(Invocation& call, const Outcome& outcome);

// Called on the main thread for every call that is not one of the host's own operations; returns
// whether it took the call. A call it takes must be answered before it returns, or deferred.
using InvokeHandler = std::function<bool(Invocation&)>;

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason);
std::string command_not_found_text(std::string_view command);
std::string not_allowed_text(std::string_view command);

// The largest message the bridge takes, in bytes; a larger one is refused before it is copied.
inline constexpr size_t kMaxIpcMessage = size_t{16} << 20;
std::string message_too_large_text();

// Where the calls of a page go: the built-in operations ("plugin:…" keys) to `builtin`, every
// other command to `app`; either returns false for a command that it does not know.
struct IpcRoutes {
  const PermissionGrant& grant;
  InvokeHandler builtin;
  InvokeHandler app;
};

// One message from the bridge: {"key": per-run key, "cmd": name, and either "args": record or
// "bytes": base64}. Returns the reply text for the script: {"ok": value} or {"err": text}. The
// call is checked against the grant (as sent from `site`) before anything runs. A call that its
// handler deferred returns an empty text, and its reply goes to `reply_later` once it comes.
using ReplyLater = std::function<void(std::string reply)>;
std::string handle_ipc_message(std::string_view message, std::string_view ipc_key,
                               const CallSite& site, Window* window, const IpcRoutes& routes,
                               ReplyLater reply_later = {});
// The reply for a call that failed inside the host itself.
std::string ipc_failure_reply(std::string_view text);

// The host's global API script, run in the page's own script world: it defines the page's
// global IPC object `window.__VORNELL__` with `invoke`. It holds no key: each call travels as a
// DOM event to the bridge script, which alone can reach the host.
std::string_view global_api_script();
// The global-shortcut plugin's script: adds its shortcut functions to the IPC object.
std::string_view global_shortcut_script();

// The bridge script, run in a script world of its own (`kBridgeWorld`) and only in the top frame
// of the application's own pages: the page's scripts cannot see it, its message channel or the
// per-run key, which the host puts into it (`place_ipc_key`) when it injects it.
inline constexpr std::string_view kBridgeWorld = "vornell-bridge";
inline constexpr std::string_view kMessageChannel = "vornell";
// The channel on which the bridge asks for the host's next script for the page (`window_eval`),
// one at a time. The script runs when the answer arrives, outside any user gesture: evaluating
// it straight from the host would run it as if the user had clicked.
inline constexpr std::string_view kScriptChannel = "vornellScripts";
std::string_view bridge_script();
std::string place_ipc_key(std::string_view script, std::string_view ipc_key);

}  // namespace host
