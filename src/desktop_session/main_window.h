// Builds window `main` from the configuration's only window entry and opens the welcome page.
#pragma once

#include "common/result.h"
#include "src/standard/application.h"

namespace qx {

Status setup_main_window(Application& app);

}  // namespace qx
