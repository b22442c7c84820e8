/*
 * Counts open sessions under one mutex and stamps each close with the injected clock, which active
 * compares against the delivery margin.
 */
#include "input_activity.h"

namespace host {

InputSessionActivity::Counted::Counted(InputSessionActivity& activity) : activity_(&activity) {
  std::lock_guard lock(activity_->mutex_);
  ++activity_->open_;
}

void InputSessionActivity::Counted::close() {
  // Makes a second close, the destructor's included, do nothing.
  if (!activity_) return;
  std::lock_guard lock(activity_->mutex_);
  --activity_->open_;
  activity_->last_closed_ = activity_->now_();
  activity_ = nullptr;
}

bool InputSessionActivity::active() const {
  std::lock_guard lock(mutex_);
  if (open_ > 0) return true;
  return last_closed_ && now_() - *last_closed_ < kDeliveryMargin;
}

}  // namespace host
