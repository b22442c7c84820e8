// The host harness's checks of the window operations against the X server, the main thread's
// tasks, the global shortcuts and the default menu.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <stdexcept>
#include <thread>

#include "harness.h"
#include "host/linux/testing.h"

namespace harness {

// Drives the "widget" window through hide, show, move and close, comparing what the program
// reports with what the X server holds. Every size and position is in physical pixels, so scale
// multiplies the logical values.
void check_window_operations(Harness& h, Display* x, int scale) {
  host::Runtime& app = *h.app;
  host::Window& w = *on_main(h, [&] { return app.find_window("widget"); });
  // The expected outer size is the logical 320x206 times the scale; with scale 2 that gives
  // 640x412.
  const host::PhysicalSize size{320u * scale, 206u * scale};
  // Keeps the pointer off the window, where X would give it the keyboard focus without a WM.
  XWarpPointer(x, None, DefaultRootWindow(x), 0, 0, 0, 0, 1900, 1060);
  // XSync makes the server process the warp before the window is shown, so the pointer is already
  // far from it.
  XSync(x, False);

  on_main(h, [&] {
    auto visible = w.is_visible();
    check(visible && !*visible, "the window is hidden at start");
    auto outer = w.outer_size();
    check(outer && *outer == size, "a hidden window measures 320x206 logical pixels, physical",
          outer ? differ(outer->width, size.width) + " / " + differ(outer->height, size.height)
                : outer.error());
    auto monitor = w.current_monitor();
    // The monitor must be the whole X screen: origin 0,0, 1920x1080 physical pixels, the scale
    // passed in, and a work area of some width.
    const bool full_screen = monitor && *monitor && (*monitor)->position == host::PhysicalPosition{0, 0} &&
                             (*monitor)->size == host::PhysicalSize{1920, 1080} &&
                             (*monitor)->scale_factor == scale && (*monitor)->work_area_size.width > 0;
    check(full_screen, "the hidden window's monitor is the whole X screen in physical pixels",
          monitor && *monitor ? differ((*monitor)->size.width, 1920) + ", scale " +
                                    std::to_string((*monitor)->scale_factor)
                              : "no monitor");
    // The window is positioned before its first show; the X check after showing confirms that this
    // position was kept.
    check(w.set_position({100, 60}).has_value(), "a hidden window can be positioned");
    check(w.show().has_value() && w.is_visible().value_or(false),
          "show makes the window visible at once");
  });

  // The X window id is read on the main thread; zero would mean that no X window was created.
  const ::Window id = on_main(h, [&] { return ::Window(host::linux_testing::x11_window_id(w)); });
  check(id != 0, "the window exists on the X server");
  XState s;
  // Mapping and placement on the server lag behind the program's calls, so the state is polled; s
  // keeps the last reading for the failure message.
  bool placed = eventually([&] {
    s = x_state(x, id);
    return s.viewable && s.x == 100 && s.y == 60;
  });
  check(placed && s.width == size.width && s.height == size.height,
        "the shown window sits where it was put while hidden, in physical pixels", describe(s));
  on_main(h, [&] {
    auto focused = w.is_focused();
    // The pointer was parked at 1900,1060, outside a window placed at 100,60, so nothing gives the
    // window the focus.
    check(focused && !*focused, "showing does not focus the window");
    auto outer = w.outer_size();
    check(outer && *outer == size, "a shown window measures the same");
    check(w.set_position({334, 222}).has_value(), "a shown window can be moved");
  });
  // The move reaches the server later than set_position returns, hence the wait.
  check(eventually([&] {
          s = x_state(x, id);
          return s.x == 334 && s.y == 222;
        }),
        "a shown window moves to the physical position", describe(s));

  on_main(h, [&] {
    check(w.hide().has_value() && !w.is_visible().value_or(true),
          "hide makes the window invisible at once");
  });
  // is_visible already reported the window hidden; the unmap on the server follows later.
  check(eventually([&] { return !x_state(x, id).viewable; }), "the hidden window is unmapped");
  on_main(h, [&] { (void)w.show(); });
  // Shown again without a new position, the window must come back at 334,222, not at the 100,60 it
  // had first.
  check(eventually([&] {
          s = x_state(x, id);
          return s.viewable && s.x == 334 && s.y == 222;
        }),
        "shown again, the window is where it last was", describe(s));

  // With the focus following the pointer, as without a window manager, keys typed over the
  // window go to it. Hidden under the pointer, it leaves the pointer to everybody again.
  XSetInputFocus(x, PointerRoot, RevertToPointerRoot, CurrentTime);
  // 354,242 lies 20 pixels inside the window's top-left corner at 334,222, so with a PointerRoot
  // focus the keyboard goes to the window.
  XWarpPointer(x, None, DefaultRootWindow(x), 0, 0, 0, 0, 334 + 20, 222 + 20);
  XSync(x, False);
  on_main(h, [&] {
    auto focused = w.is_focused();
    check(focused && *focused, "with a PointerRoot focus the window under the pointer is focused");
    (void)w.hide();
  });
  // The program's requests reach the server on a connection of their own: not before ours.
  int grab = GrabSuccess;
  // A pointer grab by this connection succeeds only when no other client holds one. It is retried
  // because the program's hide may reach the server after this request. It is released at once, so
  // the harness holds nothing afterwards.
  check(eventually([&] {
          grab = XGrabPointer(x, DefaultRootWindow(x), False, 0, GrabModeAsync, GrabModeAsync,
                              None, None, CurrentTime);
          if (grab == GrabSuccess) XUngrabPointer(x, CurrentTime);
          return grab == GrabSuccess;
        }),
        "hidden under the pointer, the window holds no grab", "XGrabPointer gives " + std::to_string(grab));
  // The pointer goes back to the far corner before is_focused is asked again.
  XWarpPointer(x, None, DefaultRootWindow(x), 0, 0, 0, 0, 1900, 1060);
  XSync(x, False);
  on_main(h, [&] {
    auto focused = w.is_focused();
    check(focused && !*focused, "with a PointerRoot focus a hidden window is not focused");
    (void)w.show();
  });

  // A close request (as a window manager sends it) hides the window and keeps its page.
  XEvent close{};
  // The message is built like a window manager's WM_PROTOCOLS request, with WM_DELETE_WINDOW in
  // the first 32-bit slot.
  close.xclient.type = ClientMessage;
  close.xclient.window = id;
  close.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  // With an empty event mask, X delivers the event to the client that created the window, which is
  // the program.
  XSendEvent(x, id, False, NoEventMask, &close);
  XSync(x, False);
  check(eventually([&] { return !x_state(x, id).viewable; }), "a close request unmaps the window");
  on_main(h, [&] {
    // Getting the same pointer back from find_window shows that the window object was kept rather
    // than replaced.
    check(app.find_window("widget") == &w && !w.is_visible().value_or(true),
          "a closed window is hidden, not gone");
  });

  // The pointer is put at 640,360 in root coordinates; cursor_position must report those same
  // numbers whatever the scale.
  XWarpPointer(x, None, DefaultRootWindow(x), 0, 0, 0, 0, 640, 360);
  XSync(x, False);
  on_main(h, [&] {
    auto cursor = w.cursor_position();
    check(cursor && cursor->x == 640 && cursor->y == 360,
          "the pointer position is in physical pixels",
          cursor ? differ(cursor->x, 640) + ", " + differ(cursor->y, 360) : cursor.error());
    // An unknown name gives no window.
    check(!app.find_window("nope"), "find_window knows only the windows there are");
  });
}

// A page that is loading has nothing to show yet: a window shown meanwhile counts as shown at
// once but reaches the screen only once its page has loaded, and a hide before then takes the
// show back.
void check_show_while_loading(Harness& h, Display* x) {
  host::Window& w = *on_main(h, [&] { return h.app->find_window("widget"); });
  const ::Window id = on_main(h, [&] { return ::Window(host::linux_testing::x11_window_id(w)); });
  // The loop runs twice: once letting the waiting show through, and once taking it back with a
  // hide before the page loads.
  for (const bool hidden_again : {false, true}) {
    const std::string when = hidden_again ? " (hidden again at once)" : "";
    on_main(h, [&] { (void)w.hide(); });
    // This is the load count before the renewal; the wait below needs it to grow, which tells that
    // the renewed page finished.
    const int loads = h.loads;
    on_main(h, [&] {
      check(w.renew_page().has_value(), "the page can be renewed" + when);
      auto loaded = w.page_loaded();
      check(loaded && !*loaded, "a page being renewed is not loaded" + when);
      check(w.show().has_value() && w.is_visible().value_or(false),
            "a window shown while its page loads counts as shown at once" + when);
      if (hidden_again) {
        check(w.hide().has_value() && !w.is_visible().value_or(true), "a hide takes the waiting show back");
      }
    });
    // After XSync the server has processed every request sent so far, yet the window must still be
    // unmapped because its page has not loaded.
    XSync(x, False);
    check(!x_state(x, id).viewable, "the window is not on the screen before its page" + when);
    check(eventually([&] { return h.loads > loads; }), "the renewed page loads" + when);
    if (hidden_again) {
      // No check can show that a map never comes; 300 ms gives a wrongly kept show time to reach
      // the server first.
      std::this_thread::sleep_for(300ms);
      check(!x_state(x, id).viewable, "a show taken back never reaches the screen");
    } else {
      check(eventually([&] { return x_state(x, id).viewable; }),
            "the window reaches the screen once its page has loaded");
    }
  }
  // Leaves the window hidden for the checks that follow.
  on_main(h, [&] { (void)w.hide(); });
}

// Once the native window has gone, every operation on the window fails with one text.
void check_closed_window(Harness& h) {
  // This check destroys the native window behind "widget", so any check that needs a working
  // window must run before it.
  host::Window& w = *on_main(h, [&] { return h.app->find_window("widget"); });
  on_main(h, [&] {
    const auto id = ::Window(host::linux_testing::x11_window_id(w));
    // The GdkWindow found for the X id carries the GtkWindow as its user data; destroying that
    // widget closes the window under the host::Window object.
    GdkWindow* native = gdk_x11_window_lookup_for_display(gdk_display_get_default(), id);
    gpointer widget = nullptr;
    if (native) gdk_window_get_user_data(native, &widget);
    check(widget && GTK_IS_WINDOW(widget), "the window's widget is found");
    if (widget) gtk_widget_destroy(GTK_WIDGET(widget));
    // A success turns into "no failure", so an operation that wrongly succeeds fails the check
    // with a readable text.
    const auto text = [](const auto& result) { return result ? std::string("no failure") : result.error(); };
    const std::pair<const char*, std::string> operations[] = {
        {"is_visible", text(w.is_visible())}, {"show", text(w.show())},
        {"hide", text(w.hide())},             {"is_focused", text(w.is_focused())},
        {"set_focus", text(w.set_focus())},   {"outer_size", text(w.outer_size())},
        {"set_position", text(w.set_position({1, 1}))},
        {"current_monitor", text(w.current_monitor())},
        {"eval", text(w.eval("void 0"))},     {"page_loaded", text(w.page_loaded())},
        {"renew_page", text(w.renew_page())},
    };
    // Each operation must give exactly the same error text.
    for (const auto& [name, failure] : operations) {
      check(failure == "the window has been closed", std::string("a closed window's ") + name + " fails",
            failure);
    }
  });
}

void check_tasks(Harness& h) {
  std::thread::id ran_on;
  // ran_on records the thread that ran the task, which is then compared with the main thread id
  // the harness keeps.
  on_main(h, [&] { ran_on = std::this_thread::get_id(); });
  check(ran_on == h.main_thread, "a task posted from another thread runs on the main thread");
  bool in_place = on_main(h, [&] {
    bool ran = false;
    // A task posted from the main thread itself must run before post_to_main_thread returns, so
    // ran is already true right after the call.
    auto posted = h.app->post_to_main_thread([&] { ran = true; });
    return posted.has_value() && ran;
  });
  check(in_place, "a task posted on the main thread runs in place");
  // A task that throws is reported, and the tasks after it still run.
  (void)h.app->post_to_main_thread([] { throw std::runtime_error("the harness's task threw"); });
  // This round trip completes only if the event loop is still running after the throwing task.
  check(on_main(h, [] { return true; }), "a task that throws leaves the event loop running");
}

void check_shortcuts(Harness& h, Display* x) {
  // The service is fetched on the main thread, and its reference is reused in each later on_main
  // call.
  host::ShortcutService& service = on_main(h, [&]() -> host::ShortcutService& {
    return h.app->shortcut_service();
  });
  const host::Shortcut primary =
      host::make_shortcut(host::modifiers::kControl | host::modifiers::kShift, host::keys::kSpace);
  const host::Shortcut secondary =
      host::make_shortcut(host::modifiers::kSuper | host::modifiers::kShift, host::keys::kSpace);
  const KeyCode space = XKeysymToKeycode(x, XK_space);

  // Another client holds the combination first.
  XGrabKey(x, space, ControlMask | ShiftMask, DefaultRootWindow(x), False, GrabModeAsync, GrabModeAsync);
  XSync(x, False);
  // The X grab above makes the combination unavailable, so registration must fail with this exact
  // text.
  auto taken = on_main(h, [&] { return service.register_shortcut(primary); });
  check(!taken && taken.error() == "Unable to register hotkey: the key combination is already "
                                   "grabbed by another application",
        "a combination grabbed by another client cannot be registered",
        taken ? "it was registered" : taken.error());
  // Releasing the grab and syncing frees the combination before the program tries again.
  XUngrabKey(x, space, ControlMask | ShiftMask, DefaultRootWindow(x));
  XSync(x, False);

  // Both errors are concatenated, so an empty string means both registrations succeeded.
  auto registered = on_main(h, [&] {
    auto a = service.register_shortcut(primary);
    auto b = service.register_shortcut(secondary);
    return std::string(a ? "" : a.error()) + (b ? "" : b.error());
  });
  check(registered.empty(), "both shortcuts register once the combination is free", registered);

  chord(x, XK_Control_L, XK_space);
  // Each check takes exactly two events, a press and a release.
  auto events = take_shortcuts(h, 2);
  check(press_and_release_of(events, primary), "Control+Shift+Space reports a press and a release",
        describe(events));

  // Modifiers let go before the key: the release still counts.
  keys(x, {{XK_Control_L, true}, {XK_Shift_L, true}, {XK_space, true}, {XK_Shift_L, false},
           {XK_Control_L, false}, {XK_space, false}});
  events = take_shortcuts(h, 2);
  check(press_and_release_of(events, primary), "the release counts after the modifiers are up",
        describe(events));

  // A held key repeats its press; the handler hears one press.
  keys(x, {{XK_Control_L, true}, {XK_Shift_L, true}, {XK_space, true}, {XK_space, true},
           {XK_space, true}, {XK_space, false}, {XK_Shift_L, false}, {XK_Control_L, false}});
  events = take_shortcuts(h, 2);
  check(press_and_release_of(events, primary), "a repeated press is reported once", describe(events));

  // With Num Lock and Caps Lock on the grab still fires.
  XkbLockModifiers(x, XkbUseCoreKbd, LockMask | Mod2Mask, LockMask | Mod2Mask);
  XSync(x, False);
  chord(x, XK_Control_L, XK_space);
  events = take_shortcuts(h, 2);
  check(press_and_release_of(events, primary), "the shortcut works with Caps Lock and Num Lock on",
        describe(events));
  // Setting the same mask to 0 unlocks both, leaving the keyboard as it was for the later checks.
  XkbLockModifiers(x, XkbUseCoreKbd, LockMask | Mod2Mask, 0);
  XSync(x, False);

  // Space alone and the Super variant: only the registered combinations arrive, in order.
  keys(x, {{XK_space, true}, {XK_space, false}});
  chord(x, XK_Super_L, XK_space);
  events = take_shortcuts(h, 2);
  check(press_and_release_of(events, secondary),
        "Super+Shift+Space is the second shortcut; Space alone is not grabbed", describe(events));

  auto unregistered = on_main(h, [&] { return service.unregister_shortcut(primary); });
  check(unregistered.has_value(), "a registered shortcut unregisters",
        unregistered ? "" : unregistered.error());
  // Both chords are sent, but only the secondary's two events may arrive.
  chord(x, XK_Control_L, XK_space);
  chord(x, XK_Super_L, XK_space);
  events = take_shortcuts(h, 2);
  check(press_and_release_of(events, secondary), "an unregistered shortcut reports nothing",
        describe(events));
  auto again = on_main(h, [&] { return service.unregister_shortcut(primary); });
  // The primary is already unregistered, so a second removal must fail.
  check(!again, "unregistering twice fails");
  auto unknown = on_main(h, [&] {
    // 0x7777 is a key value that the service must reject.
    return service.register_shortcut(host::make_shortcut(host::modifiers::kControl, 0x7777));
  });
  check(!unknown, "a key outside the table cannot be registered");
}

void check_menu() {
  // The menubar is read from the default GTK application's side rather than through the host.
  GMenuModel* bar = gtk_application_get_menubar(GTK_APPLICATION(g_application_get_default()));
  std::vector<std::string> titles;
  std::string quit_action;
  // A missing menubar leaves titles empty, which fails the comparison below.
  for (int i = 0; bar && i < g_menu_model_get_n_items(bar); ++i) {
    gchar* label = nullptr;
    // The label comes back as a newly allocated string that is freed with g_free; an item without
    // a label records "".
    g_menu_model_get_item_attribute(bar, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
    titles.push_back(label ? label : "");
    g_free(label);
  }
  // The application menu's last section holds Quit.
  if (GMenuModel* app_menu = bar ? g_menu_model_get_item_link(bar, 0, G_MENU_LINK_SUBMENU) : nullptr) {
    const int sections = g_menu_model_get_n_items(app_menu);
    if (GMenuModel* last = g_menu_model_get_item_link(app_menu, sections - 1, G_MENU_LINK_SECTION)) {
      gchar *label = nullptr, *action = nullptr;
      // Only the first item of the last section is read, and it is recorded as "label -> action".
      g_menu_model_get_item_attribute(last, 0, G_MENU_ATTRIBUTE_LABEL, "s", &label);
      g_menu_model_get_item_attribute(last, 0, G_MENU_ATTRIBUTE_ACTION, "s", &action);
      quit_action = std::string(label ? label : "") + " -> " + (action ? action : "");
      g_free(label);
      g_free(action);
      g_object_unref(last);
    }
    g_object_unref(app_menu);
  }
  // The titles must match in exactly this order.
  const std::vector<std::string> want = {"Vornell", "File", "Edit", "View", "Window", "Help"};
  check(titles == want, "the default menu has the application, File, Edit, View, Window and Help menus");
  check(quit_action == "Quit Vornell -> app.quit", "the application menu ends with Quit", quit_action);
}

}  // namespace harness
