// What the reader threads of the serving backend tell the thread that waits for it: the
// first ready or unlock-failed line decides, and the error text the failure shows. Once an
// unlock failure has given its sentence, later standard-error lines no longer replace it:
// a backend that ends at once after that line writes its error lines only afterwards.
// Every member may be called from any thread; no lock is held across the wait beyond it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace qx::helper {

class BackendReadiness {
 public:
  // A ready line with its authority; ignored once a line has decided.
  void ready(std::string authority);
  // An unlock-failed line with its sentence; ignored once a line has decided.
  void unlock_failed(std::string sentence);
  // The text of a standard-error line holding "Error:"; kept unless an unlock failure spoke.
  void error_line(std::string text);

  // True once a ready or unlock-failed line came, waiting up to `slice` for one.
  bool wait(std::chrono::milliseconds slice);

  // After the signal: the ready authority, or nothing after an unlock failure.
  std::optional<std::string> authority() const;
  // The failure when the backend ended or took too long before its ready line: the
  // unlock failure's sentence when that line came in the meantime.
  std::string readiness_failure() const;
  // The failure after an unlock-failed line.
  std::string unlock_failure() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_ = false;
  bool unlock_failed_ = false;
  std::optional<std::string> authority_;
  std::optional<std::string> last_error_;
};

}  // namespace qx::helper
