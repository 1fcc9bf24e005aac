// connect_offline_workspace: a school page asks, through a reserved path, to prepare or open
// the open account's registered offline workspace. The task asks the school for the workspace
// at the offline connect endpoint, records the answer in the saved account and starts the
// workspace through the runtime helper, or shows the one already running. It answers no
// caller: a failure reaches the page as `personal-workspace-error`, unless the account changed
// meanwhile, when it is dropped.
#pragma once

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "src/application/application.h"
#include "src/private_runtime/workspace_relay.h"

namespace qx {

inline constexpr char kOfflineConnectPath[] = "/api/v1/desktop/offline/connect/";

// `page_origin` and `generation` as they were when the page navigated.
asio::awaitable<void> connect_offline_workspace(Application& app, std::string window,
                                                std::string page_origin, std::uint64_t generation,
                                                OpenIntent intent);

}  // namespace qx
