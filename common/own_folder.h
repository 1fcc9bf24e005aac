// Whether a folder is the user's own: the one rule for every folder this program writes into
// and trusts afterwards (the account store, the installed program's folder).
//
// A folder qualifies when the effective user owns it; a folder that must also keep others out
// is given its `mode` when it has another one, and the mode is read back, so a file system that
// ignores modes does not pass. A folder owned by anyone else never qualifies and is left as it
// is. Any thread; the descriptor stays the caller's.
#pragma once

#include <sys/types.h>

#include <optional>

namespace qx::files {

// Owned by the effective user and, with `mode`, carrying exactly that mode (set here when it
// did not). False on any failure of fstat or fchmod.
bool own_folder(int fd, std::optional<mode_t> mode);

}  // namespace qx::files
