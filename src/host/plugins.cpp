/*
 * Routes the host's built-in plugin commands. A command name carrying the plugin prefix is split
 * at its first '|' into a plugin and a command. Global-shortcut calls go to shortcut parsing and
 * registration, event calls to the listener list, and window calls to a fixed table of operations
 * on the calling page's window. Each operation answers through `answer`, which rejects with the
 * result's error or resolves with the JSON its converter builds from the value.
 */
#include "plugins.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <limits>
#include <map>
#include <utility>

#include "acl.h"
#include "ipc_json.h"
#include "window.h"

namespace host {
namespace {

Json position_json(PhysicalPosition p) { return Json{{"x", p.x}, {"y", p.y}}; }
Json size_json(PhysicalSize s) { return Json{{"width", s.width}, {"height", s.height}}; }

Json monitor_json(const Monitor& m) {
  return Json{{"name", m.name},
              {"position", position_json(m.position)},
              {"size", size_json(m.size)},
              {"scaleFactor", m.scale_factor},
              {"workArea",
               {{"position", position_json(m.work_area_position)},
                {"size", size_json(m.work_area_size)}}}};
}

Json optional_monitor_json(const std::optional<Monitor>& m) { return m ? monitor_json(*m) : Json(); }

template <class T, class F>
void answer(Invocation& call, const Result<T>& result, F&& to_json) {
  // A failed result rejects the call and the converter never runs, so converters only ever see a
  // value.
  if (!result) return call.reject(result.error());
  resolve_json(call, to_json(*result));
}


// The converter for results that are already plain JSON values, such as the bool and double
// answers of the table below.
const auto same = [](const auto& v) { return Json(v); };

// {"position": {"x": integer, "y": integer}}, each coordinate within 32 bits.
Result<PhysicalPosition> position_arg(const Invocation& call) {
  const std::string& command = call.command();
  auto reason = [&](const std::string& why) {
    return fail(invalid_args_text("position", command, why));
  };
  // A bytes payload has no keys at all, so it is refused before any lookup.
  if (!std::holds_alternative<Json>(payload_of(call)))
    return reason("command " + command + " expected a value for key position but the IPC call "
                  "used a bytes payload");
  const Json& args = std::get<Json>(payload_of(call));
  // `find` is only called on an object; for any other JSON the end iterator makes the check below
  // report the key as missing.
  auto it = args.is_object() ? args.find("position") : args.end();
  if (!args.is_object() || it == args.end())
    return reason("command " + command + " missing required key position");
  PhysicalPosition p;
  // x is checked before y, and the first field that is missing, not an integer or out of range
  // ends the parse with its own reason.
  for (auto [name, field] : {std::pair{"x", &p.x}, std::pair{"y", &p.y}}) {
    auto v = it->is_object() ? it->find(name) : it->end();
    if (!it->is_object() || v == it->end() || !v->is_number_integer())
      return reason(std::string("expected a record with integer fields x and y"));
    // Unsigned JSON integers cannot be negative, so only the upper bound is checked for them. For
    // example, 3000000000 exceeds 2147483647 and is refused, while -5 passes both signed bounds.
    // Only a value that fits reaches the narrowing cast.
    const bool fits = v->is_number_unsigned()
                          ? v->get<uint64_t>() <= uint64_t{std::numeric_limits<int32_t>::max()}
                          : v->get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
                                v->get<int64_t>() <= std::numeric_limits<int32_t>::max();
    if (!fits) return reason(std::string("coordinate ") + name + " is out of range");
    *field = static_cast<int32_t>(v->get<int64_t>());
  }
  return p;
}

using Operation = std::function<void(Window&, Invocation&)>;

// Built once, on the first call. The transparent `std::less<>` lets `handle_builtin` look commands
// up by `string_view` without building a `std::string`.
const std::map<std::string, Operation, std::less<>>& window_operations() {
  static const std::map<std::string, Operation, std::less<>> table = {
      {"is_visible", [](auto& w, auto& call) { answer(call, w.is_visible(), same); }},
      {"is_focused", [](auto& w, auto& call) { answer(call, w.is_focused(), same); }},
      {"inner_position",
       [](auto& w, auto& call) { answer(call, w.inner_position(), position_json); }},
      {"outer_position",
       [](auto& w, auto& call) { answer(call, w.outer_position(), position_json); }},
      {"inner_size", [](auto& w, auto& call) { answer(call, w.inner_size(), size_json); }},
      {"outer_size", [](auto& w, auto& call) { answer(call, w.outer_size(), size_json); }},
      {"scale_factor", [](auto& w, auto& call) { answer(call, w.scale_factor(), same); }},
      {"current_monitor",
       [](auto& w, auto& call) {
         answer(call, w.current_monitor(), optional_monitor_json);
       }},
      {"primary_monitor",
       [](auto& w, auto& call) { answer(call, w.primary_monitor(), optional_monitor_json); }},
      {"available_monitors",
       [](auto& w, auto& call) {
         answer(call, w.available_monitors(), [](const std::vector<Monitor>& all) {
           Json list = Json::array();
           for (const Monitor& m : all) list.push_back(monitor_json(m));
           return list;
         });
       }},
      {"cursor_position",
       [](auto& w, auto& call) {
         answer(call, w.cursor_position(),
                [](CursorPosition c) { return Json{{"x", c.x}, {"y", c.y}}; });
       }},
      {"show", [](auto& w, auto& call) { answer(call, w.show()); }},
      {"hide", [](auto& w, auto& call) { answer(call, w.hide()); }},
      {"set_focus", [](auto& w, auto& call) { answer(call, w.set_focus()); }},
      {"set_position",
       [](auto& w, auto& call) {
         // Arguments are validated first, so a bad position rejects the call without touching the
         // window.
         auto position = position_arg(call);
         if (!position) return call.reject(position.error());
         answer(call, w.set_position(*position));
       }},
  };
  return table;
}

// Returns false only for a command other than register and unregister. True means the call has
// been answered, either resolved or rejected.
bool shortcut_call(ShortcutService& shortcuts, std::string_view command, Invocation& call) {
  const bool registering = command == "register";
  if (!registering && command != "unregister") return false;
  auto text = call.string_arg("shortcut");
  if (!text) {
    call.reject(text.error());
    return true;
  }
  auto shortcut = parse_shortcut(*text);
  if (!shortcut) {
    call.reject(shortcut.error());
    return true;
  }
  answer(call, registering ? shortcuts.register_shortcut(*shortcut)
                           : shortcuts.unregister_shortcut(*shortcut));
  return true;
}

// listen {event, handler} gives the listener's id; unlisten {event, eventId} gives null.
bool event_call(EventListeners& events, std::string_view command, Invocation& call) {
  if (command != "listen" && command != "unlisten") return false;
  auto event = call.string_arg("event");
  if (!event) {
    call.reject(event.error());
    return true;
  }
  // The number's key depends on the command: listen reads "handler", unlisten reads "eventId".
  auto number = call.u64_arg(command == "listen" ? "handler" : "eventId");
  if (!number) {
    call.reject(number.error());
    return true;
  }
  if (command == "listen") {
    resolve_json(call, events.listen(std::move(*event), *number));
  } else {
    // Resolves with null even when no listener matched the event and id.
    events.unlisten(*event, *number);
    call.resolve(nullptr);
  }
  return true;
}

// The cast through unsigned char keeps `std::tolower` defined for bytes above 127.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

Result<Shortcut> parse_shortcut(std::string_view text) {
  // On this desktop "Command" is the Super key, and "CommandOrControl" means Control.
  static const std::pair<std::string_view, uint32_t> kModifiers[] = {
      {"control", modifiers::kControl},          {"ctrl", modifiers::kControl},
      {"commandorcontrol", modifiers::kControl}, {"cmdorctrl", modifiers::kControl},
      {"commandorctrl", modifiers::kControl},    {"cmdorcontrol", modifiers::kControl},
      {"shift", modifiers::kShift},              {"super", modifiers::kSuper},
      {"command", modifiers::kSuper},            {"cmd", modifiers::kSuper},
      {"meta", modifiers::kSuper},               {"alt", modifiers::kAlt},
      {"option", modifiers::kAlt},
  };
  static const std::pair<std::string_view, uint32_t> kKeys[] = {{"space", keys::kSpace}};

  const std::string invalid = "invalid shortcut `" + std::string(text) + "`: ";
  uint32_t mods = 0;
  std::optional<uint32_t> key;
  size_t start = 0;
  // `<=` lets a trailing '+' yield one last empty part. For example, "Ctrl+" gives "ctrl" and then
  // "", which is refused. Empty text is refused the same way. Tracing "Shift+Space": the '+' at 5
  // gives "shift" and start 6; no further '+' clamps to size 11, giving "space" and start 12,
  // which ends the loop.
  while (start <= text.size()) {
    const size_t plus = std::min(text.find('+', start), text.size());
    const std::string part = lower(text.substr(start, plus - start));
    start = plus + 1;
    if (part.empty()) return fail(invalid + "an empty part");
    // Any part that follows the key is an error, though an empty part is reported first, so
    // "Space+" fails as an empty part.
    if (key) return fail(invalid + "the key must come last");
    auto mod = std::find_if(std::begin(kModifiers), std::end(kModifiers),
                            [&](const auto& m) { return m.first == part; });
    if (mod != std::end(kModifiers)) {
      // Modifiers are OR-ed in, so a repeated or aliased modifier ("ctrl+control") changes
      // nothing.
      mods |= mod->second;
      continue;
    }
    auto k = std::find_if(std::begin(kKeys), std::end(kKeys),
                          [&](const auto& entry) { return entry.first == part; });
    // "space" is the only key this table knows; every other non-modifier part is refused here.
    if (k == std::end(kKeys)) return fail(invalid + "unknown key `" + part + "`");
    key = k->second;
  }
  if (!key) return fail(invalid + "no key");
  return make_shortcut(mods, *key);
}

uint64_t EventListeners::listen(std::string event, uint64_t handler) {
  // The id is pre-incremented, so the returned id is the one stored. The same event and handler
  // may be added again and then get a new id.
  listeners_.push_back(Listener{std::move(event), ++last_id_, handler});
  return last_id_;
}

void EventListeners::unlisten(std::string_view event, uint64_t id) {
  // A listener goes only when both its id and its event match.
  std::erase_if(listeners_, [&](const Listener& l) { return l.id == id && l.event == event; });
}

bool handle_builtin(ShortcutService& shortcuts, EventListeners& events, Invocation& call) {
  std::string_view key = call.command();
  // False means "not a built-in", leaving the call to whatever handles other commands.
  if (!key.starts_with(kPluginPrefix)) return false;
  key.remove_prefix(kPluginPrefix.size());
  const size_t bar = key.find('|');
  if (bar == std::string_view::npos) return false;
  const std::string_view plugin = key.substr(0, bar), command = key.substr(bar + 1);

  if (plugin == "global-shortcut") return shortcut_call(shortcuts, command, call);
  if (plugin == "event") return event_call(events, command, call);
  // An unknown plugin or window command falls through as not built-in. The window itself is only
  // required once the command is known.
  if (plugin != "window") return false;
  const auto& table = window_operations();
  auto op = table.find(command);
  if (op == table.end()) return false;
  if (!call.window()) {
    call.reject("the calling page has no window");
    return true;
  }
  op->second(*call.window(), call);
  return true;
}

}  // namespace host
