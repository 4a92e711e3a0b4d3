// What the Windows process and lookup tests share: the stand-in programs' paths, a scratch
// folder, and the stand-in's way of writing bytes.
#pragma once

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "stand_in/text_windows.h"

namespace vesk::test {

// The build names its outputs by host paths; under Wine the host's root is drive Z:.
inline std::string windowsPath(std::string path) {
  if (path.starts_with('/')) {
    path = "Z:" + path;
  }
  for (char& c : path) {
    c = c == '/' ? '\\' : c;
  }
  return path;
}

inline std::string toolPath() {
  return windowsPath(VESK_WINDOWS_TOOL);
}
inline std::string nodePath() {
  return windowsPath(VESK_WINDOWS_NODE);
}

// The stand-in writes each argument and environment entry as the hex of its bytes: the tests
// compare with its own encoding.
using stand_in::hex;

inline std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    out.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return out;
}

// A fresh folder under the temporary one, removed with everything in it.
class Scratch {
 public:
  Scratch() {
    static std::atomic<int> count{0};
    path_ = std::filesystem::temp_directory_path() /
            ("vesk-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++count));
    std::filesystem::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  [[nodiscard]] std::string file(std::string_view name) const {
    return (path_ / name).make_preferred().string();
  }
  // Makes the file (and its folders) with `text`, and returns its path.
  std::string write(std::string_view name, std::string_view text = "MZ") const {
    const std::filesystem::path at = path_ / name;
    std::filesystem::create_directories(at.parent_path());
    std::ofstream(at, std::ios::binary) << text;
    return file(name);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace vesk::test
