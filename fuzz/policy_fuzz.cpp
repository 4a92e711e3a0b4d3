// The fetch target policy against any text and any resolver answers. Input: the URL text on
// the first line, then one resolver answer per line. Besides not crashing, an accepted
// verdict must hold no address inside this network, judged here by a classifier of its own
// so that a fault in the policy's own cannot hide itself.
#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/main/policy/policy.h"

namespace {

bool insideV4(std::uint32_t a) {
  struct Range {
    std::uint32_t network;
    unsigned bits;
  };
  // The unspecified address, private, shared, loopback, link-local and multicast ranges.
  static constexpr std::array<Range, 8> inside{{{.network = 0x00000000U, .bits = 32},
                                                {.network = 0x0A000000U, .bits = 8},
                                                {.network = 0x64400000U, .bits = 10},
                                                {.network = 0x7F000000U, .bits = 8},
                                                {.network = 0xA9FE0000U, .bits = 16},
                                                {.network = 0xAC100000U, .bits = 12},
                                                {.network = 0xC0A80000U, .bits = 16},
                                                {.network = 0xE0000000U, .bits = 4}}};
  for (const Range& range : inside) {
    if (range.bits == 32 ? a == range.network
                         : (a >> (32U - range.bits)) == (range.network >> (32U - range.bits))) {
      return true;
    }
  }
  return false;
}

std::uint32_t v4At(const unsigned char* bytes) {
  return (static_cast<std::uint32_t>(bytes[0]) << 24U) | (static_cast<std::uint32_t>(bytes[1]) << 16U) |
         (static_cast<std::uint32_t>(bytes[2]) << 8U) | static_cast<std::uint32_t>(bytes[3]);
}

// True for an address that must never be fetched: inside ranges, and IPv6 forms that carry
// an inside IPv4 address. A text that is no address counts as inside.
bool forbidden(std::string_view text) {
  const std::string plain(text.substr(0, text.find('%')));
  in_addr v4{};
  if (::inet_pton(AF_INET, plain.c_str(), &v4) == 1) {
    return insideV4(ntohl(v4.s_addr));
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, plain.c_str(), &v6) != 1) {
    return true;
  }
  const unsigned char* b = v6.s6_addr;
  static constexpr std::array<unsigned char, 16> zero{};
  const bool upperZero = std::memcmp(b, zero.data(), 12) == 0;
  if (upperZero) {
    const std::uint32_t low = v4At(b + 12);
    return low <= 1 || insideV4(low);  // ::, ::1 and IPv4-compatible forms
  }
  if (std::memcmp(b, zero.data(), 10) == 0 && b[10] == 0xff && b[11] == 0xff) {
    return insideV4(v4At(b + 12));  // IPv4-mapped
  }
  if ((b[0] & 0xfeU) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0U) == 0x80) || b[0] == 0xff) {
    return true;  // unique local, link-local, multicast
  }
  static constexpr std::array<unsigned char, 12> nat64{0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, nat64.data(), 12) == 0 && insideV4(v4At(b + 12))) {
    return true;
  }
  static constexpr std::array<unsigned char, 6> localNat64{0, 0x64, 0xff, 0x9b, 0, 1};
  if (std::memcmp(b, localNat64.data(), 6) == 0 && insideV4(v4At(b + 12))) {
    return true;
  }
  return b[0] == 0x20 && b[1] == 0x02 && insideV4(v4At(b + 2));  // 6to4
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t firstEnd = input.find('\n');
  const std::string_view text = input.substr(0, firstEnd);
  std::vector<std::string> answers;
  for (std::string_view rest = firstEnd == std::string_view::npos ? std::string_view{}
                                                                  : input.substr(firstEnd + 1);
       !rest.empty();) {
    const std::size_t end = rest.find('\n');
    answers.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  const vesk::Resolver resolver =
      [&answers](std::string_view) -> std::expected<std::vector<std::string>, std::string> {
    if (answers.empty()) {
      return std::unexpected(std::string("no answer"));
    }
    return answers;
  };
  const vesk::TargetVerdict verdict = vesk::allowedTarget(text, resolver);
  if (verdict.accepted() == !verdict.reason.empty()) {
    std::abort();  // exactly one of a target and a reason
  }
  if (!verdict.accepted()) {
    return 0;
  }
  if (verdict.addresses.empty()) {
    std::abort();
  }
  for (const std::string& address : verdict.addresses) {
    if (forbidden(address)) {
      std::abort();  // an accepted target that leads inside
    }
  }
  return 0;
}
