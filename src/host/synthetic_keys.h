// The program's own key events, as the global key listener needs to know them. X11 marks no
// event as synthetic or as anybody's: the listener sees the keys that the program's input
// sessions send exactly as it sees the user's. So each session writes down every key event it is
// about to send, and the listener, which receives every key event in the server's order, takes
// each one of them off as it arrives and leaves everything else to the user.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace host {

// One key event: the keyboard device that it goes through (the backend's device id), its key
// code and its direction.
struct SyntheticKey {
  uint32_t device = 0;
  uint32_t keycode = 0;
  bool press = false;
  friend bool operator==(const SyntheticKey&, const SyntheticKey&) = default;
};

// A ring of the key events sent and not yet seen by the listener. One writer at a time (the
// sessions, which take their own lock around each event), one reader (the listener's thread);
// neither ever waits for the other on the listener's side.
//
// An event that the server drops without a trace (a press of a modifier key that is already down
// on its device) would stay at the head and make the listener take the user's next events for
// the program's. A session therefore ends with a fence: after its last event it tells the
// listener, through the server and so behind every event it sent, how many events had been
// written down by then, and the listener forgets whatever of those it has not seen.
class SyntheticKeyLedger {
 public:
  static constexpr uint64_t kCapacity = 4096;

  // --- the listener's side, on its thread ----------------------------------------------------
  // The listener starts reading, at `fence_target` (where the backend delivers the fences; not
  // 0), or stops. Events sent while nobody reads are not written down.
  void open(uint64_t fence_target);
  void close();
  // Whether `key`, which the server has just delivered, is the next event that a session sent;
  // it is then taken off. A single atomic read when no event is outstanding.
  bool take(const SyntheticKey& key);
  // A fence: the events written before the `count`-th have all been delivered or never will be.
  void pass(uint64_t count);

  // --- the sessions' side, one thread at a time -----------------------------------------------
  // Where fences go, or 0 when no listener reads.
  uint64_t fence_target() const { return fence_target_.load(std::memory_order_acquire); }
  // Writes down an event that is about to be sent. When the listener has fallen `kCapacity`
  // events behind, waits for it a little, then leaves the event out.
  void record(const SyntheticKey& key);
  // How many events have been written down so far: the count that a fence carries.
  uint64_t recorded() const { return written_.load(std::memory_order_relaxed); }

 private:
  std::array<SyntheticKey, kCapacity> ring_{};
  std::atomic<uint64_t> written_{0};  // only the writer stores it
  std::atomic<uint64_t> read_{0};     // only the reader stores it
  std::atomic<uint64_t> fence_target_{0};
};

}  // namespace host
