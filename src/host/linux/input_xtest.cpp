// The keyboard input synthesiser over XTest. Each session speaks over an X connection of its
// own, so its events, keyboard look-ups and temporary key mappings never touch GDK's connection.
//
// Text is typed as the keysyms of its characters: a character that some key of the current
// keyboard layout types (alone or with Shift, in the current group and lock state) is sent as
// that key; any other character is given, for a moment, to a keycode that the layout leaves
// without symbols, and sent as that keycode.
//
// Every key event is written down in the ledger that the key listener reads, with the keyboard
// it goes through, so that the listener leaves it out; a session ends with the ledger's fence.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "host/linux/input_xtest.h"

#include <X11/extensions/XTest.h>
#include <glib.h>

#include "host/linux/held_modifiers_xi.h"
#include "host/linux/keys_xi2.h"
#include "host/linux/x11.h"

namespace host::linux_backend {
namespace {

// How long the X clients get to read a key event of a borrowed keycode before that keycode
// changes again: a client translates the keycode only when it handles the event, with the key
// mapping that the server has at that moment.
constexpr auto kRemapSettle = std::chrono::milliseconds(100);

// How long the server waits before a press of the key whose release it has just taken. Without
// a wait both come in one millisecond, and clients that tell key repeat by a release and a press
// of one key at one time (or less than 2 ms apart) drop both: LibreOffice typed "balloon" as
// "balon". The server does the waiting (XTest's delay), so only such presses pay for it.
constexpr unsigned long kSameKeyGapMs = 2;

struct XkbDescFree {
  void operator()(XkbDescPtr desc) const { XkbFreeKeyboard(desc, 0, True); }
};
using XkbDescOwned = std::unique_ptr<XkbDescRec, XkbDescFree>;

class XTestSession;

// The open sessions, so that the keys they hold can be released from any thread when the program
// ends in the middle of a command. The lock also covers every fake key event and its record, so
// a release from another thread never falls between an event and its record. Never destroyed: a
// signal may come while static objects are being destroyed.
struct OpenSessions {
  std::mutex mutex;
  std::vector<XTestSession*> sessions;
  bool input_ended = false;
};
OpenSessions& open_sessions() {
  static OpenSessions* all = new OpenSessions;
  return *all;
}

KeySym keysym_of(char32_t c) {
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
  return 0x01000000 | c;
}

KeySym named_keysym(NamedKey key) {
  switch (key) {
    case NamedKey::Control: return XK_Control_L;
    case NamedKey::Command: return XK_Super_L;
    case NamedKey::Shift: return XK_Shift_L;
    case NamedKey::LeftArrow: return XK_Left;
    case NamedKey::Backspace: return XK_BackSpace;
    case NamedKey::Insert: return XK_Insert;
  }
  return NoSymbol;
}

// The code points of UTF-8 text, NUL characters included (GLib's whole-string converters stop
// at the first); nothing for text that is not UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string chars;
  const char* at = text.data();
  const char* const end = at + text.size();
  while (at < end) {
    if (*at == '\0') {
      chars.push_back(U'\0');
      ++at;
      continue;
    }
    const gunichar c = g_utf8_get_char_validated(at, end - at);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return std::nullopt;
    chars.push_back(c);
    at = g_utf8_next_char(at);
  }
  return chars;
}

// The keysyms that type `text`: line breaks as Return (CR LF as one), tabs as Tab; other control
// characters have no key and are left out.
std::vector<KeySym> text_keysyms(const std::u32string& text) {
  std::vector<KeySym> syms;
  for (size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (c == U'\r') {
      if (i + 1 < text.size() && text[i + 1] == U'\n') continue;
      syms.push_back(XK_Return);
    } else if (c == U'\n') {
      syms.push_back(XK_Return);
    } else if (c == U'\t') {
      syms.push_back(XK_Tab);
    } else if (c >= 0x20 && !(c >= 0x7f && c < 0xa0)) {
      syms.push_back(keysym_of(c));
    }
  }
  return syms;
}

class XTestSession final : public InputSession {
 public:
  XTestSession(XDisplayPtr display, const InputSettings& settings, SyntheticKeyLedger& ledger,
               Keyboards keyboards)
      : display_(std::move(display)),
        settings_(settings),
        ledger_(ledger),
        xtest_keyboard_(keyboards.xtest),
        held_modifiers_(display_.get(), ledger, std::move(keyboards)) {}
  ~XTestSession() override { input_session_close(); }

