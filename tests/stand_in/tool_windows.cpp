// A stand-in program for the Windows process tests, built as a Windows executable. The first
// argument picks what it does:
//
//   args ARG...       writes "a HEX" for each argument as the C runtime split them, then "p HEX"
//                     for each as CommandLineToArgvW splits the command line (HEX: the UTF-8
//                     bytes), then "end"
//   exit N            ends with exit code N
//   out BYTES         writes BYTES bytes to standard output: "0123456789" over and over
//   err BYTES         writes BYTES bytes ("e") to standard error, then "done" to standard output
//   sleep MS          pauses, then ends with 0
//   spawn             starts a grandchild that sleeps, writes "pid N" (the grandchild's), sleeps
//   leave             the same, but the grandchild holds the standard handles too, and this
//                     program ends at once with 0
//   cat               copies standard input to standard output until its end
//   leak HANDLE       writes "leak" to the handle of that number, and "wrote" or "failed"
//   env               writes "e HEX" for every entry of its environment block, in order
//
// Built as node.exe (VESK_AS_NODE), it stands in for node running a script: every argument is
// written as by "args", the script's path first.
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <string_view>

#include "text_windows.h"

namespace {

using vesk::stand_in::hex;
using vesk::stand_in::utf8;
using vesk::stand_in::write;

void say(std::string_view line) {
  write(::GetStdHandle(STD_OUTPUT_HANDLE), std::string(line) + "\n");
}

// Every argument from `first` on, as the runtime gave them and as the system's parser reads them.
int showArguments(int argc, wchar_t** argv, int first) {
  for (int i = first; i < argc; ++i) {
    say("a " + hex(utf8(argv[i])));
  }
  int count = 0;
  wchar_t** parsed = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  for (int i = first; parsed != nullptr && i < count; ++i) {
    say("p " + hex(utf8(parsed[i])));
  }
  ::LocalFree(parsed);
  say("end");
  return 0;
}

// (Neither is used by the node stand-in.) A grandchild: this program again, sleeping; its pid is written.
[[maybe_unused]] void spawnSleeper(bool inherit) {
  std::wstring self(MAX_PATH, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  std::wstring line = L"\"" + self + L"\" sleep 60000";
  STARTUPINFOW info{};
  info.cb = sizeof info;
  if (inherit) {
    info.dwFlags = STARTF_USESTDHANDLES;
    info.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    info.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    info.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION process{};
  if (::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, inherit ? TRUE : FALSE, 0, nullptr,
                       nullptr, &info, &process) == 0) {
    say("spawn failed");
    std::exit(2);
  }
  say("pid " + std::to_string(process.dwProcessId));
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
}

[[maybe_unused]] long long number(const wchar_t* text) {
  return std::wcstoll(text, nullptr, 10);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
#if defined(VESK_AS_NODE)
  return showArguments(argc, argv, 1);
#else
  if (argc < 2) {
    return 64;
  }
  const std::wstring_view mode = argv[1];
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (mode == L"args") {
    return showArguments(argc, argv, 2);
  }
  if (mode == L"exit" && argc > 2) {
    return static_cast<int>(number(argv[2]));
  }
  if ((mode == L"out" || mode == L"err") && argc > 2) {
    const auto bytes = static_cast<std::size_t>(number(argv[2]));
    std::string block;
    for (std::size_t i = 0; i < 4000; ++i) {
      block += mode == L"out" ? static_cast<char>('0' + i % 10) : 'e';
    }
    const HANDLE to = mode == L"out" ? out : ::GetStdHandle(STD_ERROR_HANDLE);
    for (std::size_t left = bytes; left > 0;) {
      const std::size_t piece = left < block.size() ? left : block.size();
      write(to, std::string_view(block).substr(0, piece));
      left -= piece;
    }
    if (mode == L"err") {
      say("done");
    }
    return 0;
  }
  if (mode == L"sleep" && argc > 2) {
    ::Sleep(static_cast<DWORD>(number(argv[2])));
    return 0;
  }
  if (mode == L"spawn" || mode == L"leave") {
    spawnSleeper(mode == L"leave");
    if (mode == L"spawn") {
      ::Sleep(60000);
    }
    return 0;
  }
  if (mode == L"cat") {
    char chunk[16384];
    DWORD got = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), chunk, sizeof chunk, &got, nullptr) != 0 && got > 0) {
      write(out, std::string_view(chunk, got));
    }
    return 0;
  }
  if (mode == L"leak" && argc > 2) {
    const auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(number(argv[2])));
    DWORD done = 0;
    say(::WriteFile(handle, "leak", 4, &done, nullptr) != 0 ? "wrote" : "failed");
    return 0;
  }
  if (mode == L"env") {
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      say("e " + hex(utf8(entry)));
    }
    ::FreeEnvironmentStringsW(block);
    return 0;
  }
  return 64;
#endif
}
