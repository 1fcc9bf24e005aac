// DiverOvazedu: the runtime helper program.
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/helper_protocol.h"
#include "helper/offline_policy.h"
#include "helper/process_keeper.h"
#include "helper/program.h"
#include "helper/updates/update_window.h"
#include "platform/folder_dialog.h"
#include "platform/network_cost.h"
#include "platform/save_dialog.h"

int main(int argc, char** argv) {
  // Before anything opens a descriptor: a closed output would be taken by the next one.
  if (!qx::helper::claim_standard_streams()) return qx::protocol::kExitFailed;
  // A closed output pipe must be a failed write, not a silent death.
  ::signal(SIGPIPE, SIG_IGN);
  qx::helper::HelperOutput output(1);
  qx::helper::ProgramServices services;
  services.output = &output;
  services.offline_data_policy = [] { return qx::helper::check_offline_data_policy(); };
  services.save_dialog = qx::platform::show_save_dialog;
  services.folder_dialog = qx::platform::show_folder_dialog;
  services.recovery_ui = qx::helper::system_recovery_ui();
  // A slow answer counts as metered.
  services.update_window = [&services](const qx::helper::UpdateWindowRequest& request) {
    return qx::helper::RunUpdateWindow(request, services);
  };
  services.unmetered = [] { return qx::platform::connection_unmetered(std::chrono::seconds(8)); };
  const int code =
      qx::helper::run_program(std::vector<std::string>(argv + 1, argv + argc), services);
  qx::helper::release_children();
  return code;
}
