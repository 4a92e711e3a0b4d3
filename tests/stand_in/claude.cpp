// A stand-in for the outside AI tool, for tests only. It is built as an executable named
// `claude` in a directory of its own, which tests put on PATH; the proxy passes its own
// environment on, so a test picks the behaviour through VESK_TEST_CLAUDE:
//
//   "version" (also when unset)  prints "2.0.14 (stand-in build)", exits 0
//   "paren"   prints "(stand-in) 2.0.14", exits 0
//   "silent"  prints nothing, exits 0
//   "fail"    prints a version and a complaint on standard error, exits 3
//   "hang"    prints a version, starts a helper that sleeps as well, then sleeps (60 s at most)
//   "held"    waits (8 s at most) while the file named by VESK_TEST_CLAUDE_HOLD exists, then
//             prints "2.0.14 (held)": a test can hold several runs at once and count them
//
// These answer "--version". Any other argument list is a streaming run, for which no
// behaviour is scripted yet: it says so on standard error and exits 64.
//
// VESK_TEST_CLAUDE_RUNS, when set, names a file to which every run first appends one line
// {"pid":N,"args":[...]}; the helper of "hang" appends {"pid":N,"helper":true}.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::string envOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string(fallback) : std::string(value);
}

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// One line appended in a single write, so that concurrent runs never mix their records.
void record(const std::string& line) {
  const std::string file = envOr("VESK_TEST_CLAUDE_RUNS", "");
  if (file.empty()) {
    return;
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return;
  }
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

void say(int fd, std::string_view text) {
  [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
}

int hang() {
  say(STDOUT_FILENO, "2.0.14\n");
  if (::fork() == 0) {
    record("{\"pid\":" + std::to_string(::getpid()) + ",\"helper\":true}");
    std::this_thread::sleep_for(60s);
    std::_Exit(0);
  }
  std::this_thread::sleep_for(60s);
  return 0;
}

int held() {
  const std::string hold = envOr("VESK_TEST_CLAUDE_HOLD", "");
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  while (!hold.empty() && ::access(hold.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  say(STDOUT_FILENO, "2.0.14 (held)\n");
  return 0;
}

const std::map<std::string, std::function<int()>, std::less<>> versionBehaviours = {
    {"version", [] { return say(STDOUT_FILENO, "2.0.14 (stand-in build)\n"), 0; }},
    {"paren", [] { return say(STDOUT_FILENO, "(stand-in) 2.0.14\n"), 0; }},
    {"silent", [] { return 0; }},
    {"fail",
     [] { return say(STDOUT_FILENO, "2.0.14\n"), say(STDERR_FILENO, "stand-in: failing on purpose\n"), 3; }},
    {"hang", hang},
    {"held", held},
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::ostringstream line;
  line << "{\"pid\":" << ::getpid() << ",\"args\":[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    line << (i == 0 ? "" : ",") << jsonString(args[i]);
  }
  line << "]}";
  record(line.str());

  const std::string mode = envOr("VESK_TEST_CLAUDE", "version");
  if (args == std::vector<std::string>{"--version"}) {
    const auto behaviour = versionBehaviours.find(mode);
    if (behaviour != versionBehaviours.end()) {
      return behaviour->second();
    }
    say(STDERR_FILENO, "stand-in: no behaviour named \"" + mode + "\"\n");
    return 64;
  }
  say(STDERR_FILENO, "stand-in: no streaming behaviour scripted yet\n");
  return 64;
}