  // Adds the session to the open ones; false once input has ended for the program.
  bool enlist() {
    std::lock_guard lock(open_sessions().mutex);
    if (open_sessions().input_ended) return false;
    open_sessions().sessions.push_back(this);
    return true;
  }

  // Releases every key that the session holds, at once, puts back the user's modifiers and
  // sends nothing more. Called with the open sessions' lock held, from any thread: Xlib was made
  // thread-aware at start-up.
  void release_held_now() {
    if (!display_ || ended_) return;
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) send(*it, false, 0);
    held_.clear();
    end_sending();
    ended_ = true;
  }

  Outcome input_key(NamedKey key, KeyDirection direction) override {
    const KeyCode code = XKeysymToKeycode(x(), named_keysym(key));
    return key_event(code, direction);
  }

  Outcome input_text(std::string_view text) override {
    auto decoded = decode_utf8(text);
    if (!decoded) return fail(std::string(kInputTextFailed));
    const std::vector<KeySym> syms = text_keysyms(*decoded);
    if (syms.empty()) return {};
    XkbDescOwned xkb(XkbGetMap(x(), XkbAllClientInfoMask, XkbUseCoreKbd));
    XkbStateRec state{};
    if (!xkb || XkbGetState(x(), XkbUseCoreKbd, &state) != Success)
      return fail(std::string(kInputTextFailed));
    const KeyCode shift = XKeysymToKeycode(x(), XK_Shift_L);

    // Where the layout types a keysym: the keycode, and whether Shift is needed.
    struct Stroke {
      KeyCode code = 0;
      bool shift = false;
    };
    std::map<KeySym, Stroke> layout;
    std::vector<KeySym> missing;
    for (KeySym sym : syms) {
      if (layout.contains(sym) || std::find(missing.begin(), missing.end(), sym) != missing.end()) continue;
      if (auto stroke = find_in_layout(xkb.get(), state, sym, shift != 0)) {
        layout[sym] = Stroke{stroke->first, stroke->second};
      } else {
        missing.push_back(sym);
      }
    }
    const std::vector<KeyCode> spare = missing.empty() ? std::vector<KeyCode>{} : spare_keycodes();

    // The text goes in runs; each run borrows at most one spare keycode per missing keysym, all
    // in one change of the map. A text whose missing keysyms fit in the spare keycodes is one run:
    // the map changes twice, once to borrow and once to give back. Shift stays down across
    // characters that all need it.
    std::map<KeySym, KeyCode> borrowed;
    bool shifted = false;
    KeyCode released = 0;  // the key of the last event, when that was a release
    const auto shift_to = [&](bool down) {
      if (shifted == down) return true;
      shifted = down;
      const unsigned long gap = down && released == shift ? kSameKeyGapMs : 0;
      released = down ? 0 : shift;
      return fake(shift, down, gap);
    };
    for (size_t i = 0; i < syms.size();) {
      std::map<KeySym, KeyCode> run;
      size_t end = i;
      for (; end < syms.size(); ++end) {
        const KeySym sym = syms[end];
        if (layout.contains(sym) || run.contains(sym)) continue;
        if (run.size() == spare.size()) break;
        run[sym] = spare[run.size()];
      }
      if (end == i) return fail(std::string(kInputTextFailed));  // no keycode to borrow
      if (!run.empty()) {
        if (!borrowed.empty()) std::this_thread::sleep_for(kRemapSettle);
        std::map<KeyCode, KeySym> mapping;
        for (const auto& [sym, code] : run) mapping[code] = sym;
        if (!borrow(mapping)) return fail(std::string(kInputTextFailed));
        borrowed = run;
      }
      for (; i < end; ++i) {
        const KeySym sym = syms[i];
        Stroke stroke = layout.contains(sym) ? layout[sym] : Stroke{borrowed.at(sym), false};
        if (!shift_to(stroke.shift)) return fail(std::string(kInputTextFailed));
        const unsigned long gap = stroke.code == released ? kSameKeyGapMs : 0;
        if (!fake(stroke.code, true, gap) || !fake(stroke.code, false))
          return fail(std::string(kInputTextFailed));
        released = stroke.code;
      }
    }
    if (!shift_to(false)) return fail(std::string(kInputTextFailed));
    if (!borrowed.empty()) {
      std::this_thread::sleep_for(kRemapSettle);
      give_back();
    }
    return {};
  }

