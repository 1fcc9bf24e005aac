// Starts the answering helper (testing/answering_helper.cpp) as the session's user, its
// recovery dialogs answered by a script and logged to `<base>/dialogs.log`. Test thread only;
// a file that cannot be written shows as a failed run.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/helper_run.h"
#include "testing/unprivileged_session.h"

namespace qx::testing {

inline std::unique_ptr<HelperRun> start_answering_run(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      const UnprivilegedSession& session,
                                                      const std::filesystem::path& base,
                                                      const std::filesystem::path& backend_faults,
                                                      nlohmann::ordered_json dialogs) {
  const std::filesystem::path script = base / "dialogs.json";
  const std::filesystem::path log = base / "dialogs.log";
  dialogs["log"] = log.string();
  std::ofstream(script, std::ios::trunc) << dialogs.dump();
  ::chmod(script.c_str(), 0644);
  std::ofstream(log, std::ios::trunc).close();
  session.give(log);
  return std::make_unique<HelperRun>(
      program, args, session.prefix(),
      std::vector<std::string>{"QX_TEST_BACKEND_FAULTS=" + backend_faults.string(),
                               "QX_TEST_DIALOGS=" + script.string()});
}

}  // namespace qx::testing
