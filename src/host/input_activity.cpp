#include "input_activity.h"

#include <utility>

namespace host {

// Forwards every call; counts as open from its making until the first close.
class TrackedInputSession final : public InputSession {
 public:
  TrackedInputSession(std::unique_ptr<InputSession> inner, InputSessionActivity& activity)
      : inner_(std::move(inner)), activity_(activity) {
    activity_.opened();
  }
  ~TrackedInputSession() override { input_session_close(); }

  Status input_key(NamedKey key, KeyDirection direction) override {
    return inner_->input_key(key, direction);
  }
  Status input_key(char32_t character, KeyDirection direction) override {
    return inner_->input_key(character, direction);
  }
  Status input_text(std::string_view text) override { return inner_->input_text(text); }
  void input_session_close() override {
    if (closed_) return;
    closed_ = true;
    // The keys that the close releases are the session's too: it counts as closed after them.
    inner_->input_session_close();
    activity_.closed();
  }

 private:
  std::unique_ptr<InputSession> inner_;
  InputSessionActivity& activity_;
  bool closed_ = false;
};

bool InputSessionActivity::active() const {
  std::lock_guard lock(mutex_);
  if (open_ > 0) return true;
  return last_closed_ && now_() - *last_closed_ < kDeliveryMargin;
}

std::unique_ptr<InputSession> InputSessionActivity::track(std::unique_ptr<InputSession> session) {
  return std::make_unique<TrackedInputSession>(std::move(session), *this);
}

void InputSessionActivity::opened() {
  std::lock_guard lock(mutex_);
  ++open_;
}

void InputSessionActivity::closed() {
  std::lock_guard lock(mutex_);
  --open_;
  last_closed_ = now_();
}

}  // namespace host
