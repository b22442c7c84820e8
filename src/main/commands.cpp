#include "commands.h"

#include <optional>
#include <string_view>

#include "api_key.h"

namespace vornell {
namespace {

void hide_widget(host::Runtime& app, host::Invocation& call) {
  if (host::Window* window = call.window()) (void)app.window_hide(*window);
  call.resolve(nullptr);
}

// Commands whose bodies are not in this build yet: their arguments are read as for the real
// command, and then the call fails openly instead of pretending to have done anything.
void unavailable(host::Invocation& call, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::optional<std::string> error;
    if (key == "erase") {
      if (auto v = call.u64_arg(key); !v) error = v.error();
    } else if (auto v = call.string_arg(key); !v) {
      error = v.error();
    }
    if (error) return call.reject(*error);
  }
  call.reject("command " + call.command() + " is not available in this build");
}

// --- API key ---------------------------------------------------------------------------------

void get_api_key_command(host::Runtime& app, host::Invocation& call) {
  auto key = get_api_key(app.credential_store());
  if (!key) return call.reject(std::move(key.error()));
  call.resolve(std::move(*key));
}

void set_api_key_command(host::Runtime& app, host::Invocation& call) {
  auto key = call.string_arg("key");
  if (!key) return call.reject(std::move(key.error()));
  if (auto kept = set_api_key(app.credential_store(), *key); !kept)
    return call.reject(std::move(kept.error()));
  call.resolve(nullptr);
}

}  // namespace

bool handle_invoke(const host::AppHandle& app_handle, host::Invocation& call) {
  const std::string& name = call.command();
  if (name == "hide_widget") {
    hide_widget(*app_handle, call);
  } else if (name == "insert_text") {
    unavailable(call, {"text"});
  } else if (name == "type_text") {
    unavailable(call, {"text"});
  } else if (name == "replace_with") {
    unavailable(call, {"erase", "text"});
  } else if (name == "get_api_key") {
    get_api_key_command(*app_handle, call);
  } else if (name == "set_api_key") {
    set_api_key_command(*app_handle, call);
  } else {
    return false;
  }
  return true;
}

}  // namespace vornell
