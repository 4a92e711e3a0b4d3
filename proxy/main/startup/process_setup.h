// What the process sets for itself before anything else runs, which the systems need
// differently: the seam for it (process_setup_linux.cpp, process_setup_windows.cpp).
#pragma once

namespace vesk {

// Linux: a page that goes away mid-reply must cost a failed write, not the whole process, so
// SIGPIPE is ignored; and every connection, relay and AI session holds descriptors, so the
// soft limit on them (customarily 1024, a cap of a few hundred of those) is raised to the hard
// one. Windows has neither the signal nor such a limit on handles: nothing to do.
void setUpProcess();

}  // namespace vesk
