#include "proxy/main/common/console.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>

#include "proxy/main/common/text.h"

namespace vesk {

namespace {

// Timed, so that a stopping proxy can give up on a console that takes nothing.
std::timed_mutex consoleLock;

// The most that a thread's line text keeps between lines.
constexpr std::size_t keptLineBytes = 4096;

// The lines of `keepLogLine` not written yet, under the console lock; written at once when
// they reach the limit, and their storage kept only up to it.
std::string keptLines;
constexpr std::size_t keptLinesLimit = 64UL * 1024UL;

// Writes `text` whole to `fd`; the console lock is held.
void writeHeld(int fd, std::string_view text) {
  while (!text.empty()) {
    const std::ptrdiff_t written = consoleWrite(fd, text);
    if (written <= 0) {
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Writes the kept lines and forgets them; the console lock is held.
void writeKeptHeld() {
  writeHeld(standardOutput, keptLines);
  keptLines.clear();
  if (keptLines.capacity() > keptLinesLimit) {
    keptLines.shrink_to_fit();
  }
}

// The log line without its line feed, as `logLine` makes it, written into `line`, whose
// storage it keeps.
void makeLogLine(std::string& line, std::string_view timeOfDay, std::string_view tag, std::string_view status,
                 std::string_view detail) {
  line.clear();
  // Room for the whole line, its newline included (see lineForNow).
  line.reserve(timeOfDay.size() + tag.size() + status.size() + detail.size() + 32);
  line += "  ";
  line += timeOfDay;
  line += "  ";
  appendPadded(line, tag, 5);
  line += ' ';
  appendPadded(line, status, 16);
  line += ' ';
  line += detail;
  const std::size_t last = line.find_last_not_of(' ');
  line.resize(last == std::string::npos ? 0 : last + 1);
}

// The log line for now, with its line feed, in the calling thread's own text: it holds until
// the thread makes its next line, and a line like the last allocates nothing.
std::string_view lineForNow(std::string_view tag, std::string_view status, std::string_view detail) {
  // The C library converts local time under a lock of its own; each thread converts once a
  // second and reuses the text, so log lines do not queue on that lock.
  thread_local std::time_t shownSecond = -1;
  thread_local std::array<char, 16> clock{"00:00:00"};
  if (const std::time_t now = std::time(nullptr); now != shownSecond) {
    std::tm local{};
    std::array<char, 16> text{};
    if (localClock(now, local) && std::strftime(text.data(), text.size(), "%H:%M:%S", &local) != 0) {
      clock = text;
    }
    shownSecond = now;
  }
  thread_local std::string line;
  line.clear();
  if (line.capacity() > keptLineBytes) {
    line.shrink_to_fit();  // a rare long line is not held for the thread's life
  }
  makeLogLine(line, clock.data(), tag, status, detail);
  line += '\n';
  return line;
}

// Fraction digits of `value / 10^precision`, trailing zeros dropped; the point too when
// nothing is left. Returns the integer part.
std::uint64_t appendFraction(std::string& digits, std::uint64_t value, int precision) {
  std::string fraction;
  bool significant = false;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>('0' + value % 10);
    significant = significant || digit != '0';
    if (significant) {
      fraction.insert(fraction.begin(), digit);
    }
    value /= 10;
  }
  if (!fraction.empty()) {
    digits.insert(0, "." + fraction);
  }
  return value;
}

void prependInteger(std::string& digits, std::uint64_t value) {
  digits.insert(0, std::to_string(value));
}

}  // namespace

void writeConsole(int fd, std::string_view text) {
  const std::lock_guard lock(consoleLock);
  writeHeld(fd, text);
}

std::string logLine(std::string_view timeOfDay, std::string_view tag, std::string_view status,
                    std::string_view detail) {
  std::string line;
  makeLogLine(line, timeOfDay, tag, status, detail);
  return line;
}

void logf(std::string_view tag, std::string_view status, std::string_view detail) {
  const std::string_view line = lineForNow(tag, status, detail);
  const std::lock_guard lock(consoleLock);
  if (keptLines.empty()) {
    writeHeld(standardOutput, line);
    return;
  }
  keptLines += line;
  writeKeptHeld();
}

bool keepLogLine(std::string_view tag, std::string_view status, std::string_view detail) {
  const std::string_view line = lineForNow(tag, status, detail);
  const std::lock_guard lock(consoleLock);
  const bool first = keptLines.empty();
  keptLines += line;
  if (keptLines.size() >= keptLinesLimit) {
    writeKeptHeld();
    return false;
  }
  return first;
}

void writeKeptLines() {
  const std::lock_guard lock(consoleLock);
  if (!keptLines.empty()) {
    writeKeptHeld();
  }
}

bool logfUntil(std::chrono::steady_clock::time_point deadline, std::string_view tag, std::string_view status,
               std::string_view detail) {
  std::string text(lineForNow(tag, status, detail));
  std::unique_lock lock(consoleLock, std::defer_lock);
  if (!lock.try_lock_until(deadline)) {
    return false;  // another line is stuck in a console that takes nothing
  }
  text.insert(0, keptLines);
  keptLines.clear();
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A pipe or terminal that reports room takes a line this short without blocking.
    if (left.count() <= 0 || !consoleRoom(standardOutput, left)) {
      return false;
    }
    const std::ptrdiff_t written = consoleWrite(standardOutput, rest);
    if (written <= 0) {
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::chrono::nanoseconds roundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds m) {
  using rep = std::chrono::nanoseconds::rep;
  const rep value = d.count();
  const rep unit = m.count();
  if (unit <= 0) {
    return d;
  }
  rep r = value % unit;
  if (value < 0) {
    r = -r;
    if (r + r < unit) {
      return std::chrono::nanoseconds(value + r);
    }
    if (value >= std::numeric_limits<rep>::min() + (unit - r)) {
      return std::chrono::nanoseconds(value - unit + r);
    }
    return std::chrono::nanoseconds(std::numeric_limits<rep>::min());
  }
  if (r + r < unit) {
    return std::chrono::nanoseconds(value - r);
  }
  if (value <= std::numeric_limits<rep>::max() - (unit - r)) {
    return std::chrono::nanoseconds(value + unit - r);
  }
  return std::chrono::nanoseconds(std::numeric_limits<rep>::max());
}

std::string durationText(std::chrono::nanoseconds d) {
  const auto value = d.count();
  if (value == 0) {
    return "0s";
  }
  // The magnitude as unsigned, so that the most negative duration has one too.
  std::uint64_t u =
      value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  constexpr std::uint64_t second = 1'000'000'000;
  std::string text;
  if (u < second) {
    if (u < 1'000) {
      text = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      text = "µs";
      prependInteger(text, appendFraction(text, u, 3));
    } else {
      text = "ms";
      prependInteger(text, appendFraction(text, u, 6));
    }
  } else {
    text = "s";
    u = appendFraction(text, u, 9);
    prependInteger(text, u % 60);
    u /= 60;
    if (u > 0) {
      text.insert(0, "m");
      prependInteger(text, u % 60);
      u /= 60;
      if (u > 0) {
        text.insert(0, "h");
        prependInteger(text, u);
      }
    }
  }
  if (value < 0) {
    text.insert(0, "-");
  }
  return text;
}

}  // namespace vesk
