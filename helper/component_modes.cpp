#include "helper/component_modes.h"

#include "common/helper_protocol.h"
#include "helper/distribution/distribution.h"
#include "helper/slots/prepare.h"

namespace qx::helper {
namespace {

int ended(ProgramServices& services, const std::string& detail) {
  // Only a step that observed the stop signal ends the run as cancelled.
  if (detail == kCancelled && services.stop->cancelled()) {
    if (!services.output->progress(kCancelledStage)) return protocol::kExitFailed;
    return protocol::kExitCancelled;
  }
  (void)services.output->emit(protocol::ErrorLine{detail});
  return protocol::kExitFailed;
}

}  // namespace

int run_component_mode(const std::filesystem::path& root, const std::string& channel,
                       const std::string& pin, const std::string& source, const std::string& mode,
                       ProgramServices& services) {
  auto distribution = Distribution::create(root, source, channel, pin, services.stop);
  if (!distribution) return ended(services, distribution.error());
  if (mode != "prepare" && mode != "trial") return ended(services, kNotInThisBuild);

  Slots::Hooks hooks;
  hooks.progress = [&services](const std::string& stage, const std::string& component,
                               std::int64_t bytes, std::int64_t total, double speed) {
    return services.output->progress(stage, component, bytes, total, speed);
  };
  hooks.download_notice = [&services] {
    return services.output->emit(protocol::NoticeLine{"download"});
  };
  Slots slots(*distribution, hooks);
  auto prepared = slots.Prepare(false, nullptr);
  if (!prepared) return ended(services, prepared.error());
  if (mode == "prepare") {
    if (!services.output->progress("Components ready")) return protocol::kExitFailed;
    return protocol::kExitCompleted;
  }
  if (services.stop->cancelled()) return ended(services, kCancelled);
  if (!services.output->progress("Preparing workspace")) return protocol::kExitFailed;
  // The private database and the school backend start here.
  return ended(services, kNotInThisBuild);
}

}  // namespace qx::helper
