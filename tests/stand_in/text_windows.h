// Text and output helpers shared by the Windows stand-in programs: UTF-16 and UTF-8 both ways,
// bytes as hex (how the stand-ins report what they were given) and a whole write to a handle.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::stand_in {

inline std::string utf8(std::wstring_view text) {
  if (text.empty()) {
    return {};
  }
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                        nullptr);
  return out;
}

inline std::wstring wide(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

inline std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

inline void write(HANDLE to, std::string_view text) {
  while (!text.empty()) {
    DWORD done = 0;
    if (::WriteFile(to, text.data(), static_cast<DWORD>(text.size()), &done, nullptr) == 0 || done == 0) {
      return;
    }
    text.remove_prefix(done);
  }
}

}  // namespace vesk::stand_in
