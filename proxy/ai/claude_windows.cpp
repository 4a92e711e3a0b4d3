// Finding the tool on Windows: PATH with PATHEXT, absolute entries only, never the working
// directory. A `.cmd` or `.bat` is never run, since cmd.exe would read the page's text as
// commands; a package manager's shim that runs node on a script is read instead, and node is
// run directly.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/ai/claude.h"
#include "proxy/main/common/wide_text_windows.h"

namespace vesk {

namespace {

// The extensions the system itself tries when PATHEXT is unset, in its order.
constexpr std::string_view defaultExtensions = ".com;.exe;.bat;.cmd";

// A shim is a few hundred bytes; anything much larger is not one.
constexpr std::size_t shimSizeLimit = 64 * 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

bool endsWithNoCase(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && lower(text.substr(text.size() - tail.size())) == lower(tail);
}

std::optional<std::string> variable(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) {
    return std::nullopt;
  }
  std::wstring value(size, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(name, value.data(), size);
  value.resize(std::min<DWORD>(got, size));
  return utf8Text(value);
}

std::vector<std::string> splitList(std::string_view list) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  while (begin <= list.size()) {
    std::size_t end = list.find(';', begin);
    if (end == std::string_view::npos) {
      end = list.size();
    }
    std::string_view part = list.substr(begin, end - begin);
    begin = end + 1;
    if (part.size() >= 2 && part.front() == '"' && part.back() == '"') {
      part = part.substr(1, part.size() - 2);
    }
    if (!part.empty()) {
      parts.emplace_back(part);
    }
  }
  return parts;
}

std::vector<std::string> extensions() {
  const std::optional<std::string> value = variable(L"PATHEXT");
  std::vector<std::string> found = splitList(value ? *value : defaultExtensions);
  std::erase_if(found, [](const std::string& ext) { return !ext.starts_with('.'); });
  // The file system ignores case; the path found reads as the usual lower-case name.
  for (std::string& ext : found) {
    ext = lower(ext);
  }
  return found.empty() ? splitList(defaultExtensions) : found;
}

// "C:\dir", "C:/dir", "\\server\share" or "//server/share"; "C:dir" and "\dir" depend on the
// working directory or drive, so they are relative.
bool absolutePath(std::string_view path) {
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
      path[1] == ':' && separator(path[2])) {
    return true;
  }
  return path.size() >= 3 && separator(path[0]) && separator(path[1]) && !separator(path[2]);
}

bool regularFile(const std::string& path) {
  const std::optional<std::wstring> name = wideText(path);
  if (!name) {
    return false;
  }
  const DWORD attributes = ::GetFileAttributesW(name->c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string joined(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.ends_with('\\') && !path.ends_with('/')) {
    path += '\\';
  }
  return path + std::string(name);
}

// `lookPath` with the given extensions.
std::expected<std::string, std::string> search(std::string_view name, std::string_view searchPath,
                                               const std::vector<std::string>& exts) {
  const std::string bare(name);
  std::vector<std::string> names;
  // A name that already has one of the extensions is also tried as it is, first.
  if (std::ranges::any_of(exts, [&](const std::string& ext) { return endsWithNoCase(bare, ext); })) {
    names.push_back(bare);
  }
  for (const std::string& ext : exts) {
    names.push_back(bare + ext);
  }
  for (const std::string& entry : splitList(searchPath)) {
    for (const std::string& file : names) {
      std::string candidate = joined(entry, file);
      if (!regularFile(candidate)) {
        continue;
      }
      if (absolutePath(entry)) {
        return candidate;
      }
      return std::unexpected(bare + ": not run, found through the relative entry \"" + entry + "\" of PATH");
    }
  }
  return std::unexpected(bare + ": executable file not found in PATH");
}

std::string folderOf(std::string_view path) {
  const std::size_t last = path.find_last_of("\\/");
  return std::string(last == std::string_view::npos ? std::string_view() : path.substr(0, last));
}

std::string_view trimmed(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) {
    return {};
  }
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

bool startsWithNoCase(std::string_view text, std::string_view head) {
  return text.size() >= head.size() && lower(text.substr(0, head.size())) == lower(head);
}

// The shim's folder as the shim names it: "%dp0%\" (set from %~dp0) or "%~dp0\" itself.
std::optional<std::string_view> afterShimFolder(std::string_view token) {
  for (const std::string_view head : {std::string_view("%dp0%"), std::string_view("%~dp0")}) {
    if (startsWithNoCase(token, head)) {
      std::string_view rest = token.substr(head.size());
      while (rest.starts_with('\\') || rest.starts_with('/')) {
        rest.remove_prefix(1);
      }
      return rest;
    }
  }
  return std::nullopt;
}

// A script path inside the shim's folder, with nothing that cmd.exe would expand or that
// leaves the folder.
bool plainRelativePath(std::string_view path) {
  if (path.empty() || path.find_first_of("%!^\"<>|&:*?") != std::string_view::npos) {
    return false;
  }
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find_first_of("\\/", begin);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    if (path.substr(begin, end - begin) == "..") {
      return false;
    }
    begin = end + 1;
  }
  return true;
}

