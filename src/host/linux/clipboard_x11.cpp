// The CLIPBOARD and PRIMARY selections, owned and served from an X connection and a thread of
// their own. On X11 the owner answers every paste itself, and the paste keystroke's target asks
// while the main thread still waits for the paste to settle: served from the main loop, the text
// would arrive only after that wait, or not at all. Both selections hold the same text, since
// Shift+Insert pastes PRIMARY in terminals and CLIPBOARD elsewhere. At the end the CLIPBOARD text
// goes to a clipboard manager, where one runs, so that it outlives the program.
//
// Errors of this connection (a requestor window that went away) reach GDK's X error handler,
// which ignores errors of connections that GDK did not open.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "host/linux/clipboard_x11.h"

#include <X11/Xatom.h>
#include <glib.h>

#include "host/linux/x11.h"
#include "host/thread.h"

namespace host::linux_backend {
namespace {

// How long the program's end waits for a clipboard manager to take the text.
constexpr int kHandOverMs = 3000;

struct Atoms {
  Atom clipboard, targets, timestamp, multiple, atom_pair, utf8_string, text, text_plain_utf8,
      integer, clipboard_manager, save_targets, incoming, stamp;
  Atom primary = XA_PRIMARY, string = XA_STRING;
};

Atoms intern_atoms(Display* x) {
  const char* names[] = {"CLIPBOARD",  "TARGETS", "TIMESTAMP", "MULTIPLE",
                         "ATOM_PAIR",  "UTF8_STRING", "TEXT", "text/plain;charset=utf-8",
                         "INTEGER", "CLIPBOARD_MANAGER", "SAVE_TARGETS", "VORNELL_SELECTION",
                         "VORNELL_TIMESTAMP"};
  Atom a[std::size(names)];
  XInternAtoms(x, const_cast<char**>(names), std::size(names), False, a);
  return {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12]};
}

// The text as the ICCCM's STRING: Latin-1 with no control character but tab and newline. None
// when the text has anything else, so that older clients are refused rather than handed
// mangled text.
std::optional<std::string> as_icccm_string(const std::string& utf8) {
  gsize written = 0;
  g_autofree gchar* latin1 = g_convert(utf8.data(), static_cast<gssize>(utf8.size()), "ISO-8859-1",
                                       "UTF-8", nullptr, &written, nullptr);
  if (!latin1) return std::nullopt;
  std::string out(latin1, written);
  for (unsigned char c : out) {
    const bool control = c < 0x20 || (c >= 0x7f && c < 0xa0);
    if (control && c != '\t' && c != '\n') return std::nullopt;
  }
  return out;
}

// The wake-up counter through which the main thread interrupts the serving thread's poll.
class EventFd {
 public:
  EventFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~EventFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;
  int fd() const { return fd_; }
  void signal() const {
    const uint64_t one = 1;
    (void)!write(fd_, &one, sizeof one);
  }
  void drain() const {
    uint64_t count = 0;
    (void)!read(fd_, &count, sizeof count);
  }

 private:
  int fd_;
};

class X11ClipboardImpl final : public X11Clipboard {
 public:
  explicit X11ClipboardImpl(std::string display_name) : display_name_(std::move(display_name)) {}
  ~X11ClipboardImpl() override { close(); }

  bool available() override { return start(); }

  Outcome clipboard_set_text(std::string_view text) override {
    if (!start()) return fail("no connection to the X server");
    if (text.size() > max_bytes_) return fail("the text is larger than the X server takes");
    std::unique_lock lock(mutex_);
    request_ = std::string(text);
    reply_.reset();
    wake_->signal();
    done_.wait(lock, [&] { return reply_.has_value() || !running_; });
    if (!reply_) return fail("the clipboard has stopped");
    Outcome status = std::move(*reply_);
    reply_.reset();
    return status;
  }

  void close() override {
    {
      std::lock_guard lock(mutex_);
      if (!running_) return;
      stopping_ = true;
    }
    wake_->signal();
    (void)thread_->join();
    thread_.reset();
    wake_.reset();
    display_.reset();
    x_ = nullptr;
  }

