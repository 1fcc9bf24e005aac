// The two migration commands: `legacy_review` and `save_legacy_review_tools` run the runtime
// helper once with a single verb on a blocking task and hand its JSON result to the page
// unchanged, or one sentence when anything fails. Nothing is kept between calls.
#pragma once

#include <asio/awaitable.hpp>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "src/private_runtime/helper_image.h"
#include "src/standard/command_args.h"

namespace qx {

class Application;

inline constexpr char kCouldNotInspect[] = "Could not inspect this installation.";
inline constexpr char kReviewNeedsAdministrator[] =
    "Installation review needs administrator assistance.";
inline constexpr char kReviewInterrupted[] = "Installation review was interrupted.";
inline constexpr char kCheckInterrupted[] = "Installation check was interrupted.";

// Runs the helper staged under `root` with the verb and reads its whole output (blocking).
Result<nlohmann::json> review_installation(const std::string& verb,
                                           const std::filesystem::path& root);
Result<nlohmann::json> review_installation(const std::string& verb);

// Hands review_installation to the blocking pool and awaits it without holding a task thread.
asio::awaitable<Result<nlohmann::json>> run_installation_check(std::string verb);

asio::awaitable<Result<nlohmann::json>> legacy_review(Application& app, std::string window,
                                                      CommandArgs args);
asio::awaitable<Result<nlohmann::json>> save_legacy_review_tools(Application& app,
                                                                 std::string window,
                                                                 CommandArgs args);

}  // namespace qx
