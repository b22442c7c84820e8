// Private to the backend: the modifier keys that the user holds while an input session sends
// its keys, over XInput.
//
// The X server combines every keyboard's keys into one state: keys that the program sends while
// the user still holds Control arrive as Control+key (a typed "e" as ^E, the paste keystroke as
// Control+Shift+Insert, which pastes nothing in most applications). A key held on a keyboard can
// be let go only through that keyboard (the server drops the release of a key that is not down
// on the device that posts it), so the session releases each held modifier on the keyboard that
// holds it and, when it ends, presses again what the user's hand still holds there. A press of a
// key that is already down makes no event, and a key's physical release while it is logically up
// changes nothing but still comes as a raw event, so the session watches the raw events of those
// keyboards to know what the hand did meanwhile.
#pragma once

#include <X11/extensions/XInput.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "host/linux/x11.h"
#include "host/synthetic_keys.h"

namespace host::linux_backend {

// The keyboards whose keys make the state that XTest's core events are combined with: the slave
// keyboards of the client's master keyboard, and which of them is that master's XTEST keyboard,
// through which XTest's core events go (0 when the server has no XInput 2).
struct Keyboards {
  int opcode = 0;  // XInput's major opcode on the connection that asked
  uint32_t xtest = 0;
  std::vector<int> slaves;  // the XTEST keyboard among them
};
Keyboards find_keyboards(Display* display);

class HeldModifiers {
 public:
  HeldModifiers(Display* display, SyntheticKeyLedger& ledger, Keyboards keyboards);
  ~HeldModifiers();
  HeldModifiers(const HeldModifiers&) = delete;
  HeldModifiers& operator=(const HeldModifiers&) = delete;

  // Releases every modifier key (the locks left alone) that a keyboard holds, each on that
  // keyboard, and watches them from then on. The first call only.
  void release();
  // A key event that the session is about to send through the XTEST keyboard as request `serial`,
  // so that it is not taken for the user's.
  void note_own(KeyCode code, bool press, unsigned long serial);
  // Presses again, each on its keyboard, the keys released that the user still holds, and lets
  // go of any that the user let go of just before. Ends the watch; later calls do nothing.
  void restore();

 private:
  struct DeviceClose {
    Display* display;
    void operator()(XDevice* device) const { XCloseDevice(display, device); }
  };
  using DevicePtr = std::unique_ptr<XDevice, DeviceClose>;

  // One held key: what the user's hand does with it, as far as the raw events tell, and whether
  // the server has it down.
  struct Held {
    XDevice* device;
    uint32_t device_id;
    KeyCode code;
    unsigned long since;  // the serial of the query that found it: earlier events are in it
    bool hand_down = true;
    bool logically_down = true;
  };
  struct Own {
    uint32_t device_id;
    KeyCode code;
    bool press;
    unsigned long serial;
  };

  void send(Held& key, bool press);
  void read_watched_events();
  void account(uint32_t device_id, KeyCode code, bool press, unsigned long serial);

  Display* display_;
  SyntheticKeyLedger& ledger_;
  Keyboards keyboards_;
  bool released_ = false;
  bool restored_ = false;
  std::vector<DevicePtr> opened_;
  std::vector<Held> held_;
  std::deque<Own> own_;  // events of the session's own on the watched keys, not yet read back
};

}  // namespace host::linux_backend
