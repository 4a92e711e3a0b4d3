// The proxy's end. SIGTERM, SIGINT and SIGHUP (on Windows: Ctrl-C, Ctrl-Break and the closing
// of the console) begin a graceful stop; another of them during the stop ends the process at
// once. Either way the last console line says why, and the process ends with status 0.
//
// The signals are never handled asynchronously: they stay blocked in every thread and one
// thread of this module waits for them, so what a stop does runs as ordinary code. On Windows
// the system calls a console handler on a thread of its own, which hands the event to that
// same waiting thread. Which signals, and how they are waited for, is the system's part
// (stop_linux.cpp, stop_windows.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vesk {

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VESK_STRETCHED_CLOCKS 1
#endif
#endif

// Under ThreadSanitizer everything runs several times slower, and each instrumented child
// costs the kernel milliseconds to end; the stop's clocks stretch alike in such a build, so
// that it tests the order of the stop's steps rather than the machine's speed.
#if defined(__SANITIZE_THREAD__) || defined(VESK_STRETCHED_CLOCKS)
inline constexpr int timeStretch = 3;
#else
inline constexpr int timeStretch = 1;
#endif

// How long the graceful stop waits for connections and sessions to end before it cuts them
// short, and how long the console then gets to take the last line.
inline constexpr std::chrono::milliseconds stopGrace{1000 * timeStretch};
inline constexpr std::chrono::milliseconds consoleGrace{400 * timeStretch};

// The signals that stop this run, by number: bit N for signal (or console event) N.
struct StopSignals {
  std::uint64_t members = 0;
};

// The signals that stop this run: SIGTERM, SIGINT and SIGHUP, less any that the proxy was
// started with ignored (so `nohup` still keeps it through a closed terminal). Blocks them in
// the calling thread, and so in every thread started after it: call it before any other.
// On Windows: Ctrl-C, Ctrl-Break and the console's close, held from here on until they are
// watched.
StopSignals blockStopSignals();

// "SIGTERM", "SIGINT", "SIGHUP" (on Windows "Ctrl-C", "Ctrl-Break", "console closed"); "signal N"
// for any other.
std::string signalName(int signal);

// True once a stop has begun.
bool stopping();

// What a stop does. `begin` runs once, on the signal thread, at the first signal; `force`
// runs there at a later one and does not return.
struct StopActions {
  std::function<void(int signal)> begin;
  std::function<void(int signal)> force;
};

// Starts the thread that waits for `signals`. False when no thread could be started; the
// signals then end the process as they would by default (on Linux the kernel still takes
// every tool along).
bool watchStopSignals(StopSignals signals, StopActions actions);

// For the system's part: true at the first stop signal, which begins the stop; false at
// every later one.
bool firstStopSignal();

// Writes the last log line ("stop", the signal's name, `detail`), giving the console until
// `consoleGrace` from now to take it, and ends the process with status 0.
// Whoever calls it first ends the process; a later caller waits for that, unless it is
// `urgent` (a second signal): then the process ends at once.
[[noreturn]] void endProcess(int signal, std::string_view detail, bool urgent = false);

}  // namespace vesk
