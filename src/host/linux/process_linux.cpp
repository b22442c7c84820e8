// Start-up services of this machine: getrandom(2), POSIX threads with a chosen stack size, the
// GTK application builder and standard error.
#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "host/linux/runtime_gtk.h"
#include "host/process.h"

namespace host {
namespace {

std::string system_error_text(int code) { return std::strerror(code); }

class PosixThread final : public JoinableThread {
 public:
  explicit PosixThread(pthread_t thread) : thread_(thread) {}
  ~PosixThread() override {
    // A thread that nobody joined must not keep its resources after it ends.
    if (!joined_) pthread_detach(thread_);
  }

  Outcome join() override {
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

class SystemStartServices final : public StartServices {
 public:
  Result<std::array<uint8_t, 16>> random_bytes() override {
    std::array<uint8_t, 16> bytes{};
    size_t filled = 0;
    while (filled < bytes.size()) {
      ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return fail(system_error_text(errno));
      }
      filled += static_cast<size_t>(got);
    }
    return bytes;
  }

  Result<std::unique_ptr<JoinableThread>> spawn_thread(size_t stack_size,
                                                       std::function<void()> body) override {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return fail(system_error_text(rc));
    std::unique_ptr<pthread_attr_t, AttrDestroy> owned_attr(&attr);
    if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0)
      return fail(system_error_text(rc));
    auto heap_body = std::make_unique<std::function<void()>>(std::move(body));
    pthread_t thread;
    if (int rc = pthread_create(&thread, &attr, thread_main, heap_body.get()); rc != 0)
      return fail(system_error_text(rc));
    heap_body.release();  // the thread's own now
    return std::make_unique<PosixThread>(thread);
  }

  std::unique_ptr<AppBuilder> app_builder() override { return linux_backend::make_app_builder(std::cerr); }

  std::ostream& err() override { return std::cerr; }
};

}  // namespace

std::unique_ptr<StartServices> system_start_services() {
  return std::make_unique<SystemStartServices>();
}

}  // namespace host
