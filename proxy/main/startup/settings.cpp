/*
 * Turns the command line and the environment into the settings of a run. Port and token start from
 * the environment, the port with a default, and FlagSet then writes through pointers to those same
 * variables, so a flag replaces what was there; origins from flags gather in a list of their own
 * that is joined after the environment's. Parsing ends at the first refused flag, and the caller
 * then gets a ParseError rather than partly filled settings.
 */
#include "proxy/main/startup/settings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "proxy/main/common/text.h"
#include "proxy/main/startup/printable.h"

namespace vesk {

namespace {

constexpr std::string_view usage =
    "\n"
    "  vesk-proxy — the local half of vesk\n"
    "\n"
    "    --port 8787              which port to listen on\n"
    "    --token secret           a fixed token, instead of a fresh random one\n"
    "    --origin https://…       another site allowed to call this (repeatable)\n"
    "    --version                print the version and exit\n"
    "\n"
    "  Each has an environment variable — VESK_PROXY_PORT, VESK_PROXY_TOKEN and\n"
    "  VESK_PROXY_ORIGINS (comma-separated). A flag wins, except --origin, which\n"
    "  adds to the list rather than replacing it.\n"
    "\n";

// Writes exactly `digits` hex digits, highest first, leading zeros included. For 0x1b and 2 digits
// the shifts are 4 and 0, which gives "1b".
void appendHex(std::string& out, unsigned value, int digits) {
  static constexpr std::string_view hex = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += hex[(value >> static_cast<unsigned>(shift)) & 0xFU];
  }
}

// The text in double quotes with backslash escapes, as the flag messages show values.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Step step = decodeUtf8(text, pos);
    const char32_t c = step.codePoint;
    if (!step.valid) {
      out += "\\x";
      // The cast keeps a byte from 0x80 up from turning negative where char is signed: 0xff
      // becomes \xff.
      appendHex(out, static_cast<unsigned char>(text[pos]), 2);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (isPrintable(c)) {
      out.append(text.substr(pos, step.length));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x80) {
            out += "\\x";
            appendHex(out, static_cast<unsigned>(c), 2);
          } else if (c < 0x10000) {
            out += "\\u";
            appendHex(out, static_cast<unsigned>(c), 4);
          } else {
            out += "\\U";
            appendHex(out, static_cast<unsigned>(c), 8);
          }
      }
    }
    pos += step.length;
  }
  out += '"';
  return out;
}

