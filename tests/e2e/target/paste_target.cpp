// paste_target: a real application to paste and type into, for the end-to-end scenarios. One
// GTK window titled "Paste target" holds one multi-line text view.
//
// Start it on the test's X display with no arguments. Once its window is mapped it prints
// {"event":"ready","window":XID}. Each line read from standard input is one command and gets
// one reply line, in order, {"ok":true,"result":…} or {"ok":false,"error":"…"}:
//   focus              gives the text view the keyboard focus; replies once the window has it
//                      (result true), or after 5 s without it (false)
//   pointer-root       sets the X input focus to PointerRoot, as an X server without a window
//                      manager starts: typed keys then go to whatever window is under the pointer
//   set <JSON string>  replaces the contents, puts the caret at the end, clears the history
//   text               the contents
//   history            every change since the last `set`, oldest first:
//                      [{"text":…,"watched":true|false|null}, …]
//   watch <XID>        from now on each change also records whether that X window was mapped
//                      at the moment the change arrived ("watched"; null before any watch)
//   manage             becomes the display's clipboard manager: asked to keep the clipboard
//                      (SAVE_TARGETS), it copies the CLIPBOARD text and owns CLIPBOARD with it
//   group <N>          locks the keyboard's group N (0 is the first layout of `setxkbmap -layout
//                      a,b`), as a user's layout switch does; replies with the group then active
//   held               the keycodes that the X server holds down at this moment (XQueryKeymap)
//   map-changes        how many changes of the keyboard map the X server has announced since the
//                      first `map-changes`, which starts the count at 0: XKB notifies every
//                      keyboard device of each change (the master sometimes twice), so this is
//                      the count of the device notified least
//   quit               replies, then ends with status 0
// The end of standard input counts as quit.
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <X11/Xatom.h>
#include <X11/XKBlib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

struct Target {
  GtkWidget* window = nullptr;
  GtkTextBuffer* buffer = nullptr;
  GtkWidget* view = nullptr;
  json history = json::array();
  unsigned long watched = 0;
  bool setting = false;
  guint focus_timeout = 0;
  bool focus_pending = false;
};

void write_line(const json& message) {
  std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void reply(json result) { write_line({{"ok", true}, {"result", std::move(result)}}); }

std::string contents(Target& t) {
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(t.buffer, &start, &end);
  g_autofree gchar* text = gtk_text_buffer_get_text(t.buffer, &start, &end, FALSE);
  return text;
}

json watched_mapped(Target& t) {
  if (!t.watched) return nullptr;
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XWindowAttributes attributes;
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  const bool known = XGetWindowAttributes(x, t.watched, &attributes) != 0;
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  return known && attributes.map_state == IsViewable;
}

void changed(GtkTextBuffer*, gpointer data) {
  auto& t = *static_cast<Target*>(data);
  if (t.setting) return;
  t.history.push_back({{"text", contents(t)}, {"watched", watched_mapped(t)}});
}

void focus_settled(Target& t, bool focused) {
  if (!t.focus_pending) return;
  t.focus_pending = false;
  if (t.focus_timeout) g_source_remove(t.focus_timeout);
  t.focus_timeout = 0;
  reply(focused);
}

void focus_changed(GObject*, GParamSpec*, gpointer data) {
  auto& t = *static_cast<Target*>(data);
  if (gtk_window_has_toplevel_focus(GTK_WINDOW(t.window))) focus_settled(t, true);
}

gboolean focus_gave_up(gpointer data) {
  auto& t = *static_cast<Target*>(data);
  t.focus_timeout = 0;
  focus_settled(t, false);
  return G_SOURCE_REMOVE;
}

// The clipboard manager, on an X connection of its own (GTK answers SAVE_TARGETS requests
// itself, so its selection API cannot play this part). Asked to keep the clipboard, it takes a
// copy of the text into this program's GTK clipboard, which from then on serves it.
struct Manager {
  Display* x = nullptr;
  ::Window window = 0;
  Atom selection = 0, save_targets = 0, targets = 0, null_type = 0;
};

void answer_manager_request(Manager& m, const XSelectionRequestEvent& request) {
  XEvent notify{};
  notify.xselection = {SelectionNotify, 0, True, m.x, request.requestor, request.selection,
                       request.target, None, request.time};
  if (request.target == m.save_targets) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (g_autofree gchar* text = gtk_clipboard_wait_for_text(clipboard))
      gtk_clipboard_set_text(clipboard, text, -1);
    XChangeProperty(m.x, request.requestor, request.property, m.null_type, 32, PropModeReplace,
                    nullptr, 0);
    notify.xselection.property = request.property;
  } else if (request.target == m.targets) {
    const Atom list[] = {m.targets, m.save_targets};
    XChangeProperty(m.x, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(list), 2);
    notify.xselection.property = request.property;
  }
  XSendEvent(m.x, request.requestor, False, NoEventMask, &notify);
  XFlush(m.x);
}

gboolean manager_readable(gint, GIOCondition, gpointer data) {
  auto& m = *static_cast<Manager*>(data);
  while (XPending(m.x)) {
    XEvent event;
    XNextEvent(m.x, &event);
    if (event.type == SelectionRequest && event.xselectionrequest.selection == m.selection)
      answer_manager_request(m, event.xselectionrequest);
  }
  return G_SOURCE_CONTINUE;
}

