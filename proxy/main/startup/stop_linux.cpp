#include <pthread.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "proxy/main/startup/stop.h"

namespace vesk {

namespace {

sigset_t asSet(StopSignals signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal = 1; signal < 64; ++signal) {
    if ((signals.members & (std::uint64_t{1} << signal)) != 0) {
      sigaddset(&set, signal);
    }
  }
  return set;
}

}  // namespace

StopSignals blockStopSignals() {
  StopSignals signals;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      continue;  // whoever started the proxy wants it to live through this one
    }
    signals.members |= std::uint64_t{1} << signal;
  }
  const sigset_t set = asSet(signals);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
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

bool watchStopSignals(StopSignals signals, StopActions actions) {
  const sigset_t set = asSet(signals);
  try {
    std::thread([set, actions = std::move(actions)] {
      while (true) {
        siginfo_t info{};
        const int signal = ::sigwaitinfo(&set, &info);
        if (signal < 0) {
          continue;  // interrupted
        }
        if (firstStopSignal()) {
          actions.begin(signal);
        } else {
          actions.force(signal);
        }
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to take them: the signals end the process as they would by default, and the
    // kernel still takes every tool along.
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return false;
  }
  return true;
}

}  // namespace vesk
