// The global-shortcut plugin's service: passive key grabs on the X root window, read back through
// a GDK event filter on the main thread.
#include <algorithm>
#include <array>
#include <optional>

#include "host/linux/shortcuts_x11.h"

#include <gdk/gdkx.h>

#include "host/guarded.h"
#include "host/linux/error_trap_gdk.h"
#include "host/linux/gobject.h"
#include "host/linux/x11.h"

namespace host::linux_backend {
namespace {

// The eight X modifier bits; masking a key event's state with them drops pointer-button bits,
// which would otherwise make a press never equal a grab's mask.
constexpr unsigned kModifierBits = ShiftMask | LockMask | ControlMask | Mod1Mask | Mod2Mask |
                                   Mod3Mask | Mod4Mask | Mod5Mask;

// Maps the shortcut's modifier bits to an X mask, clearing each bit it knows; any bit left over
// makes the shortcut unsupported. Example: Control|Shift gives ControlMask|ShiftMask.
std::optional<unsigned> x11_modifiers(uint32_t mods) {
  static constexpr std::pair<uint32_t, unsigned> kTable[] = {
      {modifiers::kControl, ControlMask},
      {modifiers::kShift, ShiftMask},
      {modifiers::kSuper, Mod4Mask},
      {modifiers::kAlt, Mod1Mask},
  };
  unsigned mask = 0;
  for (const auto& [bit, x11] : kTable) {
    if (mods & bit) {
      mask |= x11;
      mods &= ~bit;
    }
  }
  if (mods != 0) return std::nullopt;
  return mask;
}

// Only keys in this table can be grabbed; any other key yields nullopt.
std::optional<KeySym> x11_keysym(uint32_t key) {
  static constexpr std::pair<uint32_t, KeySym> kTable[] = {
      {keys::kSpace, XK_space},
  };
  for (const auto& [code, sym] : kTable)
    if (code == key) return sym;
  return std::nullopt;
}

struct ModifierMapFree {
  void operator()(XModifierKeymap* map) const { XFreeModifiermap(map); }
};

// The modifier bit that carries Num_Lock in the current mapping (usually Mod2).
unsigned num_lock_mask(Display* display) {
  // Mod2Mask stands when Num_Lock has no key code or the mapping cannot be read.
  unsigned mask = Mod2Mask;
  KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
  std::unique_ptr<XModifierKeymap, ModifierMapFree> map(XGetModifierMapping(display));
  if (!map) return mask;
  if (num_lock != 0) {
    // Rows follow X's modifier order (Shift, Lock, Control, Mod1…Mod5), so Num_Lock found in row 4
    // gives 1u << 4, Mod2Mask.
    for (int mod = 0; mod < 8; ++mod)
      for (int k = 0; k < map->max_keypermod; ++k)
        if (map->modifiermap[mod * map->max_keypermod + k] == num_lock) mask = 1u << mod;
  }
  return mask;
}

class X11ShortcutService final : public X11Shortcuts {
 public:
  X11ShortcutService(GdkDisplay* display, ShortcutDispatch dispatch)
      : display_(GDK_X11_DISPLAY(g_object_ref(display))), dispatch_(std::move(dispatch)) {
    Display* x = GDK_DISPLAY_XDISPLAY(gdk());
    root_window_ = gdk_x11_window_get_xid(gdk_get_default_root_window());
    // A held key then sends repeated presses only, no release between them.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(x, True, &supported);
    // The filter gets `this` as its data, so it must be removed before the object goes; the
    // destructor does that through close().
    gdk_window_add_filter(gdk_get_default_root_window(), filter, this);
  }

  ~X11ShortcutService() override { close(); }

  void close() override {
    // close() may run twice, by an explicit call and again by the destructor; only the first does
    // anything.
    if (closed_) return;
    closed_ = true;
    gdk_window_remove_filter(gdk_get_default_root_window(), filter, this);
    {
      XErrorTrap trap(gdk());
      for (const Grab& grab : grabs_) ungrab(grab);
    }
    grabs_.clear();
  }