  void input_session_close() override {
    if (!display_) return;
    if (settings_.release_keys_on_close) {
      std::vector<KeyCode> held;
      {
        std::lock_guard lock(open_sessions().mutex);
        held = held_;
      }
      for (auto it = held.rbegin(); it != held.rend(); ++it) (void)post(*it, false);
    }
    give_back();
    std::lock_guard lock(open_sessions().mutex);
    if (!ended_) end_sending();
    auto& all = open_sessions().sessions;
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
    held_.clear();
    XSync(x(), False);
    display_.reset();
  }

 private:
  Display* x() const { return display_.get(); }

  Outcome key_event(KeyCode code, KeyDirection direction) {
    const bool press = direction != KeyDirection::Release;
    if (code == 0) return failure(press);
    if (press) {
      if (!post(code, true)) return failure(true);
      if (direction == KeyDirection::Press) return {};
    }
    if (!post(code, false)) return failure(false);
    return {};
  }

  static Outcome failure(bool press) {
    return fail(std::string(press ? kInputPressFailed : kInputReleaseFailed));
  }

  // A press or release of the session's own: waits first.
  bool post(KeyCode code, bool press) {
    std::this_thread::sleep_for(std::chrono::milliseconds(settings_.key_event_delay_ms));
    return fake(code, press);
  }

  // Every key event of the session goes through here and is recorded: a press adds its key to
  // what the session holds, a release takes it away. The first one lets go of the user's
  // modifiers. The server waits `delay_ms` before it takes the event.
  bool fake(KeyCode code, bool press, unsigned long delay_ms = 0) {
    std::lock_guard lock(open_sessions().mutex);
    if (!display_ || ended_ || code == 0) return false;
    held_modifiers_.release();
    if (!send(code, press, delay_ms)) return false;
    XSync(x(), False);
    if (press) {
      held_.push_back(code);
    } else if (auto it = std::find(held_.rbegin(), held_.rend(), code); it != held_.rend()) {
      held_.erase(std::next(it).base());
    }
    return true;
  }

  // One core XTest event, through the master's XTEST keyboard, written down first.
  bool send(KeyCode code, bool press, unsigned long delay_ms) {
    sent_ = true;
    ledger_.record({xtest_keyboard_, code, press});
    held_modifiers_.note_own(code, press, NextRequest(x()));
    return XTestFakeKeyEvent(x(), code, press ? True : False, delay_ms);
  }

  // After the session's last key: the user's modifiers go back as the hand holds them, and the
  // listener gets the fence behind everything sent.
  void end_sending() {
    if (!sent_) return;
    held_modifiers_.restore();
    XSync(x(), False);
    send_synthetic_key_fence(x(), ledger_);
  }

