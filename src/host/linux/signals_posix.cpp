// The termination signals over POSIX signal handlers and a pipe: the handler only writes the
// signal's number into the pipe (all that is safe in a handler), and a thread of its own reads
// it and does the work. The signals are not blocked anywhere, so every process that the program
// starts (the web processes, a browser) gets the ordinary signal mask and dispositions.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <mutex>

#include "host/linux/signals_posix.h"

#include "host/diagnostics.h"
#include "host/guarded.h"
#include "host/thread.h"
#include "host/linux/input_xtest.h"

namespace host::linux_backend {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

int signal_pipe[2] = {-1, -1};

std::mutex& handler_mutex() {
  static auto* mutex = new std::mutex;  // never destroyed: the thread outlives static objects
  return *mutex;
}
std::function<void()>& handler() {
  static auto* on_termination = new std::function<void()>;
  return *on_termination;
}

void on_signal(int number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  (void)!write(signal_pipe[1], &byte, 1);
  errno = saved;
}

// Without a handler the signal does what it did before ours was installed.
void end_as_without_handler(int number) {
  std::signal(number, SIG_DFL);
  raise(number);
}

void read_signals() {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t got = read(signal_pipe[0], &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1) return;
    // Keys first: whatever the main thread is doing, nothing stays pressed after this.
    end_input_releasing_held_keys();
    std::function<void()> on_termination;
    {
      std::lock_guard lock(handler_mutex());
      on_termination = handler();
    }
    if (on_termination) {
      guarded("a termination signal", on_termination);
    } else {
      end_as_without_handler(byte);
    }
  }
}

std::terminate_handler previous_terminate = nullptr;

// An uncaught exception ends the process too: no key may stay pressed after it either.
[[noreturn]] void on_terminate() {
  end_input_releasing_held_keys();
  if (previous_terminate) previous_terminate();
  std::abort();
}

}  // namespace

void install_termination_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    previous_terminate = std::set_terminate(on_terminate);
    if (pipe2(signal_pipe, O_CLOEXEC) != 0) {
      report("termination signals are not handled: no pipe");
      return;
    }
    if (auto reader = start_thread(read_signals); !reader) {
      report("termination signals are not handled: " + reader.error());
      return;
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : kSignals) sigaction(number, &action, nullptr);
  });
}

void set_termination_handler(std::function<void()> on_termination) {
  std::lock_guard lock(handler_mutex());
  handler() = std::move(on_termination);
}

}  // namespace host::linux_backend
