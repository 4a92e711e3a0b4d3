// The console: aligned log lines on standard output, and the text form of durations that
// those lines show.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace vesk {

// Writes `text` to the file descriptor whole, under the console lock, so that concurrent
// writers never interleave. Failures are ignored: the console is best effort.
void writeConsole(int fd, std::string_view text);

// The log line without its line feed, for a given time of day "HH:MM:SS":
// "  time  tag   status           detail" with tag padded to 5 and status to 16 code points,
// trailing blanks removed.
std::string logLine(std::string_view timeOfDay, std::string_view tag, std::string_view status,
                    std::string_view detail);

// Writes the log line for the current local time to standard output in one write, after the
// lines kept by `keepLogLine`.
void logf(std::string_view tag, std::string_view status, std::string_view detail);

// Keeps the log line for the current local time, to be written with the others kept meanwhile
// in one write: many lines of a busy proxy cost one system call. Lines go out in the order
// made, kept or not. True when it is the first one kept: the caller must then have
// `writeKeptLines` called soon. One that a large batch makes too large is written at once.
[[nodiscard]] bool keepLogLine(std::string_view tag, std::string_view status, std::string_view detail);

// Writes the lines kept so far, if any.
void writeKeptLines();

// As `logf`, but gives up when the console has not taken the line (and the kept ones before
// it) by `deadline`: for the last line of a stopping proxy, which must end in time even when
// its console takes nothing. True when the line was written whole.
bool logfUntil(std::chrono::steady_clock::time_point deadline, std::string_view tag, std::string_view status,
               std::string_view detail);

// `d` rounded to the nearest multiple of `m`, halves away from zero; `d` itself when m <= 0.
std::chrono::nanoseconds roundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds m);

// The text form of a duration: "0s", "42ns", "1.5µs", "12.3ms", "1m30s", "2h3m4.5s".
std::string durationText(std::chrono::nanoseconds d);

// `now` as UTC (for the Date header); false when the system cannot tell it. Thread-safe.
bool utcClock(std::time_t now, std::tm& utc);

// The system's part (console_linux.cpp, console_windows.cpp), for console.cpp alone.
inline constexpr int standardOutput = 1;
// `now` as local time; false when the system cannot tell it.
bool localClock(std::time_t now, std::tm& local);
// Writes some of `text` to `fd`, going on after an interruption: the count, or <= 0 when the
// console failed.
std::ptrdiff_t consoleWrite(int fd, std::string_view text);
// Waits up to `left` for room in `fd`; true when a short line would go in without blocking.
bool consoleRoom(int fd, std::chrono::milliseconds left);

}  // namespace vesk
