/*
 * Builds the start-up banner as one string and writes it to standard output. The version probe's
 * output is cut down to one row's text, which joins the address, token and origins in four
 * labelled lines; the widest line sets the box width, and the edges are filled to match. Widths
 * count code points, not bytes, because the rule and the separators take several bytes in UTF-8.
 */
#include "proxy/main/startup/banner.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "proxy/ai/claude.h"
#include "proxy/main/common/console.h"
#include "proxy/main/common/server.h"
#include "proxy/main/common/text.h"
#include "proxy/main/gate/health.h"

namespace vesk {

namespace {

constexpr std::string_view rule = "\u2500";  // ─
constexpr std::size_t labelWidth = 9;

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

}  // namespace

std::string claudeRow(std::string_view versionOutput) {
  // Without a "(" find gives npos and substr keeps the whole text, so "1.2.3 (x)" and "1.2.3" both
  // show "1.2.3".
  const std::string_view shown = trimSpace(versionOutput.substr(0, versionOutput.find('(')));
  return shown.empty() ? std::string(notInstalledText) : std::string(shown);
}

std::string box(std::string_view address, const server& srv, std::string_view claude) {
  std::string origins;
  for (const std::string& origin : allowedOriginsShown(srv)) {
    if (!origins.empty()) {
      origins += "  \u00b7  ";
    }
    origins += origin;
  }
  const std::array<std::pair<std::string_view, std::string>, 4> rows{{
      {"address", "http://" + std::string(address)},
      {"token", srv.token},
      {"origins", origins},
      {"claude", std::string(claude)},
  }};

  const std::string left = std::string(rule) + " vesk-proxy ";
  const std::string right = " " + std::string(version) + " " + std::string(rule);
  const std::size_t titleWidth = codePointCount(left) + codePointCount(right);
  // The extra one leaves a rule between the two titles. As width only grows from here, the
  // unsigned width - titleWidth below cannot wrap.
  std::size_t width = titleWidth + 1;
  std::array<std::string, rows.size()> lines;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A value of 20 code points makes a line of 2 + 9 + 1 + 20 + 2 = 34.
    lines[i] = "  " + padRight(rows[i].first, labelWidth) + " " + rows[i].second + "  ";
    width = std::max(width, codePointCount(lines[i]));
  }

  std::string out = "\n  \u256d" + left + repeated(rule, width - titleWidth) + right + "\u256e\n";
  for (const std::string& line : lines) {
    out += "  \u2502" + padRight(line, width) + "\u2502\n";
  }
  out += "  \u2570" + repeated(rule, width) + "\u256f\n\n";
  return out;
}

void banner(std::string_view address, const server& srv) {
  writeConsole(STDOUT_FILENO, box(address, srv, claudeRow(claudeVersion())));
}

}  // namespace vesk
