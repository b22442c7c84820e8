#include "host/linux/main_loop_glib.h"

#include <string>
#include <string_view>

#include "host/guarded.h"

namespace host::linux_backend {
namespace {
constexpr std::string_view kLoopEnded = "the event loop has ended";
}  // namespace

Outcome MainLoop::post(Task task) {
  if (on_main_thread()) {
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::Ended) return fail(std::string(kLoopEnded));
    }
    task();
    return {};
  }
  std::unique_lock lock(mutex_);
  if (state_ == State::Ended) {
    lock.unlock();
    Task released = std::move(task);
    return fail(std::string(kLoopEnded));
  }
  queue_.push_back(std::move(task));
  if (drain_source_ == 0) drain_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, on_drain, this, nullptr);
  return {};
}

MainLoop::Start MainLoop::start(int& early_exit) {
  std::lock_guard lock(mutex_);
  if (state_ == State::Ended) return Start::Ended;
  if (exit_before_run_) {
    early_exit = *exit_before_run_;
    return Start::ExitRequestedBefore;
  }
  state_ = State::Running;
  return Start::Run;
}

bool MainLoop::exit_requested(int code) {
  std::lock_guard lock(mutex_);
  if (state_ == State::NotStarted) exit_before_run_ = code;
  return state_ == State::Running;
}

void MainLoop::end() {
  std::deque<Task> dropped;
  guint source = 0;
  {
    std::lock_guard lock(mutex_);
    state_ = State::Ended;
    dropped.swap(queue_);
    source = drain_source_;
    drain_source_ = 0;
  }
  if (source) g_source_remove(source);
  // Tasks that never ran are released here, outside the lock: their captures may post again.
  dropped.clear();
}

gboolean MainLoop::on_drain(gpointer data) {
  auto* self = static_cast<MainLoop*>(data);
  std::deque<Task> tasks;
  {
    std::lock_guard lock(self->mutex_);
    tasks.swap(self->queue_);
    self->drain_source_ = 0;
  }
  auto keep = self->owner_.lock();
  while (!tasks.empty()) {
    Task task = std::move(tasks.front());
    tasks.pop_front();
    {
      std::lock_guard lock(self->mutex_);
      if (self->state_ == State::Ended) break;
    }
    guarded("a task on the main thread", task);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace host::linux_backend
