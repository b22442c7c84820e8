// The user's held modifiers while an input session sends its keys: found per keyboard with
// XInput 1's device state, let go of and pressed again through that keyboard with XTest's device
// events, watched meanwhile through XInput 2's raw events.
//
// Which raw event is whose: an event that the server makes while it carries out one of this
// connection's requests comes with that request's serial, ahead of anything that happens after;
// one made before the server read a request carries an earlier serial.
#include "host/linux/held_modifiers_xi.h"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <span>
#include <string_view>

namespace host::linux_backend {
namespace {

struct XIDeviceInfoFree {
  void operator()(XIDeviceInfo* info) const { XIFreeDeviceInfo(info); }
};
struct ModifierMapFree {
  void operator()(XModifierKeymap* map) const { XFreeModifiermap(map); }
};
struct DeviceStateFree {
  void operator()(XDeviceState* state) const { XFreeDeviceState(state); }
};

bool key_in(const char* bits, KeyCode code) { return (bits[code / 8] >> (code % 8)) & 1; }

// Caps Lock, Num Lock and their kind change a lasting state on their press: letting go of one
// and pressing it again would change it twice, and the locks are the user's to set.
bool is_lock(Display* display, KeyCode code) {
  const char* name = XKeysymToString(XkbKeycodeToKeysym(display, code, 0, 0));
  return name && std::string_view(name).ends_with("_Lock");
}

// The key codes of Shift, Control and Mod1 to Mod5 (Alt, Super, AltGr…), without the locks.
std::vector<KeyCode> modifier_keys(Display* display) {
  std::vector<KeyCode> keys;
  const std::unique_ptr<XModifierKeymap, ModifierMapFree> map(XGetModifierMapping(display));
  if (!map) return keys;
  for (int modifier = 0; modifier < 8; ++modifier) {
    if (modifier == LockMapIndex) continue;
    for (int i = 0; i < map->max_keypermod; ++i) {
      const KeyCode code = map->modifiermap[modifier * map->max_keypermod + i];
      if (code == 0 || is_lock(display, code)) continue;
      if (std::find(keys.begin(), keys.end(), code) == keys.end()) keys.push_back(code);
    }
  }
  return keys;
}

// The key codes among `keys` that the device has down, or none when its state cannot be read.
std::vector<KeyCode> keys_down(Display* display, XDevice* device, const std::vector<KeyCode>& keys) {
  std::vector<KeyCode> down;
  const std::unique_ptr<XDeviceState, DeviceStateFree> state(XQueryDeviceState(display, device));
  if (!state) return down;
  const XInputClass* item = state->data;
  for (int i = 0; i < state->num_classes; ++i) {
    if (item->c_class == KeyClass) {
      // The bits are indexed by key code, whatever the device's range of codes.
      const auto* key_state = reinterpret_cast<const XKeyState*>(item);
      for (KeyCode code : keys)
        if (key_in(key_state->keys, code)) down.push_back(code);
    }
    item = reinterpret_cast<const XInputClass*>(reinterpret_cast<const char*>(item) + item->length);
  }
  return down;
}

void select_raw_keys(Display* display, const std::vector<int>& devices) {
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  std::vector<XIEventMask> masks;
  for (int id : devices) masks.push_back({id, static_cast<int>(sizeof bits), bits});
  XISelectEvents(display, DefaultRootWindow(display), masks.data(), static_cast<int>(masks.size()));
}

}  // namespace

Keyboards find_keyboards(Display* display) {
  Keyboards found;
  int opcode = 0, first_event = 0, first_error = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &first_event, &first_error)) return found;
  int major = 2, minor = 2;
  if (XIQueryVersion(display, &major, &minor) != Success || major < 2) return found;
  // A client that has none set gets the first master pointer when it needs one.
  int pointer = 0;
  if (!XIGetClientPointer(display, None, &pointer)) pointer = 0;
  int count = 0;
  const std::unique_ptr<XIDeviceInfo, XIDeviceInfoFree> devices(
      XIQueryDevice(display, XIAllDevices, &count));
  if (!devices) return found;
  const std::span<const XIDeviceInfo> all(devices.get(), static_cast<size_t>(count));
  int master = 0;  // the master keyboard paired with the client's pointer
  for (const XIDeviceInfo& device : all) {
    if (device.use == XIMasterPointer && (device.deviceid == pointer || pointer == 0)) {
      master = device.attachment;
      break;
    }
  }
  for (const XIDeviceInfo& device : all) {
    if (device.use != XISlaveKeyboard || device.attachment != master) continue;
    found.slaves.push_back(device.deviceid);
    // The server names a master's XTEST devices after the master: "Virtual core XTEST keyboard".
    if (device.name && std::string_view(device.name).ends_with(" XTEST keyboard"))
      found.xtest = static_cast<uint32_t>(device.deviceid);
  }
  found.opcode = opcode;
  return found;
}

