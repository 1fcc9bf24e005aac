// The named cancel signal of an update run: a FIFO private to this user, named
// "QuillmarSchool.Update." and the SHA-256 (upper-case hexadecimal) of the upper-cased root
// path, in the user's runtime folder (else the root). The run that owns it listens; any
// process of the user cancels that run by writing to it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/result.h"
#include "common/unique_fd.h"

namespace qx::helper {

std::string CancelName(const std::filesystem::path& root);
std::filesystem::path cancel_channel_path(const std::filesystem::path& root);

class CancelChannel {
 public:
  // Creates the FIFO and a thread that calls `on_signal` for each signal until destroyed.
  static Result<std::unique_ptr<CancelChannel>> Create(const std::filesystem::path& root,
                                                       std::function<void()> on_signal);
  ~CancelChannel();
  CancelChannel(const CancelChannel&) = delete;
  CancelChannel& operator=(const CancelChannel&) = delete;

  // Signals the run listening for this root; false when none listens.
  static bool Signal(const std::filesystem::path& root);

 private:
  CancelChannel() = default;
  std::filesystem::path path_;
  UniqueFd read_;
  UniqueFd keep_open_;
  UniqueFd wake_read_, wake_write_;
  std::thread listener_;
};

}  // namespace qx::helper
