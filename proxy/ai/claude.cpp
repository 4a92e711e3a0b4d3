#include "proxy/ai/claude.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

}  // namespace

bool ToolCommand::fits(std::span<const std::string_view> args,
                       const std::optional<std::vector<std::string>>& environment) const {
  if (leading.empty()) {
    return commandLineFits(program, args, environment);
  }
  std::vector<std::string_view> all(leading.begin(), leading.end());
  all.insert(all.end(), args.begin(), args.end());
  return commandLineFits(program, all, environment);
}

std::expected<Child, StartError> ToolCommand::start(std::span<const std::string> args,
                                                    const ChildOptions& options) const {
  if (leading.empty()) {
    return Child::start(program, args, options);
  }
  std::vector<std::string> all = leading;
  all.insert(all.end(), args.begin(), args.end());
  return Child::start(program, all, options);
}

std::expected<Child, StartError> startClaude(std::span<const std::string> args, const ChildOptions& options) {
  auto command = claudeCommand();
  if (!command) {
    return std::unexpected(StartError{.message = std::move(command.error())});
  }
  return command->start(args, options);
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
