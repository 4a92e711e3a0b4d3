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
// These answer "--version". Any other argument list is a streaming run. Its prompt is the
// argument after "--"; without one, it is all of standard input, read to its end first (an
// empty one ends the run with status 1 and a complaint, as the real tool does). The prompt is
// a script when it begins with the line "#stand-in"; each further line is one step, and a
// line that begins with "#" is none (a long one pads a prompt to a size):
//
//   out TEXT           writes TEXT to standard output; \n \r \t \\ and \xHH stand for bytes
//   err TEXT           the same to standard error
//   sleep MS           pauses (60 s at most)
//   exit N             ends the run with status N (after the last step: status 0)
//   flood-err BYTES    writes that many bytes ("e") to standard error
//   long BYTES         writes one line of that many bytes ("x") and a line feed
//   flood BYTES FILE   writes BYTES / 1024 numbered lines of 1024 bytes each (the line's
//                      number in 8 digits, a blank, "y" up to the line feed), 64 to a write,
//                      and after every write keeps the count of bytes written so far in FILE
//   helper             starts a helper that records its pid and sleeps (60 s at most)
//   escape             the same, but the helper leaves the tool's process group for a session
//                      of its own, keeping the tool's output open: a straggler no group kill
//                      reaches; it records {"pid":N,"escaped":true}
//   hold FILE          waits (30 s at most) while FILE exists
//   close-out          closes standard output
//   close-in           closes standard input
//
// An unknown step is named on standard error and ends the run with status 64. A prompt that
// is no script gets no output and status 0. VESK_TEST_CLAUDE_SCRIPT, when set, is the script
// of every streaming run instead, and standard input is then never read.
//
// VESK_TEST_CLAUDE_RUNS, when set, names a file to which every run appends one line before it
// does anything else (but for reading a prompt from standard input),
// {"pid":N,"args":[...],"input":KIND}: KIND is what standard input is ("null" for the null
// device, "pipe", or "other"). A streaming run that took a prompt adds where from, its length
// and its digest (see digest.h): ,"prompt":"argument"|"input","length":N,"digest":HEX. The
// helper of "hang" appends {"pid":N,"helper":true}.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

#include "digest.h"
#include "escapes.h"

