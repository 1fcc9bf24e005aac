#include "helper/workspace/backend_readiness.h"

#include "helper/workspace/control_lines.h"

namespace qx::helper {

void BackendReadiness::ready(std::string authority) {
  std::lock_guard lock(mutex_);
  // The first of the two decides: a ready line after an unlock failure must not open the
  // workspace because the waiting thread happened to look late.
  if (signalled_) return;
  authority_ = std::move(authority);
  signalled_ = true;
  changed_.notify_all();
}

void BackendReadiness::unlock_failed(std::string sentence) {
  std::lock_guard lock(mutex_);
  if (signalled_) return;
  last_error_ = std::move(sentence);
  unlock_failed_ = true;
  signalled_ = true;
  changed_.notify_all();
}

void BackendReadiness::error_line(std::string text) {
  std::lock_guard lock(mutex_);
  if (unlock_failed_) return;
  last_error_ = std::move(text);
}

bool BackendReadiness::wait(std::chrono::milliseconds slice) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, slice, [&] { return signalled_; });
}

std::optional<std::string> BackendReadiness::authority() const {
  std::lock_guard lock(mutex_);
  return authority_;
}

std::string BackendReadiness::readiness_failure() const {
  std::lock_guard lock(mutex_);
  if (unlock_failed_) return helper::unlock_failure(last_error_);
  return helper::readiness_failure(last_error_);
}

std::string BackendReadiness::unlock_failure() const {
  std::lock_guard lock(mutex_);
  return helper::unlock_failure(last_error_);
}

}  // namespace qx::helper
