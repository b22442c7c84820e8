/*
 * Starts POSIX threads that run a moved-in callable, with a chosen stack size when one is given,
 * and wraps each thread in a handle that joins it once or detaches it on destruction. The callable
 * is moved to the heap and handed to the new thread, which takes it over and deletes it after
 * running it.
 */
#include "thread.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace host {
namespace {

std::string system_error_text(int code) { return std::strerror(code); }

class PosixThread final : public JoinableThread {
 public:
  explicit PosixThread(pthread_t thread) : thread_(thread) {}
  // An unjoined thread is detached, so its resources go when it ends.
  ~PosixThread() override {
    if (!joined_) pthread_detach(thread_);
  }

  Outcome join() override {
    // A second join fails with EINVAL's text instead of joining a thread that has already been
    // reaped.
    if (joined_) return fail(system_error_text(EINVAL));
    int rc = pthread_join(thread_, nullptr);
    if (rc != 0) return fail(system_error_text(rc));
    joined_ = true;
    return {};
  }

 private:
  pthread_t thread_;
  bool joined_ = false;
};

struct AttrDestroy {
  void operator()(pthread_attr_t* attr) const { pthread_attr_destroy(attr); }
};

void* thread_main(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

Result<std::unique_ptr<JoinableThread>> start_thread(std::function<void()> body, size_t stack_size) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail(system_error_text(rc));
  std::unique_ptr<pthread_attr_t, AttrDestroy> owned_attr(&attr);
  if (stack_size != 0) {
    if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0)
      return fail(system_error_text(rc));
  }
  auto heap_body = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread;
  if (int rc = pthread_create(&thread, &attr, thread_main, heap_body.get()); rc != 0)
    return fail(system_error_text(rc));
  // Released only after pthread_create succeeds; on failure the unique_ptr still deletes the body.
  heap_body.release();  // the thread's own now
  return std::make_unique<PosixThread>(thread);
}

}  // namespace host
