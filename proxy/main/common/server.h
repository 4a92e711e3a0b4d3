// The one service record of a run, and the constants that every part of the proxy reads.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// The program's version, shown by --version, /health and the banner.
inline constexpr std::string_view version = "2026.10.14";

// The web application's own origins, always allowed to call the proxy.
inline constexpr std::array<std::string_view, 2> builtinOrigins = {
    "https://vesk.app",
    "https://beta.vesk.app",
};

// Built once before serving and only read afterwards, so handlers share it without locks.
struct server {
  std::string token;                // never empty; compared exactly with X-Vesk-Token
  std::vector<std::string> extra;   // the user's origins, trimmed, without duplicates
  std::vector<std::string> routes;  // "/health", "/fetch", "/ai"
};

// The routes that the proxy offers, in the order it reports them.
inline std::vector<std::string> defaultRoutes() {
  return {"/health", "/fetch", "/ai"};
}

}  // namespace vesk
