// Whether the program's own input sessions may be sending key events at this moment. X11 marks
// no event as synthetic or as anybody's, so the global key listener, which sees the program's
// own keystrokes like the user's, asks this to tell the two apart.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "services.h"

namespace host {

class InputSessionActivity {
 public:
  using Clock = std::chrono::steady_clock;
  // How long after a session has closed its last events may still be on their way to the
  // listener: the server has taken them, but the listener's thread may not have read them yet.
  static constexpr std::chrono::milliseconds kDeliveryMargin{200};

  explicit InputSessionActivity(std::function<Clock::time_point()> now = Clock::now)
      : now_(std::move(now)) {}

  // Any thread: a session is open, or one closed less than `kDeliveryMargin` ago.
  bool active() const;

  // Wraps `session` so that this activity counts it from now until it closes.
  std::unique_ptr<InputSession> track(std::unique_ptr<InputSession> session);

 private:
  friend class TrackedInputSession;
  void opened();
  void closed();

  std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;  // guards the fields below: sessions and the listener both touch them
  int open_ = 0;
  std::optional<Clock::time_point> last_closed_;
};

}  // namespace host
