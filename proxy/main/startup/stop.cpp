#include "proxy/main/startup/stop.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "proxy/main/common/console.h"

namespace vesk {

namespace {

std::atomic<bool> begun{false};
std::atomic<bool> ending{false};

}  // namespace

sigset_t blockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      continue;  // whoever started the proxy wants it to live through this one
    }
    sigaddset(&signals, signal);
  }
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

std::string signalName(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(signal);
  }
}

bool stopping() {
  return begun.load();
}

bool watchStopSignals(const sigset_t& signals, StopActions actions) {
  try {
    std::thread([signals, actions = std::move(actions)] {
      while (true) {
        siginfo_t info{};
        const int signal = ::sigwaitinfo(&signals, &info);
        if (signal < 0) {
          continue;  // interrupted
        }
        if (!begun.exchange(true)) {
          actions.begin(signal);
        } else {
          actions.force(signal);
        }
      }
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void endProcess(int signal, std::string_view detail, bool urgent) {
  if (ending.exchange(true)) {
    if (urgent) {
      ::_exit(0);
    }
    while (true) {
      ::pause();  // the first caller is ending the process
    }
  }
  logfUntil(std::chrono::steady_clock::now() + consoleGrace, "stop", signalName(signal), detail);
  ::_exit(0);
}

}  // namespace vesk
