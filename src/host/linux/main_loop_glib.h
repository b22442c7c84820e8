// Private to the backend: the main thread's task queue and the state of its event loop, over
// the default GLib main context.
#pragma once

#include <glib.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "host/app.h"

namespace host::linux_backend {

// Tasks posted from any thread run on the main thread (the constructing thread), in order, from
// the default main context; once the loop has ended none runs, and posting fails.
class MainLoop {
 public:
  MainLoop() : main_thread_(std::this_thread::get_id()) {}
  ~MainLoop() { end(); }
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  // What the queue keeps alive while its tasks run, whatever they release.
  void keep_alive_while_running(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  // Any thread; runs the task in place when called on the main thread. Fails once the loop has
  // ended, and the task is then released without running.
  Outcome post(Task task);

  // Main thread. Before the loop starts: whether it is to run at all, or to end at once with
  // the exit code that was requested before it started (`early_exit`), or has ended already.
  enum class Start { Run, ExitRequestedBefore, Ended };
  Start start(int& early_exit);
  // Main thread: an exit request. True when the loop runs and is to quit now; before the start
  // the code is kept for `start`; after the end there is nothing left to do.
  bool exit_requested(int code);
  // Main thread: the loop has ended. No task runs any more; those that never ran are released.
  void end();

 private:
  enum class State { NotStarted, Running, Ended };
  static gboolean on_drain(gpointer self);

  const std::thread::id main_thread_;
  std::weak_ptr<void> owner_;
  std::mutex mutex_;  // guards the fields below, which other threads touch
  State state_ = State::NotStarted;
  std::optional<int> exit_before_run_;
  std::deque<Task> queue_;
  guint drain_source_ = 0;
};

}  // namespace host::linux_backend
