// A stand-in for the outside AI tool on Windows, for the end-to-end cases under Wine: built as
// claude.exe, and as node.exe (VESK_AS_NODE) for the path through a package manager's shim,
// where its first argument is the shim's script and the tool's own follow.
//
// "--version" prints "2.0.14 (stand-in build)". Any other argument list is a streaming run;
// its prompt is the argument after "--", else all of standard input. When
// VESK_TEST_CLAUDE_RUNS names a file, every run first appends one line to it:
// {"args":[HEX,...],"prompt":HEX} (HEX: the UTF-8 bytes of each argument as the C runtime
// split them, the script's included; of the prompt). A prompt that begins with the line
// "#stand-in" is a script, one step a line:
//
//   out TEXT     writes TEXT to standard output; \n \r \t \\ and \xHH stand for bytes
//   lines N      writes N stream-json lines, one write and flush each
//   sleep MS     pauses (60 s at most)
//   beat FILE    from now on rewrites FILE every 100 ms with a growing count (60 s at most)
//   helper FILE  starts a grandchild that does "beat FILE" alone
//   exit N       ends the run with status N (after the last step: status 0)
//
// A heartbeat that stops changing tells a test on the Linux side that the process is gone:
// Windows pids mean nothing there.
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "escapes.h"
#include "text_windows.h"

namespace {

using vesk::stand_in::hex;
using vesk::stand_in::unescape;
using vesk::stand_in::utf8;
using vesk::stand_in::wide;
using vesk::stand_in::write;

void say(std::string_view text) {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  write(out, text);
  ::FlushFileBuffers(out);
}

std::string variable(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) {
    return {};
  }
  std::wstring value(size, L'\0');
  value.resize(::GetEnvironmentVariableW(name, value.data(), size));
  return utf8(value);
}

// One line appended in a single write, so that runs at once never mix their records.
void record(const std::string& line) {
  const std::string file = variable(L"VESK_TEST_CLAUDE_RUNS");
  if (file.empty()) {
    return;
  }
  const HANDLE handle =
      ::CreateFileW(wide(file).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return;
  }
  write(handle, line + "\n");
  ::CloseHandle(handle);
}

// Rewrites the file in place, never empty, so that a reader always sees a whole count.
DWORD WINAPI beat(void* name) {
  const std::wstring file(static_cast<const wchar_t*>(name));
  const HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return 1;
  }
  for (unsigned count = 1; count <= 600; ++count) {
    char text[24];
    const int length = std::snprintf(text, sizeof text, "%20u\n", count);
    ::SetFilePointer(handle, 0, nullptr, FILE_BEGIN);
    DWORD done = 0;
    ::WriteFile(handle, text, static_cast<DWORD>(length), &done, nullptr);
    ::Sleep(100);
  }
  ::CloseHandle(handle);
  return 0;
}

void startBeat(const std::string& file) {
  // Kept for the thread's whole life: the process ends before it is freed.
  auto* name = new std::wstring(wide(file));
  const HANDLE thread = ::CreateThread(nullptr, 0, beat, name->data(), 0, nullptr);
  if (thread != nullptr) {
    ::CloseHandle(thread);
  }
}

// This program again with only "--stand-in-beat FILE", holding none of the tool's handles.
void startHelper(const std::string& file) {
  std::wstring self(MAX_PATH, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  std::wstring line = L"\"" + self + L"\" --stand-in-beat \"" + wide(file) + L"\"";
  STARTUPINFOW info{};
  info.cb = sizeof info;
  PROCESS_INFORMATION process{};
  if (::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &info,
                       &process) != 0) {
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
}

unsigned long number(std::string_view text) {
  return std::strtoul(std::string(text).c_str(), nullptr, 10);
}

int runScript(const std::string& script) {
  std::istringstream steps(script);
  std::string step;
  std::getline(steps, step);  // the "#stand-in" line
  while (std::getline(steps, step)) {
    const std::size_t blank = step.find(' ');
    const std::string_view verb = std::string_view(step).substr(0, blank);
    const std::string_view rest = blank == std::string::npos ? "" : std::string_view(step).substr(blank + 1);
    if (verb == "out") {
      say(unescape(rest));
    } else if (verb == "lines") {
      const unsigned long count = number(rest);
      for (unsigned long i = 0; i < count; ++i) {
        say(R"({"type":"stream_event","n":)" + std::to_string(i) + "}\n");
      }
    } else if (verb == "sleep") {
      ::Sleep(static_cast<DWORD>(std::min(number(rest), 60000UL)));
    } else if (verb == "beat") {
      startBeat(std::string(rest));
    } else if (verb == "helper") {
      startHelper(std::string(rest));
    } else if (verb == "exit") {
      return static_cast<int>(number(rest));
    } else if (!verb.empty()) {
      write(::GetStdHandle(STD_ERROR_HANDLE), "stand-in: no step named \"" + std::string(verb) + "\"\n");
      return 64;
    }
  }
  return 0;
}

std::string readInput() {
  std::string text;
  char chunk[65536];
  DWORD got = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), chunk, sizeof chunk, &got, nullptr) != 0 && got > 0) {
    text.append(chunk, got);
  }
  return text;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.push_back(utf8(argv[i]));
  }
  if (args.size() == 2 && args[0] == "--stand-in-beat") {
    beat(wide(args[1]).data());
    return 0;
  }
  std::string line = "{\"args\":[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    line += (i == 0 ? "\"" : ",\"") + hex(args[i]) + "\"";
  }
  line += "]";
#if defined(VESK_AS_NODE)
  const std::size_t first = 1;  // the script
#else
  const std::size_t first = 0;
#endif
  const std::vector<std::string> own(args.begin() + static_cast<std::ptrdiff_t>(std::min(first, args.size())),
                                     args.end());
  if (own == std::vector<std::string>{"--version"}) {
    record(line + "}");
    say("2.0.14 (stand-in build)\n");
    return 0;
  }
  std::string prompt;
  bool dashes = false;
  for (std::size_t i = 0; i < own.size(); ++i) {
    if (own[i] == "--") {
      dashes = true;
      prompt = i + 1 < own.size() ? own[i + 1] : "";
      break;
    }
  }
  if (!dashes) {
    prompt = readInput();
  }
  record(line + ",\"prompt\":\"" + hex(prompt) + "\"}");
  constexpr std::string_view scriptMark = "#stand-in\n";
  return prompt.starts_with(scriptMark) ? runScript(prompt) : 0;
}
