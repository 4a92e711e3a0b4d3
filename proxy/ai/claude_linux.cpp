// Finding the tool on Linux: an executable regular file on an absolute entry of PATH, run as it is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "proxy/ai/claude.h"

namespace vesk {

namespace {

// `stat` follows symbolic links, so a link to a regular file counts. AT_EACCESS asks with the
// effective user and group, as running the file would.
bool executableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

std::expected<std::string, std::string> lookPath(std::string_view name, std::string_view searchPath) {
  const std::string bare(name);
  std::size_t begin = 0;
  // The bound is `<=` so that a trailing colon gives one last empty entry: for "/bin:" `begin`
  // becomes 5, equal to the size, and the loop runs once more. The test for empty keeps an empty
  // PATH from doing the same.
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
    // Judged after the file test, so a relative entry without a match is passed over, while one
    // with a match ends the search.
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
  // An unset PATH is searched as an empty one and ends in the not-found error.
  return lookPath("claude", searchPath == nullptr ? "" : searchPath);
}

std::expected<ToolCommand, std::string> claudeCommand() {
  auto path = claudePath();
  if (!path) {
    return std::unexpected(std::move(path.error()));
  }
  return ToolCommand{.program = std::move(*path), .leading = {}};
}

}  // namespace vesk
