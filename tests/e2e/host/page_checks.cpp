// The host harness's checks of the page: its report through the bridge, the page's side of the
// host, the permission grant, the bridge's isolation and fuzzing, links opened in the browser and
// the page's return after its web process was lost.
#include <X11/extensions/XTest.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "harness.h"
#include "host/linux/testing.h"

namespace harness {

// Waits for the results the page sends through the "report" command, which on_invoke hands over
// once. On a timeout, one failure stands for the whole report, since get on a future that is not
// ready would block.
void check_page_report(Harness& h) {
  auto report_future = h.report.get_future();
  if (report_future.wait_for(kPatience) != std::future_status::ready) {
    check(false, "the page reports through the bridge");
    return;
  }
  const Json r = report_future.get();
  const std::string origin = "vornell://localhost";
  // Each flag defaults to false, so a field the page left out counts as failed.
  check(r.value("apiAtDocumentStart", false), "the IPC object exists while the document is parsed");
  check(r.value("apiAtModuleTop", false), "the IPC object exists when the page's module runs");
  check(r.value("secure", false), "the page is a secure context", r.dump());
  check(r.value("origin", "") == origin, "the page's origin is the host's own", r.value("origin", ""));
  // Non-ASCII text, quotes, a backslash, a newline and an embedded NUL must survive the round
  // trip. The NUL is appended as its own string because a string literal would end there.
  const Json want_echo = {{"ok", "héllo ✓ \"quoted\" \\ line\nbreak " + std::string(1, '\0') + " end"}};
  check(r.value("echo", Json()) == want_echo, "a string argument arrives and returns whole",
        r.value("echo", Json()).dump());
  // The argument reader's exact wording for a call without its required key, compared whole, type
  // field included.
  const Json missing = {{"err", "invalid args `text` for command `echo`: command echo missing "
                                "required key text"},
                        {"type", "string"}};
  check(r.value("missing", Json()) == missing, "a missing argument rejects with the host's text",
        r.value("missing", Json()).dump());
  const Json unknown = {{"err", "Command nope not found"}, {"type", "string"}};
  check(r.value("unknown", Json()) == unknown, "an unknown command rejects as not found",
        r.value("unknown", Json()).dump());
  check(r.value("bytes", Json()) == unknown, "a bytes payload reaches the handler like any call",
        r.value("bytes", Json()).dump());
  const Json circular = {{"err", "invalid IPC message: the arguments of echo cannot be sent as JSON"},
                         {"type", "string"}};
  const Json thrown = {{"err", "the host failed while handling the call"}, {"type", "string"}};
  // on_invoke throws for "throw"; the host must turn the exception into this rejection and keep
  // serving the checks that follow.
  check(r.value("thrown", Json()) == thrown, "a handler that throws fails the call, not the process",
        r.value("thrown", Json()).dump());
  check(r.value("circular", Json()) == circular, "arguments that JSON cannot carry reject with a text",
        r.value("circular", Json()).dump());

  const Json index = r.value("index", Json());
  // csp must be null, as no policy may be reported. The page's fetchError joins the detail, so a
  // failed fetch shows its reason.
  check(index.value("status", 0) == 200 && index.value("type", "") == "text/html" &&
            index.value("csp", Json()).is_null() && index.value("acao", "") == origin,
        "the page is served without a policy and with the origin allowed",
        index.dump() + r.value("fetchError", ""));
  const Json script = r.value("script", Json());
  check(script.value("type", "") == "text/javascript" && script.value("csp", Json()).is_null() &&
            script.value("acao", "") == origin,
        "a module is served as JavaScript, without a policy", script.dump());

  const Json stored = r.value("storedBefore", Json());
  // With HARNESS_RUN=2 the run reuses the storage that run 1 wrote into, so the page finds the
  // value there; in any other run nothing may be stored yet.
  if (env("HARNESS_RUN") == "2") {
    check(stored == "persisted by run 1", "local storage persists across runs", stored.dump());
  } else {
    check(stored.is_null(), "local storage starts empty", stored.dump());
  }
}

void check_page_side(Harness& h) {
  std::string error;
  // The marker is reset through in_page first, so a value left from earlier cannot pass. The eval
  // then comes from the host's side on the main thread.
  Json v = in_page(h, "window.__evalMarker = 'unset'; return true;", &error);
  on_main(h, [&] {
    (void)h.app->find_window("widget")->eval("window.__evalMarker = 'evaluated'");
  });
  v = in_page(h, "return window.__evalMarker;", &error);
  check(v == "evaluated", "window_eval runs its script in the page", v.dump() + error);

  // Only the microphone is to be granted, as the media mode checks; a notification request must
  // come back denied.
  v = in_page(h, "return await Notification.requestPermission();", &error);
  check(v == "denied", "a permission other than the microphone is denied", v.dump() + error);

  // The view never leaves the application's own addresses, not even for a blank page.
  for (const char* address : {"http://127.0.0.1:9/elsewhere", "about:blank", "vornell://localhost",
                              "vornell://localhostx/index.html"})
    in_page(h, std::string("location.href = ") + Json(address).dump() + "; return null;");
  // A script's click on a link to a web address. check_browser_log's count of exactly one address
  // requires that neither this click nor the navigations above reached the browser.
  in_page(h, "const a = document.createElement('a'); a.href = 'https://example.invalid/'; "
             "document.body.append(a); a.click(); return null;");

  // The page's own script asked for new browsing contexts when it loaded, without a click (a
  // script run from here would count as the user's); check_browser_log sees that none opened.
  v = in_page(h, "return window.__scriptedOpens;", &error);
  // The five recorded results of the page's own requests for new browsing contexts; any other
  // value fails.
  check(v == Json::array({true, true, true, true, true}), "window.open makes no second view",
        v.dump() + error);
}

// A real click on the page that opens a web address hands it to the default browser.
void check_click_opens_browser(Harness& h, Display* x) {
  host::Runtime& app = *h.app;
  // The window is looked up on the main thread, and the reference is used afterwards only inside
  // on_main calls.
  host::Window& w = *on_main(h, [&] { return app.find_window("widget"); });
  std::string error;
  // A button covers the whole viewport above the page, so a click anywhere in the window reaches
  // its handler, which opens a web address in a new context.
  Json v = in_page(h, R"JS(
    const b = document.createElement('button');
    b.id = 'opener';
    b.style.cssText = 'position:fixed;left:0;top:0;width:100%;height:100%;z-index:9';
    b.onclick = () => { window.__opened = window.open('https://example.invalid/dashboard?from=harness', '_blank'); };
    document.body.append(b);
    return true;)JS", &error);
  on_main(h, [&] {
    (void)w.set_position({200, 200});
    (void)w.show();
  });
  const ::Window id = on_main(h, [&] { return ::Window(host::linux_testing::x11_window_id(w)); });
  XState s;
  // Waits until the server has the window mapped at (200, 200), so the pointer can be placed
  // inside it.
  eventually([&] {
    s = x_state(x, id);
    return s.viewable && s.x == 200 && s.y == 200;
  });
  // The pointer goes 40 pixels into the window, e.g. to (240, 240) for a window at (200, 200).
  // Button 1 is then pressed and released through XTest, a click that comes through the X server
  // as a user's does.
  XWarpPointer(x, None, DefaultRootWindow(x), 0, 0, 0, 0, s.x + 40, s.y + 40);
  XSync(x, False);
  XTestFakeButtonEvent(x, 1, True, CurrentTime);
  XTestFakeButtonEvent(x, 1, False, CurrentTime);
  XSync(x, False);
  const std::string log = env("HARNESS_BROWSER_LOG");
  // Without HARNESS_BROWSER_LOG there is no file to read, so this part of the check is skipped.
  if (log.empty()) return;
  std::string opened;
  eventually([&] {
    std::ifstream in(log);
    std::getline(in, opened);
    return !opened.empty();
  });
  check(opened == "https://example.invalid/dashboard?from=harness",
        "a click that opens a web address opens it in the default browser", "opened: " + opened);
  // Hiding the window and removing the button give the later checks the page without this button.
  on_main(h, [&] { (void)w.hide(); });
  in_page(h, "document.getElementById('opener').remove(); return null;");
}

// Run last, when every page action has long been handled: each address was opened once.
void check_browser_log() {
  // Exactly one line is allowed: the click's address from check_click_opens_browser. A line from
  // the scripted link, the navigations or the window.open requests in check_page_side would raise
  // the count.
  const std::string log = env("HARNESS_BROWSER_LOG");
  if (log.empty()) return;
  std::ifstream in(log);
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  check(lines == 1, "the browser was asked exactly once, for the click only",
        std::to_string(lines) + " addresses");
}

void check_fuzz(Harness& h) {
  // The echo count before the fuzz, so the check below sees the calls that the fuzz itself made.
  const int before = h.echo_calls;
  std::string error;
  // Straight at the message channel, which only the bridge's own script world can reach.
  static const std::string fuzz_source = page_file("fuzz.js");
  // The fuzz gets the per-run key, so it can send messages with the right key as well as without
  // it. It runs in the bridge's world because only that world reaches the channel.
  const Json result = in_page(
      h, fuzz_source + "\nreturn await fuzz(" + Json(h.key).dump() + ", 20240611);", &error,
      /*in_bridge_world=*/true);
  // failureCount must be 0, and more than 600 messages must have been sent, so a fuzz that stopped
  // early fails.
  check(result.is_object() && result.value("failureCount", -1) == 0 && result.value("sent", 0) > 600,
        "every fuzzed message gets one of the bridge's replies", result.dump() + error);
  // on_invoke counts echo texts that begin with "forbidden:"; any such call means a message
  // without the right key reached the handler.
  check(h.forbidden_calls == 0, "messages without the right key never reach the program",
        std::to_string(h.forbidden_calls) + " did");
  check(h.echo_calls > before, "fuzzed messages with the right key reach the program");
  // on_invoke counts each call whose window is not the widget window.
  check(h.foreign_window_calls == 0, "every call names the window of its page");

  // A call event straight from the page, past `invoke`, whose JSON is nested deeper than the
  // bridge world's stack: each is answered with a failure, none is left hanging.
  const Json deep = in_page(h, R"JS(
    const depth = 100000;
    const cases = {
      arrays: '['.repeat(depth) + ']'.repeat(depth),
      records: '{"a":'.repeat(depth) + '0' + '}'.repeat(depth),
    };
    const answers = {};
    for (const [name, nested] of Object.entries(cases)) {
      const id = 'deep-' + name;
      const answered = new Promise((resolve) => {
        window.addEventListener('vornell-bridge:reply', (event) => {
          if (event.detail.startsWith(id + '\n')) resolve(JSON.parse(event.detail.slice(id.length + 1)));
        });
      });
      const detail = id + '\n{"cmd":"echo","args":{"text":' + nested + '}}';
      window.dispatchEvent(new CustomEvent('vornell-bridge:call', { detail, cancelable: true }));
      answers[name] = await Promise.race([answered, new Promise((r) => setTimeout(() => r('no answer'), 5000))]);
    }
    return answers;
  )JS", &error);
  // Two answers, each an object with an err field; the five-second timer's "no answer" is a string
  // and fails the check.
  check(deep.is_object() && deep.size() == 2 &&
            std::all_of(deep.begin(), deep.end(),
                        [](const Json& a) { return a.is_object() && a.contains("err"); }),
        "a call nested too deep for the bridge is answered with a failure", deep.dump() + error);

  // The page's own marker and its address show that the fuzz neither replaced nor reloaded the
  // page.
  const Json alive = in_page(h, "return [await window.__VORNELL__.invoke('echo', { text: 'still here' }), "
                                "window.__marker, location.href];");
  check(alive == Json::array({"still here", "page alive", "vornell://localhost/index.html"}),
        "after all of it the page is the same page and the bridge still answers", alive.dump());
}

// The grant as a page meets it: allowed built-in operations reach their plugin, the others are
// refused with the exact text, and the page's shortcut functions work.
void check_grant(Harness& h, Display* x, int scale) {
  std::string error;
  // The calls run in order: the window is shown, queried while visible, moved to (144, 96) and
  // hidden, so the position stays for the X check below. The refused and malformed calls follow.
  const Json v = in_page(h, R"JS(
    const api = window.__VORNELL__;
    const outcome = async (cmd, args) => {
      try { return { ok: await api.invoke(cmd, args) }; } catch (e) { return { err: e }; }
    };
    const r = {};
    r.shown = await outcome('plugin:window|show');
    r.visible = await outcome('plugin:window|is_visible');
    r.focused = await outcome('plugin:window|is_focused');
    r.size = await outcome('plugin:window|outer_size');
    r.inner = await outcome('plugin:window|inner_size');
    r.monitor = await outcome('plugin:window|current_monitor');
    r.monitors = await outcome('plugin:window|available_monitors');
    r.moved = await outcome('plugin:window|set_position', { position: { x: 144, y: 96 } });
    r.badMove = await outcome('plugin:window|set_position', { position: { x: 'left', y: 0 } });
    r.hidden = await outcome('plugin:window|hide');
    r.visibleAfter = await outcome('plugin:window|is_visible');
    r.close = await outcome('plugin:window|close');
    r.setSize = await outcome('plugin:window|set_size', { size: { width: 1, height: 1 } });
    r.unregisterAll = await outcome('plugin:global-shortcut|unregister_all');
    r.upperCase = await outcome('plugin:window|Show');
    r.unimplemented = await outcome('plugin:app|version');
    r.register = await outcome('plugin:global-shortcut|register', { shortcut: 'Control+Shift+Space' });
    r.badShortcut = await outcome('plugin:global-shortcut|register', { shortcut: 'Control+Nope' });
    return r;)JS", &error);
  // Reads a result field, or null when the page's answer is not an object, so each check fails
  // with its detail instead of throwing.
  auto field = [&](const char* name) { return v.is_object() ? v.value(name, Json()) : Json(); };
  // For example, refused("plugin:window|close") gives {"err": "Command plugin:window|close not
  // allowed by ACL"}.
  auto refused = [](const std::string& key) { return Json{{"err", "Command " + key + " not allowed by ACL"}}; };
  const Json ok_null = {{"ok", nullptr}};
  // focused only has to be a boolean; whether a shown window gets focus is not checked.
  check(field("shown") == ok_null && field("visible") == Json{{"ok", true}} &&
            field("focused").value("ok", Json()).is_boolean() && field("hidden") == ok_null &&
            field("visibleAfter") == Json{{"ok", false}},
        "allowed window operations reach the window plugin", v.dump() + error);
  // Outer and inner size are both 320 by 206 times GDK_SCALE, e.g. 640 by 412 at scale 2.
  const Json size = {{"ok", {{"width", 320 * scale}, {"height", 206 * scale}}}};
  check(field("size") == size && field("inner") == size, "the window plugin measures in physical pixels",
        field("size").dump() + field("inner").dump());
  const Json monitor = field("monitor").value("ok", Json());
  // Exactly one monitor, 1920 by 1080, whose scale factor equals GDK_SCALE.
  check(monitor.is_object() && monitor.value("size", Json()) == Json{{"width", 1920}, {"height", 1080}} &&
            monitor.value("scaleFactor", 0.0) == scale && field("monitors").value("ok", Json()).size() == 1,
        "the window plugin reports the monitor", field("monitor").dump());
  check(field("moved") == ok_null, "set_position is allowed", field("moved").dump());
  check(field("badMove").value("err", "").starts_with("invalid args `position` for command "
                                                      "`plugin:window|set_position`: "),
        "a malformed position is refused with the argument reader's text", field("badMove").dump());
  // The grant's match is case sensitive: "Show" is refused like an operation outside the grant,
  // not reported as not found.
  check(field("close") == refused("plugin:window|close") &&
            field("setSize") == refused("plugin:window|set_size") &&
            field("unregisterAll") == refused("plugin:global-shortcut|unregister_all") &&
            field("upperCase") == refused("plugin:window|Show"),
        "operations outside the grant are refused with the exact text", v.dump());
  // An allowed name that the host does not implement reaches no plugin and comes back as not
  // found.
  check(field("unimplemented") == Json{{"err", "Command plugin:app|version not found"}},
        "an allowed operation that the host lacks is not found", field("unimplemented").dump());
  check(field("badShortcut").value("err", "").starts_with("invalid shortcut `Control+Nope`"),
        "an unknown key is refused", field("badShortcut").dump());
  check(field("register") == ok_null, "the page registers a shortcut", field("register").dump());

  // The position set through the plugin is the X server's.
  host::Window& w = *on_main(h, [&] { return h.app->find_window("widget"); });
  // Shown again so the X server has a mapped window whose position can be read. The position is
  // polled, since the server's state follows the host's calls only later.
  on_main(h, [&] { (void)w.show(); });
  const ::Window id = on_main(h, [&] { return ::Window(host::linux_testing::x11_window_id(w)); });
  XState s;
  check(eventually([&] {
          s = x_state(x, id);
          return s.viewable && s.x == 144 && s.y == 96;
        }),
        "the window sits where the plugin put it", describe(s));
  on_main(h, [&] { (void)w.hide(); });

  // The shortcut the page registered above, built as the host's value.
  const host::Shortcut primary =
      host::make_shortcut(host::modifiers::kControl | host::modifiers::kShift, host::keys::kSpace);
  // chord sends Control+Shift+Space through XTest, and the host's callback records its press and
  // its release.
  chord(x, XK_Control_L, XK_space);
  auto events = take_shortcuts(h, 2);
  check(press_and_release_of(events, primary), "a shortcut that the page registered reaches the handler",
        describe(events));
  // The second unregister of the same shortcut must reject with the host's text. The lower-case
  // spelling names the shortcut registered as Control+Shift+Space.
  const Json un = in_page(h, "return [await window.__VORNELL__.globalShortcut.unregister('ctrl+shift+space'), "
                             "await window.__VORNELL__.globalShortcut.unregister('ctrl+shift+space').catch((e) => e)];");
  check(un.is_array() && un.size() == 2 && un[0].is_null() &&
            un[1] == "Unable to unregister hotkey: the shortcut is not registered",
        "the page's globalShortcut unregisters, and says so when there is nothing to unregister", un.dump());
}

// Neither a frame of another origin nor the page's own scripts can reach the channel or the key.
void check_bridge_isolation(Harness& h) {
  // A baseline, so only calls made while the frames ran are counted at the end.
  const int forbidden_before = h.forbidden_calls;
  std::string error;

  // Two frames sandboxed with allow-scripts only. One loads from the application's own address
  // with the key in its fragment, the other from srcdoc with the key in a global, and each posts a
  // report to this page.
  const Json frames = in_page(h, "const key = " + Json(h.key).dump() + ";" + R"JS(
    const reports = [];
    let allIn;
    const done = new Promise((resolve) => { allIn = resolve; });
    const listener = (event) => {
      if (event.data && event.data.frame) reports.push(event.data);
      if (reports.length === 2) allIn();
    };
    window.addEventListener('message', listener);
    const own = document.createElement('iframe');
    own.sandbox = 'allow-scripts';
    own.src = '/frame.html?name=own-address#' + encodeURIComponent(key);
    document.body.append(own);
    const srcdoc = document.createElement('iframe');
    srcdoc.sandbox = 'allow-scripts';
    srcdoc.srcdoc = '<script>window.__key = ' + JSON.stringify(key) + ';</' + 'script>' +
                    '<script src="vornell://localhost/frame.js"></' + 'script>';
    document.body.append(srcdoc);
    // Bounded, since a frame that the host keeps from loading never reports. One timer only: a
    // hidden page's timers are throttled.
    await Promise.race([done, new Promise((resolve) => setTimeout(resolve, 3000))]);
    window.removeEventListener('message', listener);
    own.remove();
    srcdoc.remove();
    return reports;)JS", &error);
  bool own_address_ran = false;
  // The own-address frame must have run with the key in hand and an opaque origin, which a sandbox
  // without allow-same-origin reports as "null".
  for (const Json& r : frames.is_array() ? frames : Json::array())
    own_address_ran = own_address_ran || (r.value("frame", "").find("own-address") != std::string::npos &&
                                           r.value("origin", "") == "null" && r.value("hasKey", false));
  check(own_address_ran, "a sandboxed frame at the application's own address ran, holding the key",
        frames.dump() + error);
  // Starts false when the frames' answer is not an array. An empty array passes here, but then the
  // own-address check above has already failed.
  bool none = frames.is_array();
  for (const Json& r : frames.is_array() ? frames : Json::array())
    none = none && r.value("channel", true) == false && r.value("api", true) == false &&
           r.value("parentApi", "") != "reached" && r.value("parentEvent", "") != "dispatched";
  check(none, "a frame of another origin, given the key, reaches neither the channel nor the page's bridge",
        frames.dump());

  // The page's own scripts: the channel is not in their world, and traps on the built-in
  // prototypes see no key travel.
  const Json traps = in_page(h, R"JS(
    const seen = [];
    const note = (what, value) => { try { seen.push(what + ':' + JSON.stringify(value)); } catch { seen.push(what); } };
    const stringify = JSON.stringify;
    const removers = [];
    const trap = (name, descriptor) => {
      Object.defineProperty(Object.prototype, name, { configurable: true, ...descriptor });
      removers.push(() => delete Object.prototype[name]);
    };
    trap('toJSON', { value() { seen.push('toJSON:' + Object.keys(this).join(',') + '=' + Object.values(this).map(String).join(',')); return this; } });
    for (const name of ['args', 'key', 'cmd', 'bytes', 'detail', 'cancelable']) {
      trap(name, { set(value) { seen.push('set ' + name + ':' + String(value)); }, get() { return undefined; } });
    }
    const result = {};
    result.channel = typeof window.webkit?.messageHandlers?.vornell;
    try {
      result.echo = await window.__VORNELL__.invoke('echo', { text: 'through the traps' });
    } finally {
      for (const remove of removers) remove();
    }
    result.seen = seen;
    return result;)JS", &error);
  // typeof gives "undefined" when any link of the webkit.messageHandlers chain is missing from the
  // page's world.
  check(traps.value("channel", "") == "undefined", "the page's scripts cannot see the message channel",
        traps.dump() + error);
  check(traps.value("echo", "") == "through the traps", "calls still work with trapped prototypes",
        traps.dump() + error);
  // The whole result, every trap's notes included, must not contain the key.
  check(traps.dump().find(h.key) == std::string::npos, "no trap on the page's prototypes sees the key",
        traps.dump());
  check(h.forbidden_calls == forbidden_before, "nothing from the frames reached the program",
        std::to_string(h.forbidden_calls - forbidden_before) + " calls did");
}

// The web process dies: the page comes back, once, with a working bridge.
void check_web_process_crash(Harness& h) {
  // The page's load count before the kill; the harness's load-finished handler raises it on each
  // finished load.
  const int loads_before = h.loads;
  std::vector<pid_t> killed;
  // Each numeric entry of /proc is a process, and its stat line gives the process name and the
  // parent's id.
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      const pid_t pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
      std::string line;
      std::getline(stat, line);
      // The name sits between the first '(' and the last ')'. The last one is used because a name
      // may itself hold a parenthesis.
      const size_t close = line.rfind(')');
      const size_t open = line.find('(');
      if (open == std::string::npos || close == std::string::npos) continue;
      const std::string name = line.substr(open + 1, close - open - 1);
      // After ") " come the state letter and then the parent's process id.
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t parent = 0;
      rest >> state >> parent;
      // Only children of this process are killed. The kernel keeps at most 15 characters of a
      // process name, so "WebKitWebProcess" appears cut short.
      if (parent == getpid() && name.starts_with("WebKitWebProces")) {
        kill(pid, SIGKILL);
        killed.push_back(pid);
      }
    }
    closedir(proc);
  }
  check(!killed.empty(), "the web process is found and killed");
  // The view must reload the page on its own after its web process died.
  check(eventually([&] { return h.loads > loads_before; }), "the page loads again");
  std::string error;
  const Json v = in_page(h, "return [await window.__VORNELL__.invoke('echo', { text: 'back again' }), "
                            "location.href];", &error);
  // The same address and a working echo show that the page that came back is the application's
  // own, with its bridge.
  check(v == Json::array({"back again", "vornell://localhost/index.html"}),
        "after the crash the page is back with a working bridge", v.dump() + error);
}

}  // namespace harness