HeldModifiers::HeldModifiers(Display* display, SyntheticKeyLedger& ledger, Keyboards keyboards)
    : display_(display), ledger_(ledger), keyboards_(std::move(keyboards)) {}

HeldModifiers::~HeldModifiers() = default;

void HeldModifiers::release() {
  if (released_) return;
  released_ = true;
  if (keyboards_.opcode == 0 || keyboards_.slaves.empty()) return;

  // The combined state first: in the common case no modifier is down and nothing more is asked.
  char combined[32] = {};
  XQueryKeymap(display_, combined);
  std::vector<KeyCode> down;
  for (KeyCode code : modifier_keys(display_))
    if (key_in(combined, code)) down.push_back(code);
  if (down.empty()) return;

  // Watched before each keyboard is asked, so that whatever changes after its answer comes as an
  // event, and nothing that happened before it does.
  select_raw_keys(display_, keyboards_.slaves);
  for (int id : keyboards_.slaves) {
    DevicePtr device(XOpenDevice(display_, static_cast<XID>(id)), DeviceClose{display_});
    if (!device) continue;
    const unsigned long since = NextRequest(display_);
    const std::vector<KeyCode> held = keys_down(display_, device.get(), down);
    if (held.empty()) continue;
    for (KeyCode code : held) held_.push_back({device.get(), static_cast<uint32_t>(id), code, since});
    opened_.push_back(std::move(device));
  }
  for (Held& key : held_) send(key, false);
  XSync(display_, False);
}

void HeldModifiers::note_own(KeyCode code, bool press, unsigned long serial) {
  for (const Held& key : held_) {
    if (key.device_id == keyboards_.xtest && key.code == code) {
      own_.push_back({key.device_id, code, press, serial});
      return;
    }
  }
}

void HeldModifiers::restore() {
  if (restored_) return;
  restored_ = true;
  if (held_.empty()) return;
  read_watched_events();
  for (Held& key : held_)
    if (key.hand_down && !key.logically_down) send(key, true);
  // A key that the hand let go of between the read and the press is down now against it.
  read_watched_events();
  for (Held& key : held_)
    if (!key.hand_down && key.logically_down) send(key, false);
  XSync(display_, False);
  held_.clear();
  own_.clear();
  opened_.clear();
}

void HeldModifiers::send(Held& key, bool press) {
  ledger_.record({key.device_id, key.code, press});
  own_.push_back({key.device_id, key.code, press, NextRequest(display_)});
  XTestFakeDeviceKeyEvent(display_, key.device, key.code, press ? True : False, nullptr, 0, 0);
}

void HeldModifiers::read_watched_events() {
  XSync(display_, False);
  XEvent event;
  while (XCheckTypedEvent(display_, GenericEvent, &event)) {
    XGenericEventCookie& cookie = event.xcookie;
    if (cookie.extension != keyboards_.opcode) continue;
    if (cookie.evtype != XI_RawKeyPress && cookie.evtype != XI_RawKeyRelease) continue;
    const CookieData data(display_, cookie);
    if (!data) continue;
    const auto* raw = static_cast<const XIRawEvent*>(cookie.data);
    account(static_cast<uint32_t>(raw->deviceid), static_cast<KeyCode>(raw->detail),
            cookie.evtype == XI_RawKeyPress, cookie.serial);
  }
}

// Every event that reaches the raw stream changed the key's state on its keyboard: a press of a
// key that is down makes none, a release leaves the key up whether it was down or not.
void HeldModifiers::account(uint32_t device_id, KeyCode code, bool press, unsigned long serial) {
  for (Held& key : held_) {
    if (key.device_id != device_id || key.code != code || serial < key.since) continue;
    key.logically_down = press;
    const auto own = std::find_if(own_.begin(), own_.end(), [&](const Own& o) {
      return o.device_id == device_id && o.code == code && o.press == press && o.serial == serial;
    });
    if (own != own_.end()) {
      own_.erase(own);
    } else {
      key.hand_down = press;
    }
    return;
  }
}

}  // namespace host::linux_backend
