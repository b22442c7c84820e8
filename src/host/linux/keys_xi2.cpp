// The global key listener over XInput 2 raw events. It reads them on an X connection of its own,
// so the main thread's connection, its event queue and its locks are never involved. Raw events
// are copies that the server hands to every client that selects them on the root window: nothing
// is grabbed, and every application still receives each key, click and move unchanged.
//
// The program's own key events come in among the user's; the ledger that the input sessions
// fill tells them apart (see synthetic_keys.h). Their fences come as client messages to a window
// of the listener's own, which nobody sees: an input-only window that is never mapped.
#include <X11/extensions/XInput2.h>

#include "host/linux/keys_xi2.h"
#include "host/linux/x11.h"

namespace host::linux_backend {
namespace {

using Kind = KeyListenerEvent::Kind;

// The two ways in which listening cannot start, named as the listener's notice prints them.
constexpr const char* kConnectionFailed = "connection";
constexpr const char* kSelectionFailed = "XInput 2 selection";

// The client message of a fence: the ledger's count in two 32-bit halves, low one first.
constexpr const char* kFenceAtom = "_VORNELL_SYNTHETIC_KEYS_SENT";

struct ControlKeys {
  KeyCode left = 0;
  KeyCode right = 0;

  static ControlKeys of(Display* display) {
    return {XKeysymToKeycode(display, XK_Control_L), XKeysymToKeycode(display, XK_Control_R)};
  }
  ListenedKey identify(int keycode) const {
    if (keycode != 0 && keycode == left) return ListenedKey::LeftControl;
    if (keycode != 0 && keycode == right) return ListenedKey::RightControl;
    return ListenedKey::Other;
  }
};

// Buttons 4 to 7 are the steps of the wheel (up, down, left, right), each sent as a press and a
// release; a step is reported once, at its press.
constexpr bool is_wheel_step(int button) { return button >= 4 && button <= 7; }

// The XInput 2 major opcode once raw events are selected on the root window.
int select_raw_events(Display* display) {
  int opcode = 0, first_event = 0, first_error = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &first_event, &first_error)) return 0;
  // Announcing 2.2 asks for the raw-event rules of 2.1 on: raw events arrive also while another
  // client holds a grab. A server of 2.0 still serves, with the older rules.
  int major = 2, minor = 2;
  if (XIQueryVersion(display, &major, &minor) != Success || major < 2) return 0;

  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  for (int type : {XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease,
                   XI_RawMotion})
    XISetMask(bits, type);
  // Master devices only: each slave's event comes once more from its master.
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  if (XISelectEvents(display, DefaultRootWindow(display), &mask, 1) != Success) return 0;
  XSync(display, False);
  return opcode;
}

// The ledger is read for as long as the object lives.
class LedgerReading {
 public:
  LedgerReading(SyntheticKeyLedger& ledger, Window fences) : ledger_(ledger) { ledger_.open(fences); }
  ~LedgerReading() { ledger_.close(); }
  LedgerReading(const LedgerReading&) = delete;
  LedgerReading& operator=(const LedgerReading&) = delete;

 private:
  SyntheticKeyLedger& ledger_;
};

}  // namespace

Outcome listen_keys_xi2(const std::string& display_name, SyntheticKeyLedger& ledger,
                        const KeyListenerCallback& callback) {
  XDisplayPtr owned = open_x_display(display_name);
  if (!owned) return fail(kConnectionFailed);
  Display* display = owned.get();
  const int opcode = select_raw_events(display);
  if (opcode == 0) return fail(kSelectionFailed);
  // Freed with the connection.
  const Window fences = XCreateWindow(display, DefaultRootWindow(display), -1, -1, 1, 1, 0,
                                      CopyFromParent, InputOnly, CopyFromParent, 0, nullptr);
  const Atom fence = XInternAtom(display, kFenceAtom, False);
  XSync(display, False);
  const LedgerReading reading(ledger, fences);

  ControlKeys controls = ControlKeys::of(display);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == ClientMessage) {
      const XClientMessageEvent& message = event.xclient;
      if (message.window == fences && message.message_type == fence && message.format == 32)
        ledger.pass((static_cast<uint64_t>(message.data.l[1] & 0xffffffff) << 32) |
                    static_cast<uint64_t>(message.data.l[0] & 0xffffffff));
      continue;
    }
    if (event.type == MappingNotify) {
      // Another layout may put the Control keys on other key codes.
      XRefreshKeyboardMapping(&event.xmapping);
      controls = ControlKeys::of(display);
      continue;
    }
    XGenericEventCookie& cookie = event.xcookie;
    if (cookie.type != GenericEvent || cookie.extension != opcode) continue;
    // Moves are nearly all of the traffic: the cookie's type says enough, so their data is
    // neither fetched nor freed here (Xlib drops it with the next event).
    if (cookie.evtype == XI_RawMotion) {
      callback(KeyListenerEvent{Kind::MouseMove});
      continue;
    }
    int detail = 0;
    int source = 0;
    {
      const CookieData data(display, cookie);
      if (!data) continue;
      const auto* raw = static_cast<const XIRawEvent*>(cookie.data);
      detail = raw->detail;
      source = raw->sourceid;
    }
    switch (cookie.evtype) {
      case XI_RawKeyPress:
      case XI_RawKeyRelease: {
        const bool press = cookie.evtype == XI_RawKeyPress;
        // The master's raw event names the keyboard that the key came through as its source.
        if (ledger.take({static_cast<uint32_t>(source), static_cast<uint32_t>(detail), press})) break;
        callback(KeyListenerEvent{press ? Kind::KeyDown : Kind::KeyUp, controls.identify(detail)});
        break;
      }
      case XI_RawButtonPress:
        callback(KeyListenerEvent{is_wheel_step(detail) ? Kind::Wheel : Kind::ButtonDown});
        break;
      case XI_RawButtonRelease:
        if (!is_wheel_step(detail)) callback(KeyListenerEvent{Kind::ButtonUp});
        break;
      default:
        break;
    }
  }
}

void send_synthetic_key_fence(Display* display, const SyntheticKeyLedger& ledger) {
  const uint64_t target = ledger.fence_target();
  if (target == 0) return;
  XClientMessageEvent message{};
  message.type = ClientMessage;
  message.window = static_cast<Window>(target);
  message.message_type = XInternAtom(display, kFenceAtom, False);
  message.format = 32;
  const uint64_t count = ledger.recorded();
  message.data.l[0] = static_cast<long>(count & 0xffffffff);
  message.data.l[1] = static_cast<long>(count >> 32);
  // No event mask: the message goes to the client that made the window. A listener that has
  // gone meanwhile leaves a window that is no more, and the error is one of this connection's.
  XEvent event{};
  event.xclient = message;
  XSendEvent(display, message.window, False, 0, &event);
  XFlush(display);
}

}  // namespace host::linux_backend
