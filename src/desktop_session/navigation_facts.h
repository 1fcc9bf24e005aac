// The navigation hook's questions, answered from the live session and runtime state.
#pragma once

#include "src/application/application.h"
#include "src/desktop_session/navigation_hook.h"

namespace qx {

NavigationFacts navigation_facts(Application& app);

}  // namespace qx
