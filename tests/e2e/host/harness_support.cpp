/*
 * Shared support for the host harness. Each check prints one line under a mutex and counts its
 * failures. The page's files are read from the page directory, Brotli-compressed and served from
 * an in-memory store inside the application context. The driver thread's helpers run scripts in
 * the page through on_main, read window state over the driver's own X connection, fake keys with
 * XTest and take the shortcut records that the host's callback appends under Harness::mutex.
 */
#include "harness.h"

#include <X11/extensions/XTest.h>
#include <brotli/encode.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

#include "host/linux/testing.h"
#include "main/configuration.h"
#include "main/grant.h"

namespace harness {

namespace {
// Every check holds this lock, so lines written by the main thread and the driver thread do not
// interleave.
std::mutex out_mutex;
}  // namespace

std::atomic<int> failures{0};

void check(bool ok, std::string_view name, const std::string& detail) {
  std::lock_guard lock(out_mutex);
  if (!ok) ++failures;
  std::cout << (ok ? "ok - " : "not ok - ") << name;
  if (!ok && !detail.empty()) std::cout << ": " << detail;
  std::cout << std::endl;
}

[[noreturn]] void give_up(std::string_view why) {
  check(false, "harness", std::string(why));
  // std::_Exit ends the process at once, without destructors or atexit handlers, so a stuck loop
  // or a joinable driver thread cannot hold it up; std::endl has already flushed the line above.
  std::_Exit(1);
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string page_file(const std::string& file) {
  std::ifstream in(std::string(HOST_HARNESS_PAGE_DIR) + "/" + file, std::ios::binary);
  if (!in) give_up("cannot read page file " + file);
  std::stringstream plain;
  plain << in.rdbuf();
  return plain.str();
}

namespace {

std::vector<uint8_t> compress(const std::string& plain) {
  // The buffer is the encoder's worst-case bound plus slack. size goes in as the capacity and
  // comes back as the written length, which the resize below keeps.
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 64);
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             plain.size(), reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             out.data()))
    give_up("cannot compress the page");
  out.resize(size);
  return out;
}

std::shared_ptr<const host::EmbeddedStore> page_store() {
  // Each file is stored under its path with a leading slash, e.g. "/index.html". fuzz.js is not
  // among them, because check_fuzz reads it with page_file.
  static const char* const kFiles[] = {"index.html", "harness.js", "frame.html", "frame.js"};
  std::vector<std::string> keys;
  std::vector<std::vector<uint8_t>> stored;
  for (const char* file : kFiles) {
    keys.push_back(std::string("/") + file);
    stored.push_back(compress(page_file(file)));
  }
  std::vector<host::AssetEntry> table;
  for (size_t i = 0; i < keys.size(); ++i) table.push_back({keys[i], stored[i]});
  return std::make_shared<const host::EmbeddedStore>(host::EmbeddedFiles{table, {}, {}});
}

}  // namespace

host::AppContext harness_context(const std::string& mode) {
  host::AppContext context;
  context.config.identifier = "app.vornell.HostHarness";
  context.config.product_name = "Vornell";
  context.config.version = "0.1.0";
  context.config.windows.push_back(vornell::widget_window_config());
  // The same configuration twice gives two windows with one label, the case whose first ready step
  // must fail.
  if (mode == "duplicate-window") context.config.windows.push_back(vornell::widget_window_config());
  context.global_scripts.scripts = {host::global_api_script(), host::global_shortcut_script()};
  context.assets = page_store();
  auto grant = vornell::permission_grant();
  if (!grant) give_up("no grant: " + grant.error());
  context.permission_grant = std::move(*grant);
  return context;
}

// Runs an async function body in the page (or in the bridge's own script world); its result as
// JSON (discarded when it failed).
Json in_page(Harness& h, std::string body, std::string* error, bool in_bridge_world) {
  auto promise = std::make_shared<std::promise<std::string>>();
  auto future = promise->get_future();
  // The evaluation answers later through its callback, so on_main waits only for it to start; the
  // result has its own future, with twice the patience.
  on_main(h, [&h, promise, body, in_bridge_world] {
    host::linux_testing::evaluate_for_result(
        *h.app->find_window("widget"), body, [promise](std::string out) { promise->set_value(out); },
        in_bridge_world);
  });
  if (future.wait_for(kPatience * 2) != std::future_status::ready) give_up("the page did not answer");
  std::string out = future.get();
  // Parsing without exceptions: text that is not JSON gives a discarded value, and the raw text
  // goes to error when the caller asked for it.
  Json value = Json::parse(out, nullptr, false);
  if (value.is_discarded() && error) *error = out;
  return value;
}

XState x_state(Display* x, ::Window id) {
  XState s;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(x, id, &attributes)) return s;
  ::Window child;
  XTranslateCoordinates(x, id, DefaultRootWindow(x), 0, 0, &s.x, &s.y, &child);
  s.viewable = attributes.map_state == IsViewable;
  s.width = static_cast<unsigned>(attributes.width);
  s.height = static_cast<unsigned>(attributes.height);
  return s;
}

std::string describe(const XState& s) {
  std::ostringstream o;
  o << (s.viewable ? "viewable" : "unmapped") << " at (" << s.x << ", " << s.y << ") size "
    << s.width << "x" << s.height;
  return o.str();
}

void keys(Display* x, std::initializer_list<std::pair<KeySym, bool>> steps) {
  // XSync returns once the server has processed every fake event.
  for (auto [sym, down] : steps) XTestFakeKeyEvent(x, XKeysymToKeycode(x, sym), down, CurrentTime);
  XSync(x, False);
}

void chord(Display* x, KeySym modifier, KeySym key) {
  // Keys go down in order and come up in reverse; chord(x, XK_Control_L, XK_space) gives
  // Control+Shift+Space.
  keys(x, {{modifier, true}, {XK_Shift_L, true}, {key, true}, {key, false}, {XK_Shift_L, false},
           {modifier, false}});
}

// Waits for `count` shortcut events and takes them.
std::vector<ShortcutRecord> take_shortcuts(Harness& h, size_t count) {
  std::unique_lock lock(h.mutex);
  // On a timeout fewer records come back, and the caller's check fails with them in its detail.
  // The swap also takes any extra records and leaves the list empty for the next wait.
  h.changed.wait_for(lock, 10s, [&] { return h.shortcuts.size() >= count; });
  std::vector<ShortcutRecord> taken;
  taken.swap(h.shortcuts);
  return taken;
}

std::string describe(const std::vector<ShortcutRecord>& events) {
  std::ostringstream o;
  o << "[";
  for (const auto& e : events)
    o << " {id 0x" << std::hex << e.event.id << std::dec
      << (e.event.state == host::ShortcutState::Pressed ? " pressed" : " released")
      << (e.had_app ? "" : " without app") << "}";
  o << " ]";
  return o.str();
}

bool press_and_release_of(const std::vector<ShortcutRecord>& events, const host::Shortcut& s) {
  // Exactly two records, a press then a release, both of s with its id and both seen with the
  // harness's own handle.
  return events.size() == 2 && events[0].shortcut == s && events[1].shortcut == s &&
         events[0].event.id == s.id && events[1].event.id == s.id &&
         events[0].event.state == host::ShortcutState::Pressed &&
         events[1].event.state == host::ShortcutState::Released && events[0].had_app &&
         events[1].had_app;
}

}  // namespace harness
