// Which folder may include which, checked on the includes of the product files: the sources
// and headers under common/, platform/, config/, helper/ and src/, leaving out the tests
// (`*_test.cpp`), the test programs (`*_probe.cpp`) and test data (`testdata/`). The rules:
// only src/standard/ (start-up, setup, shell commands, the command layer) includes
// src/standard/; no product file includes testing/; common/ includes nothing from platform/.
// Thread: any; the check reads the tree on the calling thread. Errors: a folder that cannot
// be listed or a file that cannot be read fails the check with one sentence naming it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace qx::testing {

struct IncludeCheck {
  std::size_t files = 0;            // product files read
  std::vector<std::string> breaks;  // "<file> includes <header>: <rule>", sorted
};

// Checks the tree whose top is `root` (the source folder); a product folder it lacks has no
// files to check.
Result<IncludeCheck> check_include_rules(const std::filesystem::path& root);

}  // namespace qx::testing
