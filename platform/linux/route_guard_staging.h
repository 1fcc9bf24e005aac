// The route guard the desktop carries, written out for WebKit to load into the web processes
// of its views. Each host writes it into a folder of its own that only this user can reach
// (created new, mode 0700, under the user's runtime folder) and removes it when it goes, or
// when the process exits while it is still there.
// Main thread. Failure (no folder can be made or written) yields nothing: the caller then
// judges routes without it.
#pragma once

#include <memory>
#include <string>

namespace qx::platform {

class StagedRouteGuard {
 public:
  ~StagedRouteGuard();
  StagedRouteGuard(const StagedRouteGuard&) = delete;
  StagedRouteGuard& operator=(const StagedRouteGuard&) = delete;

  // The folder to hand to WebKit as its extensions folder.
  const std::string& folder() const { return folder_; }

  static std::unique_ptr<StagedRouteGuard> stage();

 private:
  explicit StagedRouteGuard(std::string folder) : folder_(std::move(folder)) {}
  std::string folder_;
};

}  // namespace qx::platform
