/*
 * Puts text into the focused application through a host input session and the clipboard.
 * insert_text and replace_with hide the widget, wait for focus to move to the application below,
 * then call paste_text. replace_with first selects and deletes characters in a session of its own,
 * closed before paste_text opens another. OpenSession closes its session on every return path. All
 * text goes through without_control_characters before it reaches the clipboard or is typed.
 */
#include "insertion.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace vornell {
namespace {

using host::KeyDirection;
using host::NamedKey;

// Closes the session on every way out, so that no key it pressed stays down after a failure.
class OpenSession {
 public:
  // Takes ownership of a non-null session; get dereferences it without a check.
  explicit OpenSession(std::unique_ptr<host::InputSession> session) : session_(std::move(session)) {}
  ~OpenSession() { close(); }
  OpenSession(OpenSession&&) = default;
  // The defaulted move lets Result<OpenSession> hold it; a moved-from object holds a null session,
  // so its destructor closes nothing.
  OpenSession& operator=(OpenSession&&) = delete;

  host::InputSession& get() const { return *session_; }
  // Calling close twice is harmless: the second call, or the destructor after an explicit close,
  // finds a null pointer and does nothing.
  void close() {
    if (session_) session_->input_session_close();
    session_.reset();
  }

 private:
  std::unique_ptr<host::InputSession> session_;
};

host::Result<OpenSession> open_session(host::Runtime& app) {
  auto session = app.input_session_new(default_input_settings());
  if (!session) return std::unexpected(session.error());
  return host::Result<OpenSession>(std::in_place, std::move(*session));
}

// Window operations never fail a command.
void hide(host::Window* window) {
  if (window) (void)window->hide();
}
void show(host::Window* window) {
  if (window) (void)window->show();
}

// The count is capped: erase 10000 sends 4000 Left-arrow clicks. Shift is held while the arrows
// extend the selection, then released before Backspace deletes it. If a click fails with Shift
// still down, release_keys_on_close lets it go when the session closes.
host::Outcome erase_left(host::InputSession& session, uint64_t erase) {
  const uint64_t clicks = std::min(erase, erase_cap);
  if (auto s = session.input_key(NamedKey::Shift, KeyDirection::Press); !s) return s;
  for (uint64_t i = 0; i < clicks; ++i)
    if (auto s = session.input_key(NamedKey::LeftArrow, KeyDirection::Click); !s) return s;
  if (auto s = session.input_key(NamedKey::Shift, KeyDirection::Release); !s) return s;
  return session.input_key(NamedKey::Backspace, KeyDirection::Click);
}

}  // namespace

// Works byte by byte. "a\x1b[b" becomes "a[b", while "é" (0xC3 0xA9) is kept. For a C1 character
// both bytes are dropped. A 0xC2 that is the last byte is kept.
std::string without_control_characters(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') continue;
    if (byte == 0x7f) continue;
    // U+0080 to U+009F, in UTF-8 0xC2 followed by 0x80 to 0x9F.
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        ++i;
        continue;
      }
    }
    kept.push_back(text[i]);
  }
  return kept;
}

host::InputSettings default_input_settings() {
  // Each key event waits key_event_delay_ms (20). release_keys_on_close makes closing a session
  // let go of any key it still holds.
  return host::InputSettings{.key_event_delay_ms = key_event_delay_ms, .release_keys_on_close = true};
}

host::Outcome paste_text(host::Runtime& app, std::string_view text, host::Window* window) {
  host::Clipboard& clipboard = app.clipboard();
  // The clipboard is written before any key is sent; if the write fails, nothing is pressed.
  if (!clipboard.available()) return host::fail(std::string(kNoClipboardText));
  if (!clipboard.clipboard_set_text(without_control_characters(text)))
    return host::fail(std::string(kClipboardRefusedText));

  auto session = open_session(app);
  if (!session) return std::unexpected(session.error());
  host::InputSession& keys = session->get();
  if (auto s = keys.input_key(paste_modifier, KeyDirection::Press); !s) return s;
  if (auto s = keys.input_key(paste_key, KeyDirection::Click); !s) return s;
  if (auto s = keys.input_key(paste_modifier, KeyDirection::Release); !s) return s;

  // The wait of paste_settle_ms (220) comes before show, so the pasting application reads the
  // clipboard while the widget is still hidden.
  app.sleep_ms(paste_settle_ms);
  show(window);
  // Closed explicitly before returning; the destructor then finds nothing to close.
  session->close();
  return {};
}

host::Outcome insert_text(host::Runtime& app, host::Window* window, std::string_view text) {
  hide(window);
  // The caller waits at least hide_settle_ms + paste_settle_ms = 380 ms on success, on the main
  // thread.
  app.sleep_ms(hide_settle_ms);
  return paste_text(app, text, window);
}

host::Result<bool> type_text(host::Runtime& app, host::Window* window, std::string_view text) {
  if (window) {
    // A failed focus query counts as not focused.
    if (auto focused = window->is_focused(); focused && *focused) return false;
  }
  auto session = open_session(app);
  if (!session) return std::unexpected(session.error());
  // Text that is empty after filtering still opens a session and answers true, but types nothing.
  if (const std::string typed = without_control_characters(text); !typed.empty()) {
    if (auto s = session->get().input_text(typed); !s) return std::unexpected(s.error());
  }
  return true;
}

host::Outcome replace_with(host::Runtime& app, host::Window* window, uint64_t erase,
                          std::string_view text) {
  hide(window);
  app.sleep_ms(hide_settle_ms);
  {
    auto session = open_session(app);
    if (!session) return std::unexpected(session.error());
    // erase 0 sends nothing, because a lone Backspace would still delete one character.
    if (erase > 0) {
      if (auto s = erase_left(session->get(), erase); !s) return s;
    }
  }
  return paste_text(app, text, window);
}

}  // namespace vornell
