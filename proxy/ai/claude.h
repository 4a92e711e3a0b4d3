// The outside AI tool `claude`: where it is looked for, how it is started, and its version
// probe. The tool is only ever run from an absolute entry of PATH, with the proxy's own
// environment and working directory; standard input is the null device but for a streaming
// run whose prompt is too long for the command line (see the session).
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/ai/process.h"

namespace vesk {

// How long the version probe may run before the tool is killed and the probe has failed: a
// tool that hangs must not hold start-up or a health check for ever.
inline constexpr std::chrono::seconds versionProbeLimit{10};

// Where the bare `name` is found on the search path `searchPath` (the value of PATH). On Linux:
// the first entry, in order, that holds an executable regular file of that name. Entries are
// separated by ":"; an empty PATH has none. An empty entry (the working directory) or a
// relative one is looked into like any other, but a file found there is refused with an
// error instead of being run, and no later entry is tried. When no entry holds one, the
// error contains "executable file not found".
//
// On Windows: entries are separated by ";" (one may be in double quotes) and each is tried
// with the extensions of PATHEXT in their order (".COM;.EXE;.BAT;.CMD" when it is unset), the
// first regular file found winning. The working directory is never looked into, nor is an
// empty entry; a relative entry (also "C:dir" and "\dir") is refused as on Linux.
std::expected<std::string, std::string> lookPath(std::string_view name, std::string_view searchPath);

// Where `claude` is: `lookPath` on the proxy's PATH.
std::expected<std::string, std::string> claudePath();

// How the tool is run: the program at an absolute path, and the arguments that go before the
// tool's own. On Linux the program is what `claudePath` found and there are none. On Windows a
// `.cmd` or `.bat` found there is never run (that would pass the page's text through cmd.exe):
// it must be a package manager's shim that runs node on a script, and node is then run
// directly with that script as the first argument.
struct ToolCommand {
  std::string program;
  std::vector<std::string> leading;

  // `commandLineFits` for the program with `leading` and then `args`.
  [[nodiscard]] bool fits(std::span<const std::string_view> args,
                          const std::optional<std::vector<std::string>>& environment = std::nullopt) const;
  // `Child::start` of the program with `leading` and then `args`.
  [[nodiscard]] std::expected<Child, StartError> start(std::span<const std::string> args,
                                                       const ChildOptions& options = {}) const;
};

// How `claude` is run, found by `claudePath`. The error says why it was not found or refused,
// or, on Windows, why its shim was not understood.
std::expected<ToolCommand, std::string> claudeCommand();

// Starts `claude` with `args` as `claudeCommand` says. The error says why it was not found,
// refused, or could not be started.
std::expected<Child, StartError> startClaude(std::span<const std::string> args,
                                             const ChildOptions& options = {});

// Runs `claude --version` anew and returns its standard output with white space trimmed at
// both ends; the empty text when the tool cannot be started, exits with a non-zero status,
// is ended by a signal, or has not ended within `versionProbeLimit` (it is then killed and
// reaped). Standard error is dropped.
std::string claudeVersion();

// As `claudeVersion`, on the calling coroutine's loop, which it never blocks; `limit` is
// shorter only in tests.
Task<std::string> claudeVersionAsync(std::chrono::milliseconds limit = versionProbeLimit);

}  // namespace vesk
