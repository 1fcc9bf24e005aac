// The two migration commands: `legacy_review` and `save_legacy_review_tools` run the runtime
// helper once with a single verb and hand its JSON result to the page unchanged, or one
// sentence when anything fails. The helper is staged on the blocking pool and its run awaited
// without holding any thread, within a time limit. Nothing is kept between calls.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "src/application/command_args.h"
#include "src/private_runtime/helper_image.h"

namespace qx {

class Application;

inline constexpr char kCouldNotInspect[] = "Could not inspect this installation.";
inline constexpr char kReviewNeedsAdministrator[] =
    "Installation review needs administrator assistance.";
inline constexpr char kReviewInterrupted[] = "Installation review was interrupted.";
inline constexpr char kCheckInterrupted[] = "Installation check was interrupted.";

// How long a run with the verb may take before the helper is ended ("Could not inspect this
// installation.").
std::chrono::milliseconds installation_check_limit(const std::string& verb);

// Runs the helper staged under `root` with the verb and reads its whole output.
asio::awaitable<Result<nlohmann::json>> review_installation(std::string verb,
                                                            std::filesystem::path root,
                                                            std::chrono::milliseconds limit);

// review_installation under the user's runtime root, with the verb's time limit.
asio::awaitable<Result<nlohmann::json>> run_installation_check(std::string verb);

asio::awaitable<Result<nlohmann::json>> legacy_review(Application& app, std::string window,
                                                      CommandArgs args);
asio::awaitable<Result<nlohmann::json>> save_legacy_review_tools(Application& app,
                                                                 std::string window,
                                                                 CommandArgs args);

}  // namespace qx