bool become_manager() {
  static Manager m;
  if (m.x) return true;
  m.x = XOpenDisplay(nullptr);
  if (!m.x) return false;
  m.window = XCreateSimpleWindow(m.x, DefaultRootWindow(m.x), 0, 0, 1, 1, 0, 0, 0);
  m.selection = XInternAtom(m.x, "CLIPBOARD_MANAGER", False);
  m.save_targets = XInternAtom(m.x, "SAVE_TARGETS", False);
  m.targets = XInternAtom(m.x, "TARGETS", False);
  m.null_type = XInternAtom(m.x, "NULL", False);
  XSetSelectionOwner(m.x, m.selection, m.window, CurrentTime);
  g_unix_fd_add(ConnectionNumber(m.x), G_IO_IN, manager_readable, &m);
  return XGetSelectionOwner(m.x, m.selection) == m.window;
}

// Every client hears of each change of the keyboard map, and a window manager re-grabs its keys
// on each: their number is what a client that remaps keys costs the desktop.
struct MapWatch {
  Display* x = nullptr;
  int xkb_event = 0;
  std::map<int, long> changes;  // by device
};

long count_map_changes() {
  static MapWatch w;
  if (!w.x) {
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    w.x = XkbOpenDisplay(nullptr, &w.xkb_event, &error, &major, &minor, &opcode);
    if (!w.x) return -1;
    XkbSelectEvents(w.x, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
  }
  // Every notification that the server sent before this round trip is in the queue after it.
  XSync(w.x, False);
  while (XPending(w.x)) {
    XEvent event;
    XNextEvent(w.x, &event);
    const auto& xkb = *reinterpret_cast<XkbAnyEvent*>(&event);
    if (event.type == w.xkb_event && xkb.xkb_type == XkbMapNotify) ++w.changes[xkb.device];
  }
  long least = 0;
  for (auto it = w.changes.begin(); it != w.changes.end(); ++it)
    least = it == w.changes.begin() ? it->second : std::min(least, it->second);
  return least;
}

void run(Target& t, const std::string& line) {
  const auto space = line.find(' ');
  const std::string name = line.substr(0, space);
  const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
  if (name == "focus") {
    gtk_widget_grab_focus(t.view);
    if (gtk_window_has_toplevel_focus(GTK_WINDOW(t.window))) return reply(true);
    t.focus_pending = true;
    t.focus_timeout = g_timeout_add(5000, focus_gave_up, &t);
    // There is no window manager to ask: the X input focus is set directly, at the current
    // time, so that it wins over whatever focus change came before.
    gtk_window_present(GTK_WINDOW(t.window));
    GdkWindow* window = gtk_widget_get_window(t.window);
    XSetInputFocus(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), RevertToParent, CurrentTime);
  } else if (name == "pointer-root") {
    Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    XSetInputFocus(x, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(x, False);
    reply(nullptr);
  } else if (name == "set") {
    json text = json::parse(argument, nullptr, false);
    if (!text.is_string()) return write_line({{"ok", false}, {"error", "set takes a JSON string"}});
    const std::string value = text.get<std::string>();
    t.setting = true;
    gtk_text_buffer_set_text(t.buffer, value.c_str(), static_cast<int>(value.size()));
    t.setting = false;
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(t.buffer, &end);
    gtk_text_buffer_place_cursor(t.buffer, &end);
    t.history = json::array();
    reply(nullptr);
  } else if (name == "text") {
    reply(contents(t));
  } else if (name == "history") {
    reply(t.history);
  } else if (name == "watch") {
    t.watched = std::stoul(argument);
    reply(nullptr);
  } else if (name == "manage") {
    reply(become_manager());
  } else if (name == "map-changes") {
    reply(count_map_changes());
  } else if (name == "held") {
    char keys[32] = {};
    XQueryKeymap(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), keys);
    json held = json::array();
    for (int code = 0; code < 256; ++code)
      if (keys[code / 8] & (1 << (code % 8))) held.push_back(code);
    reply(held);
  } else if (name == "group") {
    Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    XkbLockGroup(x, XkbUseCoreKbd, static_cast<unsigned>(std::stoul(argument)));
    XSync(x, False);
    XkbStateRec state{};
    XkbGetState(x, XkbUseCoreKbd, &state);
    reply(state.group);
  } else if (name == "quit") {
    reply(nullptr);
    gtk_main_quit();
  } else {
    write_line({{"ok", false}, {"error", "unknown command: " + name}});
  }
}

gboolean readable(GIOChannel* channel, GIOCondition, gpointer data) {
  g_autofree gchar* line = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  if (status == G_IO_STATUS_NORMAL && line) {
    std::string text(line, length);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) run(*static_cast<Target*>(data), text);
  }
  return G_SOURCE_CONTINUE;
}

gboolean mapped(GtkWidget* widget, GdkEvent*, gpointer) {
  write_line({{"event", "ready"}, {"window", gdk_x11_window_get_xid(gtk_widget_get_window(widget))}});
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  Target t;
  t.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(t.window), "Paste target");
  gtk_window_set_default_size(GTK_WINDOW(t.window), 480, 240);
  gtk_window_move(GTK_WINDOW(t.window), 600, 400);
  t.view = gtk_text_view_new();
  t.buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(t.view));
  gtk_container_add(GTK_CONTAINER(t.window), t.view);
  g_signal_connect(t.buffer, "changed", G_CALLBACK(changed), &t);
  g_signal_connect(t.window, "notify::has-toplevel-focus", G_CALLBACK(focus_changed), &t);
  g_signal_connect(t.window, "map-event", G_CALLBACK(mapped), nullptr);
  g_signal_connect(t.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  g_autoptr(GIOChannel) input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), readable, &t);

  gtk_widget_show_all(t.window);
  gtk_main();
  return 0;
}
