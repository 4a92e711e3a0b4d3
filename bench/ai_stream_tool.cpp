// The tool of the /ai stream benchmark, built as `claude` in a directory of its own. Its
// prompt (the last argument) says what to write, each line of 200 bytes (line feed included)
// in a write of its own, as a line-buffered tool would:
//
//   flood N        N lines as fast as it can
//   paced N US     N lines, one every US microseconds
//
// Either may end in "cpu C": the tool then runs on CPU C alone.
//
// Every line is a JSON object that carries the monotonic clock's reading, in nanoseconds, at
// the moment it is written: {"type":"stream_event","t":123,"pad":"xxx..."}.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "tests/support/uninterrupted.h"

namespace {

constexpr std::size_t lineBytes = 200;
constexpr long long mostLines = 100'000'000;

// The monotonic clock cannot fail to be read.
long long nowNs() {
  timespec now{};
  static_cast<void>(::clock_gettime(CLOCK_MONOTONIC, &now));
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

bool writeLine(std::string& line) {
  const std::string head = R"({"type":"stream_event","t":)" + std::to_string(nowNs()) + R"(,"pad":")";
  line.assign(head);
  line.append(lineBytes - head.size() - 3, 'x');
  line.append("\"}\n");
  std::string_view rest(line);
  while (!rest.empty()) {
    const ssize_t written =
        vesk::test::uninterrupted([&] { return ::write(STDOUT_FILENO, rest.data(), rest.size()); });
    if (written <= 0) {
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return 64;
  }
  char mode[16] = "";
  long long count = 0;
  long long everyUs = 0;
  if (std::sscanf(argv[argc - 1], "%15s %lld %lld", mode, &count, &everyUs) < 2 || count < 0 ||
      count > mostLines) {
    static_cast<void>(std::fputs("bench tool: prompt must be \"flood N\" or \"paced N US\"\n", stderr));
    return 64;
  }
  const std::string_view prompt(argv[argc - 1]);
  if (const std::size_t at = prompt.find(" cpu "); at != std::string_view::npos) {
    const int cpu = std::atoi(argv[argc - 1] + at + 5);
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpu < 0 || cpu >= CPU_SETSIZE) {
      return 64;
    }
    CPU_SET(static_cast<std::size_t>(cpu), &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) {
      return 1;
    }
  }
  const std::string_view kind(mode);
  std::string line;
  line.reserve(lineBytes);
  if (kind == "flood") {
    for (long long i = 0; i < count; ++i) {
      if (!writeLine(line)) {
        return 1;
      }
    }
    return 0;
  }
  if (kind != "paced" || everyUs <= 0 || everyUs > 1'000'000) {
    return 64;
  }
  timespec next{};
  static_cast<void>(::clock_gettime(CLOCK_MONOTONIC, &next));
  for (long long i = 0; i < count; ++i) {
    next.tv_nsec += everyUs * 1000;
    while (next.tv_nsec >= 1'000'000'000L) {
      next.tv_nsec -= 1'000'000'000L;
      ++next.tv_sec;
    }
    // A signal cuts the sleep short; the line is due at its time all the same.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
    if (!writeLine(line)) {
      return 1;
    }
  }
  return 0;
}
