/*
 * Draws 16 bytes through systemRandom and spells them as text, handing a failure on before any
 * digit is made.
 */
#include "proxy/main/startup/token.h"

#include <array>
#include <expected>
#include <string>
#include <utility>

namespace vesk {

std::expected<std::string, std::string> newToken() {
  std::array<unsigned char, 16> bytes{};
  if (auto filled = systemRandom(bytes); !filled) {
    return std::unexpected(std::move(filled.error()));
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string token;
  token.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    // High half first: 0x3F gives "3f", and 0x05 keeps its leading zero.
    token += hex[byte >> 4U];
    token += hex[byte & 0x0FU];
  }
  return token;
}

}  // namespace vesk
