// Threads of the program's own, all started one way: POSIX threads, with a stack of a chosen
// size where one is asked for.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "result.h"

namespace host {

// A started thread. Dropping the handle without joining detaches the thread, which then keeps
// no resources after it ends.
class JoinableThread {
 public:
  virtual ~JoinableThread() = default;
  // Waits for the thread's end; fails (with the system's text) when it cannot, or did already.
  virtual Outcome join() = 0;
};

// Any thread. Runs `body` on a new thread with a stack of `stack_size` bytes (0: the system's
// default size); the error is the system's text for the failure.
Result<std::unique_ptr<JoinableThread>> start_thread(std::function<void()> body,
                                                     size_t stack_size = 0);

}  // namespace host
