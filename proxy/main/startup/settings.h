// The settings of a run, read from the command line and the environment, with the
// program's own flag syntax, messages and usage text.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// What `parse` hands to start-up.
struct settings {
  std::string port;                  // the listen port text, unchecked
  std::string token;                 // the fixed token, or empty for a fresh one
  std::vector<std::string> origins;  // extra origins: environment first, then flags; no duplicates
  bool showVersion = false;          // --version was given
};

// The value of the repeatable --origin flag.
class originList {
 public:
  // Appends the value trimmed of Unicode white space; a blank value adds nothing.
  void Set(std::string_view value);
  // The entries joined with ", ".
  [[nodiscard]] std::string String() const;
  [[nodiscard]] const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

// A refused command line, a request for help included. The message is the one already
// written to the error output.
struct ParseError {
  std::string message;
};

// Reads one environment variable; the empty text when it is unset.
using EnvironmentLookup = std::function<std::string(std::string_view name)>;
// Receives what the flag parser reports: a message line, then the usage text.
using ErrorOutput = std::function<void(std::string_view text)>;

// The fixed usage text, printed for a help request and after every refusal.
std::string_view usageText();

// Cuts `text` at every comma, trims each piece of white space, drops empty pieces.
std::vector<std::string> splitList(std::string_view text);

// Reads the settings from the arguments after the program name and the environment.
std::expected<settings, ParseError> parse(std::span<const std::string> args,
                                          const EnvironmentLookup& environment,
                                          const ErrorOutput& errorOutput);

// The process environment, for `parse`.
std::string processEnvironment(std::string_view name);

}  // namespace vesk