 private:
  bool start() {
    if (started_) return x_ != nullptr;
    started_ = true;
    XDisplayPtr display = open_x_display(display_name_);
    auto wake = std::make_unique<EventFd>();
    if (!display || wake->fd() < 0) return false;
    display_ = std::move(display);
    wake_ = std::move(wake);
    x_ = display_.get();
    atoms_ = intern_atoms(x_);
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    window_ = XCreateWindow(x_, DefaultRootWindow(x_), -10, -10, 1, 1, 0, CopyFromParent,
                            InputOnly, CopyFromParent, CWEventMask, &attributes);
    const long words = XExtendedMaxRequestSize(x_) ? XExtendedMaxRequestSize(x_) : XMaxRequestSize(x_);
    max_bytes_ = static_cast<size_t>(words) * 4 - 1024;
    XSync(x_, False);
    running_ = true;
    auto thread = start_thread([this] { serve(); });
    if (!thread) {
      running_ = false;
      display_.reset();
      wake_.reset();
      x_ = nullptr;
      return false;
    }
    thread_ = std::move(*thread);
    return true;
  }

  // The thread: answers the X server's events and the main thread's requests until the end.
  void serve() {
    std::optional<std::chrono::steady_clock::time_point> hand_over_until;
    for (;;) {
      while (XPending(x_)) {
        XEvent event;
        XNextEvent(x_, &event);
        handle(event, hand_over_until.has_value());
      }
      std::optional<std::string> request;
      bool stopping = false;
      {
        std::lock_guard lock(mutex_);
        request.swap(request_);
        stopping = stopping_;
      }
      if (request) {
        Outcome status = take_ownership(std::move(*request));
        std::lock_guard lock(mutex_);
        reply_ = std::move(status);
        done_.notify_all();
      }
      if (stopping && !hand_over_until) {
        if (!owns_clipboard_ || !hand_over()) break;
        hand_over_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandOverMs);
      }
      if (hand_over_until &&
          (!owns_clipboard_ || std::chrono::steady_clock::now() >= *hand_over_until))
        break;
      if (XPending(x_)) continue;

      int timeout = -1;
      if (hand_over_until) {
        timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       *hand_over_until - std::chrono::steady_clock::now())
                                       .count()) + 1;
      }
      pollfd fds[2] = {{ConnectionNumber(x_), POLLIN, 0}, {wake_->fd(), POLLIN, 0}};
      poll(fds, 2, timeout);
      if (fds[1].revents & POLLIN) wake_->drain();
    }
    std::lock_guard lock(mutex_);
    running_ = false;
    done_.notify_all();
  }

  // A server timestamp: the time of a property change on our own window.
  Time server_time() {
    XChangeProperty(x_, window_, atoms_.stamp, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
    XEvent event;
    struct Match {
      ::Window window;
      Atom atom;
    } match{window_, atoms_.stamp};
    XIfEvent(x_, &event, [](Display*, XEvent* e, XPointer arg) -> Bool {
      auto* m = reinterpret_cast<Match*>(arg);
      return e->type == PropertyNotify && e->xproperty.window == m->window &&
             e->xproperty.atom == m->atom;
    }, reinterpret_cast<XPointer>(&match));
    return event.xproperty.time;
  }

  Outcome take_ownership(std::string text) {
    text_ = std::move(text);
    string_ = as_icccm_string(text_);
    const Time time = server_time();
    owned_since_ = time;
    XSetSelectionOwner(x_, atoms_.clipboard, window_, time);
    XSetSelectionOwner(x_, atoms_.primary, window_, time);
    owns_clipboard_ = XGetSelectionOwner(x_, atoms_.clipboard) == window_;
    owns_primary_ = XGetSelectionOwner(x_, atoms_.primary) == window_;
    if (!owns_clipboard_ || !owns_primary_) {
      const char* lost = owns_clipboard_ ? "PRIMARY" : "CLIPBOARD";
      return fail(std::string("the X server did not give the ") + lost + " selection");
    }
    return {};
  }

  bool owns(Atom selection) const {
    return (selection == atoms_.clipboard && owns_clipboard_) ||
           (selection == atoms_.primary && owns_primary_);
  }

  // Asks the clipboard manager to take copies of the text's targets.
  bool hand_over() {
    if (XGetSelectionOwner(x_, atoms_.clipboard_manager) == None) return false;
    const Atom targets[] = {atoms_.utf8_string, atoms_.text_plain_utf8};
    XChangeProperty(x_, window_, atoms_.incoming, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(targets), std::size(targets));
    XConvertSelection(x_, atoms_.clipboard_manager, atoms_.save_targets, atoms_.incoming, window_,
                      server_time());
    XFlush(x_);
    return true;
  }

  void handle(const XEvent& event, bool handing_over) {
    switch (event.type) {
      case SelectionRequest: answer(event.xselectionrequest); break;
      case SelectionClear:
        if (event.xselectionclear.selection == atoms_.clipboard) owns_clipboard_ = false;
        if (event.xselectionclear.selection == atoms_.primary) owns_primary_ = false;
        if (!owns_clipboard_ && !owns_primary_) {
          text_.clear();
          string_.reset();
        }
        break;
      case SelectionNotify:
        // The clipboard manager has its copy (or has declined): the hand-over is over.
        if (event.xselection.selection == atoms_.clipboard_manager && handing_over)
          owns_clipboard_ = false;
        break;
      default: break;
    }
  }

  void answer(const XSelectionRequestEvent& request) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = x_;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    reply.xselection.property = None;
    // Obsolete clients name no property: the target is then the property.
    const Atom property = request.property != None ? request.property : request.target;
    if (owns(request.selection) &&
        (request.time == CurrentTime || request.time >= owned_since_) &&
        convert(request.requestor, request.target, property)) {
      reply.xselection.property = property;
    }
    XSendEvent(x_, request.requestor, False, NoEventMask, &reply);
    XFlush(x_);
  }

  bool convert(::Window requestor, Atom target, Atom property) {
    if (target == atoms_.targets) {
      std::vector<Atom> targets = {atoms_.targets, atoms_.timestamp, atoms_.multiple,
                                   atoms_.utf8_string, atoms_.text_plain_utf8, atoms_.text};
      if (string_) targets.push_back(atoms_.string);
      XChangeProperty(x_, requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(targets.data()),
                      static_cast<int>(targets.size()));
      return true;
    }
    if (target == atoms_.string) {
      if (!string_) return false;
      XChangeProperty(x_, requestor, property, atoms_.string, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(string_->data()),
                      static_cast<int>(string_->size()));
      return true;
    }
    if (target == atoms_.timestamp) {
      const long time = static_cast<long>(owned_since_);
      XChangeProperty(x_, requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&time), 1);
      return true;
    }
    if (target == atoms_.utf8_string || target == atoms_.text || target == atoms_.text_plain_utf8) {
      const Atom type = target == atoms_.text_plain_utf8 ? target : atoms_.utf8_string;
      XChangeProperty(x_, requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text_.data()),
                      static_cast<int>(text_.size()));
      return true;
    }
    if (target == atoms_.multiple) return convert_multiple(requestor, property);
    return false;
  }

  // MULTIPLE: the property holds (target, property) pairs; a pair that cannot be converted gets
  // None as its property.
  bool convert_multiple(::Window requestor, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x_, requestor, property, 0, 1 << 16, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) != Success || !data) {
      return false;
    }
    XFreePtr<unsigned char> owned(data);
    std::vector<Atom> pairs(reinterpret_cast<Atom*>(data), reinterpret_cast<Atom*>(data) + count);
    if (format != 32) return false;
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
      if (pairs[i] == atoms_.multiple || !convert(requestor, pairs[i], pairs[i + 1]))
        pairs[i + 1] = None;
    }
    XChangeProperty(x_, requestor, property, atoms_.atom_pair, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(pairs.data()),
                    static_cast<int>(pairs.size()));
    return true;
  }

  const std::string display_name_;
  XDisplayPtr display_;
  Display* x_ = nullptr;  // display_'s, for the Xlib calls
  std::unique_ptr<EventFd> wake_;
  ::Window window_ = 0;
  Atoms atoms_{};
  size_t max_bytes_ = 0;
  bool started_ = false;
  std::unique_ptr<JoinableThread> thread_;

  // The serving thread's own.
  std::string text_;
  std::optional<std::string> string_;  // the text as STRING, where it is one
  bool owns_clipboard_ = false;
  bool owns_primary_ = false;
  Time owned_since_ = CurrentTime;

  std::mutex mutex_;  // guards the fields below, which both threads touch
  std::condition_variable done_;
  std::optional<std::string> request_;
  std::optional<Outcome> reply_;
  bool running_ = false;
  bool stopping_ = false;
};

}  // namespace

std::unique_ptr<X11Clipboard> make_x11_clipboard(std::string display_name) {
  return std::make_unique<X11ClipboardImpl>(std::move(display_name));
}

}  // namespace host::linux_backend