namespace {

using namespace std::chrono_literals;
using vesk::stand_in::unescape;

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
      static_cast<void>(std::snprintf(escaped, sizeof escaped, "\\u%04x", byte));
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

// All of `text`, however the pipe takes it; gives up when the reader is gone.
void sayAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written <= 0) {
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void startHelper(bool escaped = false) {
  if (::fork() == 0) {
    if (escaped) {
      ::setsid();
    }
    record("{\"pid\":" + std::to_string(::getpid()) + (escaped ? ",\"escaped\":true}" : ",\"helper\":true}"));
    std::this_thread::sleep_for(60s);
    std::_Exit(0);
  }
}

int hang() {
  say(STDOUT_FILENO, "2.0.14\n");
  startHelper();
  std::this_thread::sleep_for(60s);
  return 0;
}

std::size_t count(std::string_view text) {
  return static_cast<std::size_t>(std::strtoull(std::string(text).c_str(), nullptr, 10));
}

void writeBytes(int fd, char byte, std::size_t total) {
  const std::string block(65536, byte);
  while (total > 0) {
    const std::size_t now = std::min(total, block.size());
    sayAll(fd, std::string_view(block).substr(0, now));
    total -= now;
  }
}

// The progress of "flood", rewritten in place so that a reader never sees an empty file.
void keepProgress(int fd, std::size_t written) {
  char text[24];
  const int length = std::snprintf(text, sizeof text, "%20zu\n", written);
  [[maybe_unused]] const ssize_t kept = ::pwrite(fd, text, static_cast<std::size_t>(length), 0);
}

void flood(std::string_view rest) {
  const std::size_t blank = rest.find(' ');
  const std::size_t lines = count(rest.substr(0, blank)) / 1024;
  const std::string file(blank == std::string_view::npos ? "" : rest.substr(blank + 1));
  const int progress = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  std::string block;
  std::size_t written = 0;
  for (std::size_t line = 0; line < lines; ++line) {
    char number[24];
    static_cast<void>(std::snprintf(number, sizeof number, "%08zu ", line));
    block += number;
    block.append(1023 - block.size() % 1024, 'y');
    block += '\n';
    if (block.size() == 64UL * 1024UL || line + 1 == lines) {
      sayAll(STDOUT_FILENO, block);
      written += block.size();
      block.clear();
      keepProgress(progress, written);
    }
  }
  ::close(progress);
}

int runScript(std::string_view script) {
  std::istringstream steps{std::string(script)};
  std::string step;
  std::getline(steps, step);  // the "#stand-in" line
  while (std::getline(steps, step)) {
    const std::size_t blank = step.find(' ');
    const std::string_view verb = std::string_view(step).substr(0, blank);
    const std::string_view rest = blank == std::string::npos ? "" : std::string_view(step).substr(blank + 1);
    if (verb == "out" || verb == "err") {
      sayAll(verb == "out" ? STDOUT_FILENO : STDERR_FILENO, unescape(rest));
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::size_t>(count(rest), 60000)));
    } else if (verb == "exit") {
      return static_cast<int>(count(rest));
    } else if (verb == "flood-err") {
      writeBytes(STDERR_FILENO, 'e', count(rest));
    } else if (verb == "long") {
      writeBytes(STDOUT_FILENO, 'x', count(rest));
      sayAll(STDOUT_FILENO, "\n");
    } else if (verb == "flood") {
      flood(rest);
    } else if (verb == "helper") {
      startHelper();
    } else if (verb == "escape") {
      startHelper(true);
    } else if (verb == "close-out") {
      ::close(STDOUT_FILENO);
    } else if (verb == "close-in") {
      ::close(STDIN_FILENO);
    } else if (verb == "hold") {
      const std::string file(rest);
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (::access(file.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
    } else if (!verb.empty() && !verb.starts_with('#')) {
      say(STDERR_FILENO, "stand-in: no step named \"" + std::string(verb) + "\"\n");
      return 64;
    }
  }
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

// What standard input is: the null device, a pipe, or something else.
std::string inputKind() {
  struct stat info {};
  if (::fstat(STDIN_FILENO, &info) != 0) {
    return "other";
  }
  if (S_ISCHR(info.st_mode) && info.st_rdev == makedev(1, 3)) {
    return "null";
  }
  return S_ISFIFO(info.st_mode) ? "pipe" : "other";
}

// All of standard input, to its end.
std::string readInput() {
  std::string text;
  char chunk[65536];
  while (true) {
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return text;
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::ostringstream line;
  line << "{\"pid\":" << ::getpid() << ",\"args\":[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    line << (i == 0 ? "" : ",") << jsonString(args[i]);
  }
  line << R"(],"input":")" << inputKind() << '"';

  const auto dashes = std::ranges::find(args, "--");
  const bool streaming = args != std::vector<std::string>{"--version"};
  const std::string forced = envOr("VESK_TEST_CLAUDE_SCRIPT", "");
  std::string prompt;
  if (streaming && forced.empty()) {
    const bool fromArgument = dashes != args.end();
    if (fromArgument) {
      prompt = dashes + 1 == args.end() ? "" : *(dashes + 1);
    } else {
      prompt = readInput();
    }
    line << R"(,"prompt":")" << (fromArgument ? "argument" : "input") << R"(","length":)" << prompt.size()
         << R"(,"digest":")" << vesk::test::inputDigest(prompt) << '"';
  }
  line << "}";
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
  if (!forced.empty()) {
    return runScript(forced);
  }
  if (dashes == args.end() && prompt.empty()) {
    say(STDERR_FILENO, "Error: Input must be provided either through stdin or as a prompt argument\n");
    return 1;
  }
  constexpr std::string_view scriptMark = "#stand-in\n";
  return prompt.starts_with(scriptMark) ? runScript(prompt) : 0;
}
