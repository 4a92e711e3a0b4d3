#include <sys/resource.h>

#include <csignal>

#include "proxy/main/startup/process_setup.h"

namespace vesk {

void setUpProcess() {
  // This cannot fail: SIGPIPE is a valid signal that may be ignored.
  static_cast<void>(::signal(SIGPIPE, SIG_IGN));
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

}  // namespace vesk
