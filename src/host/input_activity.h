// Whether the program's own input sessions may be sending key events at this moment. X11 marks
// no event as synthetic or as anybody's, so the global key listener, which sees the program's
// own keystrokes like the user's, asks this to tell the two apart.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace host {

class InputSessionActivity {
 public:
  using Clock = std::chrono::steady_clock;
  // How long after a session has closed its last events may still be on their way to the
  // listener: the server has taken them, but the listener's thread may not have read them yet.
  static constexpr std::chrono::milliseconds kDeliveryMargin{200};

  explicit InputSessionActivity(std::function<Clock::time_point()> now = Clock::now)
      : now_(std::move(now)) {}

  // One session counted as open from its making until `close` (or its destruction): a session
  // holds one and closes it after the key events of its own close, which are its too.
  class Counted {
   public:
    explicit Counted(InputSessionActivity& activity);
    ~Counted() { close(); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    void close();

   private:
    InputSessionActivity* activity_;
  };

  // Any thread: a session is open, or one closed less than `kDeliveryMargin` ago.
  bool active() const;

 private:
  std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;  // guards the fields below: sessions and the listener both touch them
  int open_ = 0;
  std::optional<Clock::time_point> last_closed_;
};

}  // namespace host
