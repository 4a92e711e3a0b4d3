// The access token made fresh at every start when none is fixed.
#pragma once

#include <expected>
#include <string>

namespace vesk {

// 32 lower-case hexadecimal digits from 16 bytes of the kernel's cryptographic random
// source. There is no weaker fallback: when the source fails, the error text comes back.
std::expected<std::string, std::string> newToken();

}  // namespace vesk