  Outcome register_shortcut(const Shortcut& shortcut) override {
    if (closed_) return fail("Unable to register hotkey: the application has ended");
    auto mask = x11_modifiers(shortcut.mods);
    if (!mask) return fail("Unable to register hotkey: unsupported modifiers");
    auto sym = x11_keysym(shortcut.key);
    if (!sym) return fail("Unable to register hotkey: unsupported key");
    // Registering a shortcut that is already grabbed succeeds without grabbing again.
    if (find(shortcut) != grabs_.end()) return {};
    Display* x = GDK_DISPLAY_XDISPLAY(gdk());
    KeyCode code = XKeysymToKeycode(x, *sym);
    // A key code of 0 means the keysym is on no key of the current keyboard map.
    if (code == 0) return fail("Unable to register hotkey: the key has no key code on this keyboard");

    // The Num Lock bit is read at registration and kept, so ungrab and the filter use the same
    // variants as the grab.
    Grab grab{shortcut, code, *mask, num_lock_mask(x)};
    XErrorTrap trap(gdk());
    for (unsigned variant : variants(grab))
      XGrabKey(x, code, variant, root_window_, False, GrabModeAsync, GrabModeAsync);
    // The result waits for the server's answer, so a grab that another client holds shows up here.
    const int error = trap.result();
    if (error != 0) {
      {
        // Some of the four variants may have been grabbed before the error; all are released under
        // their own trap, and the error reported is the first one.
        XErrorTrap undo(gdk());
        ungrab(grab);
      }
      if (error == BadAccess)
        return fail("Unable to register hotkey: the key combination is already grabbed by "
                    "another application");
      return fail("Unable to register hotkey: X error " + std::to_string(error));
    }
    grabs_.push_back(grab);
    return {};
  }

  Outcome unregister_shortcut(const Shortcut& shortcut) override {
    auto it = find(shortcut);
    if (it == grabs_.end()) return fail("Unable to unregister hotkey: the shortcut is not registered");
    XErrorTrap trap(gdk());
    ungrab(*it);
    const int error = trap.result();
    // The grab is dropped even when the ungrab reported an error, so the shortcut counts as
    // unregistered either way.
    grabs_.erase(it);
    if (error != 0) return fail("Unable to unregister hotkey: X error " + std::to_string(error));
    return {};
  }

 private:
  struct Grab {
    Shortcut shortcut;
    KeyCode code;
    unsigned mask;
    unsigned num_lock;
    // Whether a press was dispatched and its release is still owed; it filters auto-repeat presses
    // and pairs each release with one press.
    bool down = false;
  };

  // The grab must also fire with Caps Lock or Num Lock on, which X counts as modifiers.
  static std::array<unsigned, 4> variants(const Grab& g) {
    return {g.mask, g.mask | LockMask, g.mask | g.num_lock, g.mask | LockMask | g.num_lock};
  }

  void ungrab(const Grab& grab) {
    Display* x = GDK_DISPLAY_XDISPLAY(gdk());
    for (unsigned variant : variants(grab)) XUngrabKey(x, grab.code, variant, root_window_);
  }

  std::vector<Grab>::iterator find(const Shortcut& shortcut) {
    return std::find_if(grabs_.begin(), grabs_.end(),
                        [&](const Grab& g) { return g.shortcut == shortcut; });
  }

  // Runs for every X event on the root window; an exception in handling is contained here and the
  // event then goes on to GDK.
  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    GdkFilterReturn result = GDK_FILTER_CONTINUE;
    guarded("a shortcut event", [&] { result = filter_event(native, data); });
    return result;
  }

  static GdkFilterReturn filter_event(GdkXEvent* native, gpointer data) {
    auto* self = static_cast<X11ShortcutService*>(data);
    const XEvent* event = static_cast<const XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const XKeyEvent& key = event->xkey;
    // Passive grabs report the key on the grab window, the root; events for other windows are not
    // ours.
    if (key.window != self->root_window_) return GDK_FILTER_CONTINUE;

    for (Grab& grab : self->grabs_) {
      if (grab.code != key.keycode) continue;
      if (event->type == KeyPress) {
        // Caps Lock and the Num Lock bit are ignored so every variant matches. Example: state
        // Control|Lock|Mod2 with Num Lock on Mod2 gives Control, equal to a Control grab.
        const unsigned held = key.state & kModifierBits & ~(LockMask | grab.num_lock);
        if (held != grab.mask) continue;
        // A held key repeats its press; only the first one counts.
        if (grab.down) return GDK_FILTER_REMOVE;
        grab.down = true;
        // Copied before dispatch, since the callback may unregister and erase this grab while it
        // runs.
        const Shortcut shortcut = grab.shortcut;
        self->dispatch_(shortcut, ShortcutState::Pressed);
      } else {
        // The modifiers may already be up when the key itself is released.
        if (!grab.down) continue;
        grab.down = false;
        const Shortcut shortcut = grab.shortcut;
        self->dispatch_(shortcut, ShortcutState::Released);
      }
      // A matched press or release is consumed so GDK does not deliver it further.
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }

  GdkDisplay* gdk() const { return GDK_DISPLAY(display_.get()); }

  GObjectPtr<GdkX11Display> display_;
  ShortcutDispatch dispatch_;
  ::Window root_window_ = 0;
  std::vector<Grab> grabs_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<X11Shortcuts> make_x11_shortcut_service(GdkDisplay* display,
                                                        ShortcutDispatch dispatch) {
  return std::make_unique<X11ShortcutService>(display, std::move(dispatch));
}

}  // namespace host::linux_backend
