// DiverOvazedu: the runtime helper program.
#include <signal.h>

#include <string>
#include <vector>

#include "helper/process_keeper.h"
#include "helper/program.h"

int main(int argc, char** argv) {
  // A closed output pipe must be a failed write, not a silent death.
  ::signal(SIGPIPE, SIG_IGN);
  qx::helper::HelperOutput output(1);
  qx::helper::ProgramServices services;
  services.output = &output;
  // The machine-policy reader is not linked into the helper yet; until it is, offline
  // school data is never opened on an unread policy.
  services.offline_data_policy = [] {
    return qx::Status(qx::fail("The shared-computer policy cannot be read."));
  };
  const int code =
      qx::helper::run_program(std::vector<std::string>(argv + 1, argv + argc), services);
  qx::helper::release_children();
  return code;
}
