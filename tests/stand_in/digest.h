// The digest by which the stand-in `claude` records what it read on standard input, and by
// which tests compare it with what they sent: 64-bit FNV-1a, in 16 hex digits. Together with
// the length it tells any change of a byte, a lost piece or two pieces swapped.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace vesk::test {

class InputDigest {
 public:
  void take(std::string_view bytes) {
    for (const char c : bytes) {
      state_ = (state_ ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    }
  }
  [[nodiscard]] std::string hex() const {
    char text[17];
    static_cast<void>(std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(state_)));
    return text;
  }

 private:
  std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

inline std::string inputDigest(std::string_view bytes) {
  InputDigest digest;
  digest.take(bytes);
  return digest.hex();
}

}  // namespace vesk::test
