// Start-up services of this machine: getrandom(2), the threads of host/thread.h, the GTK
// application builder and standard error.
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "host/linux/runtime_gtk.h"
#include "host/process.h"

namespace host {
namespace {

class SystemStartServices final : public StartServices {
 public:
  Result<std::array<uint8_t, 16>> random_bytes() override {
    std::array<uint8_t, 16> bytes{};
    size_t filled = 0;
    while (filled < bytes.size()) {
      ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return fail(std::strerror(errno));
      }
      filled += static_cast<size_t>(got);
    }
    return bytes;
  }

  Result<std::unique_ptr<JoinableThread>> spawn_thread(size_t stack_size,
                                                       std::function<void()> body) override {
    return start_thread(std::move(body), stack_size);
  }

  std::unique_ptr<AppBuilder> app_builder() override { return linux_backend::make_app_builder(std::cerr); }

  std::ostream& err() override { return std::cerr; }
};

}  // namespace

std::unique_ptr<StartServices> system_start_services() {
  return std::make_unique<SystemStartServices>();
}

}  // namespace host
