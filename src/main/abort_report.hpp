#pragma once

// The last word of a process that a fault ends where it cannot be contained.

namespace tapwick {

// Installs a terminate handler that writes "tapwick: aborted: " and the escaping exception's text
// (or why there is none) on standard error, then aborts. It asks for no memory: the fault may be
// that there is none.
void install_abort_report() noexcept;

}  // namespace tapwick
