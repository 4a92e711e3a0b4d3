// The process layer on Windows is not built yet: every start fails with a text that says so,
// and the /ai route answers with its usual start failure. A later step puts CreateProcessW with
// overlapped pipes and a Job object (killed with it, and closed with the proxy) here. No child
// ever exists until then, so the calls on one have nothing to act on.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/ai/process.h"
#include "proxy/main/transport/loops.h"

namespace vesk {

struct Child::Doorbell {};
struct Child::InputWriter {};

// CreateProcessW takes a command line of at most 32767 characters with its NUL; each argument
// is counted as if every character needed an escape, with its quotes and a blank.
bool commandLineFits(std::string_view path, std::span<const std::string_view> args,
                     const std::optional<std::vector<std::string>>&) {
  constexpr std::size_t limit = 32767;
  std::size_t total = 2 * path.size() + 3;
  for (const std::string_view arg : args) {
    total += 2 * arg.size() + 3;
  }
  return total < limit;
}

void stopEveryChild() {}

std::string ExitStatus::text() const {
  switch (how) {
    case How::exited: return "exit status " + std::to_string(value);
    case How::signalled: return "terminated by signal " + std::to_string(value);
    case How::lost: break;
  }
  return "wait failed: error " + std::to_string(value);
}

std::expected<Child, StartError> Child::start(const std::string& path, std::span<const std::string>,
                                              const ChildOptions&) {
  return std::unexpected(StartError{.message = path + ": starting programs is not built for Windows yet"});
}

Child::Child() = default;
Child::Child(Child&& other) noexcept : error_(std::move(other.error_)) {}
Child& Child::operator=(Child&& other) noexcept {
  error_ = std::move(other.error_);
  return *this;
}
Child::~Child() = default;

void Child::kill() {}

Child::ReadResult Child::read(std::span<char>, Watch, Clock::time_point) {
  return {};
}

Task<Child::ReadResult> Child::readAsync(std::span<char>, Clock::time_point) {
  co_return ReadResult{};
}

Task<Child::InputEnd> Child::writeInputAsync(std::string_view) {
  co_return InputEnd::failed;
}

ExitStatus Child::wait(Watch, Clock::time_point) {
  return status_;
}

Task<ExitStatus> Child::waitAsync(Clock::time_point) {
  co_return status_;
}

}  // namespace vesk
