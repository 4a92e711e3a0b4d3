// The start-up banner: a box that shows where the proxy listens, the access token, the
// origins that may call it and the version of the claude tool that was found.
#pragma once

#include <string>
#include <string_view>

#include "proxy/main/common/server.h"

namespace vesk {

// The claude row when the tool gave no usable version.
inline constexpr std::string_view notInstalledText = "not installed \u00b7 /ai will refuse, /fetch works";

// The claude row for the version probe's output: what comes before the first "(", with
// white space trimmed at both ends; `notInstalledText` when that leaves nothing.
std::string claudeRow(std::string_view versionOutput);

// The whole banner for the listen address `address` ("127.0.0.1:<port>") and the claude
// row `claude`, line feeds included: an empty line, the titled top edge, the rows address,
// token, origins and claude, the bottom edge, an empty line. Every line of the box is
// W + 4 code points, W being the widest row line and at least 27; values are not cut.
std::string box(std::string_view address, const server& srv, std::string_view claude);

// Runs the version probe, waits for it, and writes the box to standard output in one write.
void banner(std::string_view address, const server& srv);

}  // namespace vesk
