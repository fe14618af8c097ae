// The user break that xlAbort reports: Ctrl-C (SIGINT on Linux, the console
// control handler on Windows) or the --timeout limit (time_limit.h). It is
// raised from any thread or a signal handler and cleared by the host when a
// recalculation or a command ends, as Excel clears it.
#pragma once

namespace xllhost {

// Makes Ctrl-C raise the user break. A second Ctrl-C ends the process the
// usual way (the first one's handler is gone by then).
void InstallUserBreakHandler();

// Raises the break; safe in a signal handler and from any thread.
void RaiseUserBreak();
// Whether a break is pending (xlAbort's answer).
bool UserBreakPending();
// Clears a pending break.
void ClearUserBreak();
// Whether Ctrl-C was pressed since the program started (never cleared).
bool Interrupted();

}  // namespace xllhost
