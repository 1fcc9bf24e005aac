// The navigation hook's questions, answered from the live session and runtime state.
#pragma once

#include "src/desktop_session/navigation_hook.h"
#include "src/standard/application.h"

namespace qx {

NavigationFacts navigation_facts(Application& app);

}  // namespace qx
