// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <array>
#include <charconv>
#include <expected>
#include <span>
#include <string>

#include "proxy/main/startup/token.h"

namespace vesk {

std::expected<void, std::string> systemRandom(std::span<unsigned char> bytes) {
  // The system's preferred generator needs no algorithm handle, so nothing is opened that
  // could fail apart from the call itself.
  const NTSTATUS status = ::BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!BCRYPT_SUCCESS(status)) {
    std::array<char, 16> digits{};
    const auto end =
        std::to_chars(digits.data(), digits.data() + digits.size(), static_cast<unsigned long>(status), 16);
    return std::unexpected("BCryptGenRandom failed with status 0x" + std::string(digits.data(), end.ptr));
  }
  return {};
}

}  // namespace vesk
