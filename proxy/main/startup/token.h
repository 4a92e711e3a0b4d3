// The access token made fresh at every start when none is fixed.
#pragma once

#include <expected>
#include <span>
#include <string>

namespace vesk {

// 32 lower-case hexadecimal digits from 16 bytes of the system's cryptographic random
// source. There is no weaker fallback: when the source fails, the error text comes back.
std::expected<std::string, std::string> newToken();

// Fills `bytes` from the system's cryptographic random source, or says why it could not
// (the seam for the random source: token_linux.cpp, token_windows.cpp).
std::expected<void, std::string> systemRandom(std::span<unsigned char> bytes);

}  // namespace vesk
