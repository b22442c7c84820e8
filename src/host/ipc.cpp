/*
 * Turns one bridge message into a reply text: the size is capped, lone surrogate escapes are
 * mended, the JSON is parsed, the key and command are checked and the grant is consulted, and only
 * then is the payload taken and the call routed by its prefix. An Invocation and every responder
 * it hands out share one CallState, so a deferred answer can arrive after handle_ipc_message has
 * returned. settle is where answers are stored: the first wins, and an installed late callback
 * receives it once.
 */
#include "ipc.h"

#include <glib.h>

#include <optional>

#include "ipc_json.h"

namespace host {
namespace {

// Names a value's type, with the content of scalars, for the argument errors of string_arg and
// u64_arg; strings are dumped with invalid UTF-8 replaced.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string: return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// Compares the whole key whatever the first difference, so the time taken says nothing of it.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // ORs the XOR of every byte pair, so diff stays zero only when all bytes agree.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<uint32_t> utf16_escape_at(std::string_view json, size_t at) {
  if (at + 6 > json.size() || json[at] != '\\' || json[at + 1] != 'u') return std::nullopt;
  uint32_t unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int digit = g_ascii_xdigit_value(json[i]);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<uint32_t>(digit);
  }
  return unit;
}

bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The page's JSON writes a lone UTF-16 surrogate as its escape, which no UTF-8 text can hold:
// each becomes U+FFFD, as the web's own text encoders do, and the rest of the text arrives.
// Nothing when the text has none.
std::optional<std::string> replace_lone_surrogates(std::string_view json) {
  std::string out;
  size_t copied = 0;
  for (size_t at = json.find('\\'); at != std::string_view::npos; at = json.find('\\', at)) {
    const std::optional<uint32_t> unit = utf16_escape_at(json, at);
    // Skipping two characters means an escaped backslash followed by the letters ud800 never has
    // those letters read as an escape.
    if (!unit) {
      at += 2;  // any other escape, an escaped backslash included
      continue;
    }
    if (is_high_surrogate(*unit)) {
      const std::optional<uint32_t> next = utf16_escape_at(json, at + 6);
      if (next && is_low_surrogate(*next)) {
        // A well-formed high-low pair stays, both escapes skipped.
        at += 12;
        continue;
      }
    } else if (!is_low_surrogate(*unit)) {
      at += 6;
      continue;
    }
    out.append(json.substr(copied, at - copied));
    out += "\\ufffd";
    at += 6;
    copied = at;
  }
  // Each replacement leaves copied at 6 or more, so zero means nothing changed.
  if (copied == 0) return std::nullopt;
  out.append(json.substr(copied));
  return out;
}

