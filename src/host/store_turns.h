// The order in which a credential store's operations run. A write (keeping or removing the item)
// may have to ask the user to unlock the store first, and the user may never answer: a read must
// not wait for that. So writes run one at a time, in the order of the calls, each after
// everything called before it; a read runs once the writes called before it have finished, but
// passes a write that waits for the user, and everything queued behind that write. Reads do not
// wait for one another.
// Main thread only: every call, and every turn's `waiting_for_user` and `finish`.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

namespace host {

class StoreTurns {
  struct State;

 public:
  // The running operation's hold on its turn; copies share it.
  class Turn {
   public:
    // From `true` until `false`, the operation waits for the user's answer (an unlock prompt).
    void waiting_for_user(bool waiting) const;
    // Ends the turn, so that what waits behind it may start; later calls do nothing.
    void finish() const;

   private:
    friend class StoreTurns;
    Turn(std::weak_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    std::weak_ptr<State> state_;
    uint64_t id_;
  };
  using Operation = std::function<void(Turn)>;

  StoreTurns();

  // Starts `operation` when its turn comes, maybe inside the call.
  void write(Operation operation);
  void read(Operation operation);
  // Operations that have not started never start; those under way keep their turns.
  void close();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace host