// Whether every value the shim gives its program variable is node: next to the shim, or on PATH.
bool programIsNode(std::string_view text) {
  const std::string all = lower(text);
  bool any = false;
  for (std::size_t at = all.find("_prog="); at != std::string::npos; at = all.find("_prog=", at + 1)) {
    std::string_view value = std::string_view(all).substr(at + 6);
    value = value.substr(0, value.find_first_of("\"\r\n"));
    if (value != "%dp0%\\node.exe" && value != "node") {
      return false;
    }
    any = true;
  }
  return any;
}

struct ShimLine {
  std::string script;  // relative to the shim's folder
};

// The line of the shim that passes the arguments on: `<program> "<folder>\<script>" %*`, where
// the program is node (directly, or through the shim's program variable).
std::expected<ShimLine, std::string> readShimLine(std::string_view text) {
  std::string_view chosen;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view line = trimmed(text.substr(begin, end - begin));
    begin = end + 1;
    if (line.find("%*") != std::string_view::npos) {
      chosen = line;  // the last one: the older layout names node next to the shim first
    }
  }
  if (!chosen.ends_with("%*") || chosen.find("%*") != chosen.size() - 2) {
    return std::unexpected(std::string("no line that ends by passing the arguments on (%*)"));
  }
  std::string_view head = trimmed(chosen.substr(0, chosen.size() - 2));
  if (!head.ends_with('"')) {
    return std::unexpected(std::string("the arguments do not follow a quoted script path"));
  }
  head.remove_suffix(1);
  const std::size_t open = head.rfind('"');
  if (open == std::string_view::npos) {
    return std::unexpected(std::string("the arguments do not follow a quoted script path"));
  }
  const std::optional<std::string_view> script = afterShimFolder(head.substr(open + 1));
  if (!script || !plainRelativePath(*script)) {
    return std::unexpected(std::string("the script it runs is not a plain path inside its folder"));
  }
  std::string_view program = trimmed(head.substr(0, open));
  program = program.substr(
      program.find_last_of(" \t") == std::string_view::npos ? 0 : program.find_last_of(" \t") + 1);
  if (program.starts_with('@')) {
    program.remove_prefix(1);
  }
  const std::string word = lower(program);
  const bool node = word == "\"%_prog%\""
                        ? programIsNode(text)
                        : word == "node" || word == "\"%~dp0\\node.exe\"" || word == "\"%dp0%\\node.exe\"";
  if (!node) {
    return std::unexpected(std::string("the program it runs is not node"));
  }
  return ShimLine{.script = std::string(*script)};
}

std::expected<ToolCommand, std::string> shimCommand(const std::string& shim) {
  const auto refused = [&shim](const std::string& why) {
    return std::unexpected("claude: not run, the shim " + shim + " is not understood: " + why);
  };
  const std::optional<std::wstring> name = wideText(shim);
  if (!name) {
    return refused("its path is not valid text");
  }
  std::ifstream file(std::filesystem::path(*name), std::ios::binary);
  if (!file) {
    return refused("it cannot be read");
  }
  std::string text;
  std::array<char, 4096> chunk{};
  while (text.size() <= shimSizeLimit && file.read(chunk.data(), chunk.size()).gcount() > 0) {
    text.append(chunk.data(), static_cast<std::size_t>(file.gcount()));
  }
  if (file.bad()) {
    return refused("it cannot be read");
  }
  if (text.size() > shimSizeLimit) {
    return refused("it is too large for a shim");
  }
  auto line = readShimLine(text);
  if (!line) {
    return refused(line.error());
  }
  const std::string folder = folderOf(shim);
  std::string script = joined(folder, line->script);
  std::ranges::replace(script, '/', '\\');
  if (!regularFile(script)) {
    return refused("the script it runs, " + script + ", is not there");
  }
  std::string node = joined(folder, "node.exe");
  if (!regularFile(node)) {
    const std::optional<std::string> searchPath = variable(L"PATH");
    auto found = search("node", searchPath ? *searchPath : std::string(), {".exe"});
    if (!found) {
      return refused(found.error());
    }
    node = std::move(*found);
  }
  return ToolCommand{.program = std::move(node), .leading = {std::move(script)}};
}

}  // namespace

std::expected<std::string, std::string> lookPath(std::string_view name, std::string_view searchPath) {
  return search(name, searchPath, extensions());
}

std::expected<std::string, std::string> claudePath() {
  const std::optional<std::string> searchPath = variable(L"PATH");
  return lookPath("claude", searchPath ? *searchPath : std::string());
}

std::expected<ToolCommand, std::string> claudeCommand() {
  auto path = claudePath();
  if (!path) {
    return std::unexpected(std::move(path.error()));
  }
  if (endsWithNoCase(*path, ".exe") || endsWithNoCase(*path, ".com")) {
    return ToolCommand{.program = std::move(*path), .leading = {}};
  }
  if (endsWithNoCase(*path, ".cmd") || endsWithNoCase(*path, ".bat")) {
    return shimCommand(*path);
  }
  return std::unexpected("claude: not run, " + *path +
                         " is neither a program (.exe, .com) nor a shim (.cmd, .bat)");
}

}  // namespace vesk