std::string reply_ok(const Json& value) {
  // Compact JSON; the replace handler turns invalid UTF-8 into U+FFFD instead of throwing.
  return Json{{"ok", value}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string reply_err(std::string_view text) {
  return Json{{"err", std::string(text)}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A call settles once: the first answer stands, and goes on to the bridge when it came late.
void settle(CallState& state, JsonAnswer answer) {
  // Later answers are dropped, whoever gives them.
  if (state.answer) return;
  state.answer = std::move(answer);
  if (state.late) {
    // The callback is taken out and cleared before it runs, so it fires at most once.
    auto deliver = std::move(state.late);
    state.late = nullptr;
    deliver(*state.answer);
  }
}

JsonAnswer json_answer(Answer answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  return to_json(*answer);
}

Result<const Json*> value_of(const CallState& call, std::string_view key) {
  const std::string& command = call.command;
  if (std::holds_alternative<BytesPayload>(call.payload))
    return fail(invalid_args_text(key, command,
                                  "command " + command + " expected a value for key " +
                                      std::string(key) + " but the IPC call used a bytes payload"));
  const Json& args = std::get<Json>(call.payload);
  // Arguments that are not an object, such as an array, count as missing the key.
  if (args.is_object()) {
    if (auto it = args.find(key); it != args.end()) return &*it;
  }
  return fail(invalid_args_text(
      key, command, "command " + command + " missing required key " + std::string(key)));
}

}  // namespace

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

std::string command_not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

Json to_json(const Value& value) {
  return std::visit([](const auto& v) { return Json(v); }, value);
}

Invocation make_invocation(std::string command, Payload payload, Window* window) {
  return Invocation(std::make_shared<CallState>(
      CallState{std::move(command), std::move(payload), window, std::nullopt, false, nullptr}));
}

void resolve_json(Invocation& call, Json value) { settle(call.state(), std::move(value)); }

const std::string& Invocation::command() const { return state_->command; }
Window* Invocation::window() const { return state_->window; }
bool Invocation::answered() const { return state_->answer.has_value(); }
bool Invocation::deferred() const { return state_->deferred; }

void Invocation::resolve(Value value) { settle(*state_, to_json(value)); }
void Invocation::reject(std::string text) { settle(*state_, std::unexpected(std::move(text))); }

Responder Invocation::defer() {
  state_->deferred = true;
  // The responder holds the shared state, so it can settle the call after the Invocation and
  // handle_ipc_message are gone.
  return [state = state_](Answer answer) { settle(*state, json_answer(std::move(answer))); };
}

Result<std::string> Invocation::string_arg(std::string_view key) const {
  auto value = value_of(*state_, key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string())
    return fail(invalid_args_text(key, command(),
                                  "invalid type: " + describe(**value) + ", expected a string"));
  return (*value)->get<std::string>();
}

Result<uint64_t> Invocation::u64_arg(std::string_view key) const {
  auto value = value_of(*state_, key);
  if (!value) return std::unexpected(value.error());
  const Json& v = **value;
  // A non-negative signed integer is accepted too; -1 gives "invalid value: integer `-1`, expected
  // u64", while a float or a string gives "invalid type".
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  if (v.is_number_integer())
    return fail(invalid_args_text(key, command(), "invalid value: " + describe(v) + ", expected u64"));
  return fail(invalid_args_text(key, command(), "invalid type: " + describe(v) + ", expected u64"));
}

void answer(Invocation& call, const Outcome& outcome) {
  if (outcome) {
    // Success carries no value, so the page receives null.
    call.resolve(nullptr);
  } else {
    call.reject(outcome.error());
  }
}

std::string message_too_large_text() {
  // Shifting the byte limit right by 20 gives whole MiB: 16 for 16 << 20.
  return "invalid IPC message: larger than " + std::to_string(kMaxIpcMessage >> 20) + " MiB";
}

std::string ipc_failure_reply(std::string_view text) { return reply_err(text); }

std::string handle_ipc_message(std::string_view message, std::string_view ipc_key,
                               const CallSite& site, Window* window, const IpcRoutes& routes,
                               ReplyLater reply_later) {
  // The size is checked before the text is copied or parsed.
  if (message.size() > kMaxIpcMessage) return reply_err(message_too_large_text());
  const std::optional<std::string> mended = replace_lone_surrogates(message);
  // Without exceptions a failed parse yields a discarded value, which is not an object and so ends
  // in "invalid IPC message".
  Json msg = Json::parse(mended ? std::string_view(*mended) : message, nullptr,
                         /*allow_exceptions=*/false);
  if (!msg.is_object()) return reply_err("invalid IPC message");
  auto key = msg.find("key");
  // The key must be present, be a string and equal this run's key.
  if (key == msg.end() || !key->is_string() || !same_key(key->get_ref<const std::string&>(), ipc_key))
    return reply_err("IPC call rejected: missing or invalid IPC key");
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) return reply_err("invalid IPC message: no command");
  const std::string command = cmd->get<std::string>();

  // Nothing of the call runs, its arguments are not even read, unless the grant lets it through.
  if (Outcome allowed = check_call(routes.grant, command, site); !allowed)
    return reply_err(allowed.error());

  Payload payload = Json::object();
  if (auto bytes = msg.find("bytes"); bytes != msg.end()) {
    if (!bytes->is_string()) return reply_err("invalid IPC message: bytes payload is not base64");
    gsize len = 0;
    // g_autofree releases GLib's buffer at scope exit, after its bytes are copied into raw.
    g_autofree guchar* data = g_base64_decode(bytes->get_ref<const std::string&>().c_str(), &len);
    BytesPayload raw;
    raw.bytes.assign(data, data + len);
    payload = std::move(raw);
  } else if (auto args = msg.find("args"); args != msg.end()) {
    payload = std::move(*args);  // a copy would recurse once per nesting level
  }

  Invocation invocation = make_invocation(command, std::move(payload), window);
  // Commands with the plugin prefix go to the built-in handler, all others to the program's.
  const InvokeHandler& handler = command.starts_with(kPluginPrefix) ? routes.builtin : routes.app;
  // A missing handler and one that declines both answer "not found".
  if (!handler || !handler(invocation)) return reply_err(command_not_found_text(command));
  auto reply_of = [](const JsonAnswer& answer) {
    return answer ? reply_ok(*answer) : reply_err(answer.error());
  };
  const auto& answer = answer_of(invocation);
  if (answer) return reply_of(*answer);
  // A handler that took the call but neither answered nor deferred gets this error, as does a
  // deferral without reply_later; a later answer is then only stored.
  if (!reply_later || !invocation.deferred()) return reply_err("command " + command + " gave no answer");
  // Installed only after the handler returned, so an answer given during the handler was already
  // caught above; the empty return tells the caller the reply comes later.
  invocation.state().late = [reply_of, reply_later = std::move(reply_later)](const JsonAnswer& late) {
    reply_later(reply_of(late));
  };
  return {};
}

}  // namespace host
