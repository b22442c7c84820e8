#include "commands.h"

#include <optional>
#include <string_view>

#include "api_key.h"
#include "insertion.h"

namespace vornell {
namespace {

void hide_widget(host::Invocation& call) {
  if (host::Window* window = call.window()) (void)window->hide();
  call.resolve(nullptr);
}

// The page gives back what the web engine keeps of its takes by being loaded afresh in a new
// web process; only while the widget is hidden, so the user never sees it blank, and only a page
// that is there: a request that its web process sent before it ended must not end the page
// that replaces it. Answers whether the page is being renewed.
void renew_page(host::Invocation& call) {
  host::Window* window = call.window();
  auto visible = window ? window->is_visible() : host::Result<bool>(true);
  if (!visible || *visible) return call.resolve(false);
  if (auto loaded = window->page_loaded(); !loaded || !*loaded) return call.resolve(false);
  call.resolve(true);
  (void)window->renew_page();
}

// The insertion commands read every argument before their body runs, so a bad one touches
// nothing; then the body's outcome is the answer.
using host::answer;

void insert_text_command(host::Runtime& app, host::Invocation& call) {
  auto text = call.string_arg("text");
  if (!text) return call.reject(text.error());
  answer(call, insert_text(app, call.window(), *text));
}

void type_text_command(host::Runtime& app, host::Invocation& call) {
  auto text = call.string_arg("text");
  if (!text) return call.reject(text.error());
  auto typed = type_text(app, call.window(), *text);
  if (!typed) return call.reject(typed.error());
  call.resolve(*typed);
}

void replace_with_command(host::Runtime& app, host::Invocation& call) {
  auto erase = call.u64_arg("erase");
  if (!erase) return call.reject(erase.error());
  auto text = call.string_arg("text");
  if (!text) return call.reject(text.error());
  answer(call, replace_with(app, call.window(), *erase, *text));
}

// --- API key ---------------------------------------------------------------------------------

// The store answers later (a write may wait for the user to unlock it): the page's call stays
// open meanwhile, and the main thread goes on with other work.
void get_api_key_command(host::Runtime& app, host::Invocation& call) {
  get_api_key(app.credential_store(), [respond = call.defer()](host::Result<std::string> key) {
    respond(key ? host::Answer(std::move(*key)) : std::unexpected(std::move(key.error())));
  });
}

void set_api_key_command(host::Runtime& app, host::Invocation& call) {
  auto key = call.string_arg("key");
  if (!key) return call.reject(std::move(key.error()));
  set_api_key(app.credential_store(), *key, [respond = call.defer()](host::Outcome status) {
    respond(status ? host::Answer(nullptr) : std::unexpected(std::move(status.error())));
  });
}

}  // namespace

bool handle_invoke(const host::AppHandle& app_handle, host::Invocation& call) {
  const std::string& name = call.command();
  if (name == "hide_widget") {
    hide_widget(call);
  } else if (name == "renew_page") {
    renew_page(call);
  } else if (name == "insert_text") {
    insert_text_command(*app_handle, call);
  } else if (name == "type_text") {
    type_text_command(*app_handle, call);
  } else if (name == "replace_with") {
    replace_with_command(*app_handle, call);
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