// The match is exact, so "yes" or "tRUE" gives nullopt, which the flag parser reports as an error.
std::optional<bool> parseBool(std::string_view text) {
  for (const std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (const std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

// The flag set: text flags, boolean flags and the origin list, each named once.
class FlagSet {
 public:
  explicit FlagSet(const ErrorOutput& output) : output_(output) {}

  // The targets are borrowed: they must stay alive until parse has written through them.
  void text(std::string name, std::string* target) { flags_[std::move(name)] = target; }
  void boolean(std::string name, bool* target) { flags_[std::move(name)] = target; }
  void list(std::string name, originList* target) { flags_[std::move(name)] = target; }

  // Reads flags from the front of `args` until the first non-flag argument or "--".
  std::expected<void, ParseError> parse(std::span<const std::string> args) {
    while (!args.empty()) {
      const std::string& arg = args.front();
      // A lone "-" counts as a non-flag argument. What follows the stopping point is left unread
      // and raises no error.
      if (arg.size() < 2 || arg[0] != '-') {
        return {};
      }
      std::size_t dashes = 1;
      if (arg[1] == '-') {
        dashes = 2;
        if (arg.size() == 2) {
          return {};
        }
      }
      std::string name = arg.substr(dashes);
      // Refuses "---port" and "--=x", so that at least one character of name stands before any "="
      // searched for below.
      if (name.empty() || name[0] == '-' || name[0] == '=') {
        return fail("bad flag syntax: " + arg);
      }
      args = args.subspan(1);
      bool hasValue = false;
      std::string value;
      // The first "=" splits, so "--token=a=b" gives the value "a=b". hasValue tells "--token=",
      // an empty value, from "--token", which takes the next argument.
      if (const std::size_t equals = name.find('=', 1); equals != std::string::npos) {
        value = name.substr(equals + 1);
        name.resize(equals);
        hasValue = true;
      }
      const auto flag = flags_.find(name);
      if (flag == flags_.end()) {
        if (name == "help" || name == "h") {
          output_(usage);
          return std::unexpected(ParseError{"flag: help requested"});
        }
        return fail("flag provided but not defined: -" + name);
      }
      // A boolean flag never takes the next argument: "--version false" sets true, and "false"
      // then ends parsing as a non-flag argument.
      if (bool* const* target = std::get_if<bool*>(&flag->second)) {
        const std::optional<bool> parsed = hasValue ? parseBool(value) : std::optional<bool>(true);
        if (!parsed) {
          return fail("invalid boolean value " + quoted(value) + " for -" + name + ": parse error");
        }
        **target = *parsed;
        continue;
      }
      if (!hasValue) {
        if (args.empty()) {
          return fail("flag needs an argument: -" + name);
        }
        // The next argument is taken whatever it looks like: "--port --version" sets the port to
        // "--version".
        value = args.front();
        args = args.subspan(1);
      }
      if (std::string* const* target = std::get_if<std::string*>(&flag->second)) {
        **target = value;
      } else {
        std::get<originList*>(flag->second)->Set(value);
      }
    }
    return {};
  }

 private:
  std::unexpected<ParseError> fail(std::string message) {
    output_(message + "\n");
    output_(usage);
    return std::unexpected(ParseError{std::move(message)});
  }

  const ErrorOutput& output_;
  std::map<std::string, std::variant<std::string*, bool*, originList*>, std::less<>> flags_;
};

}  // namespace

void originList::Set(std::string_view value) {
  // Unlike splitList, this does not cut at commas: "a,b" stays one entry.
  const std::string_view trimmed = trimSpace(value);
  if (!trimmed.empty()) {
    entries_.emplace_back(trimmed);
  }
}

std::string originList::String() const {
  std::string joined;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i > 0) {
      joined += ", ";
    }
    joined += entries_[i];
  }
  return joined;
}

std::string_view usageText() {
  return usage;
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> pieces;
  while (true) {
    const std::size_t comma = text.find(',');
    // At the last piece comma is npos and substr takes the rest, so "a, ,b" gives "a" and "b".
    const std::string_view piece = trimSpace(text.substr(0, comma));
    if (!piece.empty()) {
      pieces.emplace_back(piece);
    }
    if (comma == std::string_view::npos) {
      return pieces;
    }
    text.remove_prefix(comma + 1);
  }
}

std::expected<settings, ParseError> parse(std::span<const std::string> args,
                                          const EnvironmentLookup& environment,
                                          const ErrorOutput& errorOutput) {
  FlagSet flags(errorOutput);
  std::string port = environment("VESK_PROXY_PORT");
  // A variable set to the empty text counts as unset. The usage text repeats this default, so
  // change both together.
  if (port.empty()) {
    port = "8787";
  }
  std::string token = environment("VESK_PROXY_TOKEN");
  bool showVersion = false;
  originList origins;
  flags.text("port", &port);
  flags.text("token", &token);
  flags.boolean("version", &showVersion);
  flags.list("origin", &origins);
  if (auto parsed = flags.parse(args); !parsed) {
    return std::unexpected(std::move(parsed.error()));
  }
  std::vector<std::string> joined = splitList(environment("VESK_PROXY_ORIGINS"));
  joined.insert(joined.end(), origins.entries().begin(), origins.entries().end());
  std::vector<std::string> unique;
  for (std::string& origin : joined) {
    // The first occurrence keeps its place: "a,b" from the environment with --origin b and
    // --origin c gives a, b, c.
    if (std::ranges::find(unique, origin) == unique.end()) {
      unique.push_back(std::move(origin));
    }
  }
  return settings{.port = std::move(port),
                  .token = std::move(token),
                  .origins = std::move(unique),
                  .showVersion = showVersion};
}

std::string processEnvironment(std::string_view name) {
  // getenv needs a null-terminated name, which a string_view does not promise, hence the temporary
  // string.
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace vesk