  // A key of the layout that gives `sym` in the keyboard's current group and lock state,
  // without modifiers or else with Shift.
  static std::optional<std::pair<KeyCode, bool>> find_in_layout(XkbDescPtr xkb,
                                                                 const XkbStateRec& state,
                                                                 KeySym sym, bool have_shift) {
    for (bool with_shift : {false, true}) {
      if (with_shift && !have_shift) break;
      const unsigned mods = state.locked_mods | (with_shift ? ShiftMask : 0);
      const unsigned core = XkbBuildCoreState(mods, state.group);
      for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
        unsigned consumed = 0;
        KeySym out = NoSymbol;
        if (XkbTranslateKeyCode(xkb, static_cast<KeyCode>(code), core, &consumed, &out) &&
            out == sym)
          return std::pair{static_cast<KeyCode>(code), with_shift};
      }
    }
    return std::nullopt;
  }

  // Keycodes to which the current mapping gives no symbol at all.
  std::vector<KeyCode> spare_keycodes() {
    int min = 0, max = 0;
    XDisplayKeycodes(x(), &min, &max);
    int per = 0;
    XFreePtr<KeySym> map(
        XGetKeyboardMapping(x(), static_cast<KeyCode>(min), max - min + 1, &per));
    std::vector<KeyCode> spare;
    if (!map) return spare;
    for (int code = min; code <= max; ++code) {
      const KeySym* syms = map.get() + (code - min) * per;
      if (std::all_of(syms, syms + per, [](KeySym s) { return s == NoSymbol; }))
        spare.push_back(static_cast<KeyCode>(code));
    }
    return spare;
  }

  // Gives the keycodes their keysyms for as long as the session needs them. Every change of the
  // keyboard map makes its clients re-read it (a window manager re-grabs all its keys), so all
  // of them change in one request.
  bool borrow(const std::map<KeyCode, KeySym>& keys) {
    for (const auto& [code, sym] : keys)
      if (std::find(borrowed_.begin(), borrowed_.end(), code) == borrowed_.end()) borrowed_.push_back(code);
    return set_keysyms(keys);
  }

  // Gives every borrowed keycode its empty mapping back, in one request.
  void give_back() {
    std::map<KeyCode, KeySym> empty;
    for (KeyCode code : borrowed_) empty[code] = NoSymbol;
    borrowed_.clear();
    (void)set_keysyms(empty);
  }

  // One XKB request that gives each keycode of `keys` its keysym on the one level of one group
  // (typed alike in every group and with Shift), or no symbol at all for NoSymbol. The request
  // covers the lowest to the highest of the keycodes; the keys between are sent back exactly as
  // the server has just given them, so they keep every group and level they have.
  bool set_keysyms(const std::map<KeyCode, KeySym>& keys) {
    if (keys.empty()) return true;
    XkbDescOwned xkb(XkbGetMap(x(), XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
    if (!xkb || !xkb->map || !xkb->map->key_sym_map) return false;
    for (const auto& [code, sym] : keys) {
      XkbSymMapRec& map = xkb->map->key_sym_map[code];
      std::fill(std::begin(map.kt_index), std::end(map.kt_index), XkbOneLevelIndex);
      if (sym == NoSymbol) {
        (void)XkbResizeKeySyms(xkb.get(), code, 0);
        map.group_info = 0;
        map.width = 0;
        continue;
      }
      KeySym* syms = XkbResizeKeySyms(xkb.get(), code, 1);
      if (!syms) return false;
      syms[0] = sym;
      map.group_info = XkbSetNumGroups(0, 1);
      map.width = 1;
    }
    XkbMapChangesRec changes{};
    changes.changed = XkbKeySymsMask;
    changes.first_key_sym = keys.begin()->first;
    changes.num_key_syms = static_cast<unsigned char>(keys.rbegin()->first - keys.begin()->first + 1);
    const bool sent = XkbChangeMap(x(), xkb.get(), &changes);
    XSync(x(), False);
    return sent;
  }

  XDisplayPtr display_;
  InputSettings settings_;
  SyntheticKeyLedger& ledger_;
  uint32_t xtest_keyboard_;
  HeldModifiers held_modifiers_;  // guarded by the open sessions' lock, like the two below
  std::vector<KeyCode> held_;
  bool ended_ = false;  // input has ended, nothing more is sent
  bool sent_ = false;
  std::vector<KeyCode> borrowed_;
};

}  // namespace

Result<std::unique_ptr<InputSession>> open_xtest_session(const std::string& display_name,
                                                         const InputSettings& settings,
                                                         SyntheticKeyLedger& ledger) {
  XDisplayPtr display = open_x_display(display_name);
  if (!display) return fail(std::string(kInputNoConnection));
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display.get(), &event, &error, &major, &minor))
    return fail(std::string(kInputNoConnection));
  int opcode = 0;
  major = XkbMajorVersion;
  minor = XkbMinorVersion;
  if (!XkbQueryExtension(display.get(), &opcode, &event, &error, &major, &minor))
    return fail(std::string(kInputNoConnection));
  Keyboards keyboards = find_keyboards(display.get());
  auto session =
      std::make_unique<XTestSession>(std::move(display), settings, ledger, std::move(keyboards));
  if (!session->enlist()) return fail(std::string(kInputNoConnection));
  return session;
}

void end_input_releasing_held_keys() {
  std::lock_guard lock(open_sessions().mutex);
  open_sessions().input_ended = true;
  for (XTestSession* session : open_sessions().sessions) session->release_held_now();
}

}  // namespace host::linux_backend
