// summon_bench: how long a summon takes, from a synthetic Control+Shift+Space (XTest) to
//   - the widget window being mapped, as another X client (this one) sees its MapNotify, and
//   - the page having handled "quillbrae:summon" (the time its listener ran, read back later),
// over N presses, next to a plain GTK window shown from the same kind of key grab in the same run.
// Prints median and 95th percentile; asserts nothing.
//
//   summon_bench PROBE PLAIN_WINDOW [PRESSES]
// PROBE is vornell_probe (the real program with its control channel), PLAIN_WINDOW the
// comparison program built next to this one. Needs an X display and a session bus (run it
// through bench/summon.sh).
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

double now_ms() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A child process with its standard input and output on pipes, read line by line.
class Child {
 public:
  explicit Child(const std::string& file) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl(file.c_str(), file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    close(in_);  // the end of its input ends either program
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      usleep(20000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  void send(const std::string& line) {
    std::string text = line + "\n";
    if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("the child stopped reading");
  }

  std::string line(int timeout_ms = 20000) {
    const double deadline = now_ms() + timeout_ms;
    for (;;) {
      if (auto at = buffer_.find('\n'); at != std::string::npos) {
        std::string line = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return line;
      }
      pollfd p{out_, POLLIN, 0};
      const int left = static_cast<int>(deadline - now_ms());
      if (left <= 0 || poll(&p, 1, left) <= 0) throw std::runtime_error("no line from the child");
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the child ended");
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The next line that contains `text`.
  std::string line_with(const std::string& text) {
    for (;;)
      if (std::string l = line(); l.find(text) != std::string::npos) return l;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

class Keyboard {
 public:
  Keyboard() : x_(XOpenDisplay(nullptr)) {
    if (!x_) throw std::runtime_error("cannot open the X display");
    XSelectInput(x_, DefaultRootWindow(x_), SubstructureNotifyMask);
    control_ = XKeysymToKeycode(x_, XK_Control_L);
    shift_ = XKeysymToKeycode(x_, XK_Shift_L);
    space_ = XKeysymToKeycode(x_, XK_space);
    XSync(x_, True);
  }
  ~Keyboard() { XCloseDisplay(x_); }

  // Presses Control+Shift+Space; returns the time of the Space press.
  double press() {
    XTestFakeKeyEvent(x_, control_, True, CurrentTime);
    XTestFakeKeyEvent(x_, shift_, True, CurrentTime);
    XSync(x_, False);
    const double at = now_ms();
    XTestFakeKeyEvent(x_, space_, True, CurrentTime);
    XFlush(x_);
    return at;
  }
  void release() {
    XTestFakeKeyEvent(x_, space_, False, CurrentTime);
    XTestFakeKeyEvent(x_, shift_, False, CurrentTime);
    XTestFakeKeyEvent(x_, control_, False, CurrentTime);
    XSync(x_, False);
  }

  // The time at which a top-level window's map (or unmap) reached this client.
  double wait_for(int type, int timeout_ms = 5000) {
    const double deadline = now_ms() + timeout_ms;
    for (;;) {
      while (XPending(x_)) {
        XEvent event;
        XNextEvent(x_, &event);
        if (event.type == type) return now_ms();
      }
      pollfd p{ConnectionNumber(x_), POLLIN, 0};
      const int left = static_cast<int>(deadline - now_ms());
      if (left <= 0) throw std::runtime_error(type == MapNotify ? "no window was mapped"
                                                                 : "no window was unmapped");
      poll(&p, 1, left);
    }
  }
  void drain() {
    XSync(x_, False);
    while (XPending(x_)) {
      XEvent event;
      XNextEvent(x_, &event);
    }
  }

 private:
  Display* x_;
  KeyCode control_, shift_, space_;
};

struct Figures {
  double median, p95;
};
Figures figures(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  const double median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  const size_t rank = static_cast<size_t>((95 * n + 99) / 100);  // nearest rank
  return {median, samples[std::max<size_t>(rank, 1) - 1]};
}

nlohmann::json probe_eval(Child& probe, const std::string& body) {
  probe.send("eval " + body);
  auto reply = nlohmann::json::parse(probe.line_with("\"ok\""));
  if (!reply.value("ok", false)) throw std::runtime_error("probe: " + reply.dump());
  return reply["result"];
}

void measure_vornell(const std::string& file, int presses, Keyboard& keys,
                     std::vector<double>& mapped, std::vector<double>& handled) {
  Child probe(file);
  probe.line_with("\"event\":\"loaded\"");
  probe_eval(probe,
             "window.__summonedAt = []; window.addEventListener('quillbrae:summon', () => "
             "window.__summonedAt.push(performance.timeOrigin + performance.now())); return true");
  for (int i = 0; i < presses; ++i) {
    keys.drain();
    const double pressed = keys.press();
    mapped.push_back(keys.wait_for(MapNotify) - pressed);
    keys.release();
    // The page's clock is the same wall clock, read in its own process.
    const auto at = probe_eval(probe, "return window.__summonedAt.at(-1) ?? null");
    handled.push_back(at.is_number() ? at.get<double>() - pressed : -1);
    probe.send("hide");
    probe.line_with("\"ok\"");
    keys.wait_for(UnmapNotify);
    usleep(30000);
  }
  probe.send("quit");
}

void measure_plain(const std::string& file, int presses, Keyboard& keys,
                   std::vector<double>& mapped) {
  Child plain(file);
  plain.line_with("ready");
  for (int i = 0; i < presses; ++i) {
    keys.drain();
    const double pressed = keys.press();
    mapped.push_back(keys.wait_for(MapNotify) - pressed);
    keys.release();
    plain.send("hide");
    plain.line_with("hidden");
    keys.wait_for(UnmapNotify);
    usleep(30000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PROBE PLAIN_WINDOW [PRESSES]\n", argv[0]);
    return 2;
  }
  const int presses = argc > 3 ? std::max(1, std::atoi(argv[3])) : 50;
  try {
    Keyboard keys;
    std::vector<double> vornell_mapped, vornell_handled, plain_mapped;
    measure_vornell(argv[1], presses, keys, vornell_mapped, vornell_handled);
    measure_plain(argv[2], presses, keys, plain_mapped);

    auto row = [](const char* what, const std::vector<double>& samples) {
      const Figures f = figures(samples);
      std::printf("  %-46s %8.2f %8.2f\n", what, f.median, f.p95);
    };
    std::printf("summon latency over %d presses of Control+Shift+Space (XTest), ms\n", presses);
    std::printf("  %-46s %8s %8s\n", "", "median", "p95");
    row("Vornell: press -> widget mapped (MapNotify)", vornell_mapped);
    row("Vornell: press -> page handled quillbrae:summon", vornell_handled);
    row("plain GTK window: press -> mapped (MapNotify)", plain_mapped);
    std::printf("  targets: p95 under 5 ms to mapped, under 30 ms to handled\n");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "summon_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
