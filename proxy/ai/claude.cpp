#include "proxy/ai/claude.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "proxy/ai/process.h"
#include "proxy/main/common/text.h"
#include "proxy/main/transport/loops.h"

namespace vesk {

namespace {

// More than any version text; the rest of a runaway output is read and dropped.
constexpr std::size_t versionOutputLimit = std::size_t{1} << 20;

const std::array<std::string, 1> versionArguments{"--version"};

// Standard error of the probe is never looked at.
ChildOptions probeOptions() {
  ChildOptions options;
  options.errorLimit = 0;
  return options;
}

// Appends `piece` as far as the limit allows.
void keepOutput(std::string& output, std::string_view piece) {
  output.append(piece.substr(0, versionOutputLimit - std::min(versionOutputLimit, output.size())));
}

// The probe's answer: the trimmed output of a run that succeeded, else nothing.
std::string versionText(const std::string& output, const ExitStatus& status) {
  return status.success() ? std::string(trimSpace(output)) : std::string();
}

bool executableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

std::expected<std::string, std::string> lookPath(std::string_view name, std::string_view searchPath) {
  const std::string bare(name);
  std::size_t begin = 0;
  while (!searchPath.empty() && begin <= searchPath.size()) {
    std::size_t end = searchPath.find(':', begin);
    if (end == std::string_view::npos) {
      end = searchPath.size();
    }
    const std::string_view entry = searchPath.substr(begin, end - begin);
    begin = end + 1;
    std::string candidate = (entry.empty() ? std::string(".") : std::string(entry)) + "/" + bare;
    if (!executableFile(candidate)) {
      continue;
    }
    if (entry.starts_with('/')) {
      return candidate;
    }
    if (entry.empty()) {
      return std::unexpected(bare +
                             ": not run, found in the working directory through an empty entry of PATH");
    }
    return std::unexpected(bare + ": not run, found through the relative entry \"" + std::string(entry) +
                           "\" of PATH");
  }
  return std::unexpected(bare + ": executable file not found in PATH");
}

std::expected<std::string, std::string> claudePath() {
  const char* searchPath = std::getenv("PATH");
  return lookPath("claude", searchPath == nullptr ? "" : searchPath);
}

std::expected<Child, StartError> startClaude(std::span<const std::string> args, const ChildOptions& options) {
  auto path = claudePath();
  if (!path) {
    return std::unexpected(StartError{.message = std::move(path.error())});
  }
  return Child::start(*path, args, options);
}

std::string claudeVersion() {
  const auto deadline = Child::Clock::now() + versionProbeLimit;
  auto child = startClaude(versionArguments, probeOptions());
  if (!child) {
    return {};
  }
  std::string output;
  std::array<char, 4096> chunk{};
  while (true) {
    const Child::ReadResult got = child->read(chunk, {}, deadline);
    if (got.event != Child::Event::data) {
      break;  // ended, or out of time: the wait below kills a tool past the deadline
    }
    keepOutput(output, std::string_view(chunk.data(), got.size));
  }
  return versionText(output, child->wait({}, deadline));
}

Task<std::string> claudeVersionAsync(std::chrono::milliseconds limit) {
  const auto deadline = Child::Clock::now() + limit;
  auto child = startClaude(versionArguments, probeOptions());
  if (!child) {
    co_return std::string();
  }
  std::string output;
  std::array<char, 4096> chunk{};
  while (true) {
    const Child::ReadResult got = co_await child->readAsync(chunk, deadline);
    if (got.event != Child::Event::data) {
      break;  // as above
    }
    keepOutput(output, std::string_view(chunk.data(), got.size));
  }
  co_return versionText(output, co_await child->waitAsync(deadline));
}

}  // namespace vesk
