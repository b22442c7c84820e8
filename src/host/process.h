// What start-up needs of the operating system before any window exists: entropy for the per-run
// IPC key, a thread with a stack of a chosen size, and the application builder of the backend.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>

#include "app.h"
#include "result.h"
#include "thread.h"

namespace host {

class StartServices {
 public:
  virtual ~StartServices() = default;
  virtual Result<std::array<uint8_t, 16>> random_bytes() = 0;
  // `start_thread`, as a seam of its own; the error is the system's text for the failure.
  virtual Result<std::unique_ptr<JoinableThread>> spawn_thread(size_t stack_size,
                                                               std::function<void()> body) = 0;
  virtual std::unique_ptr<AppBuilder> app_builder() = 0;
  virtual std::ostream& err() = 0;
};

// The real services of this machine (src/host/linux).
std::unique_ptr<StartServices> system_start_services();

}  // namespace host
