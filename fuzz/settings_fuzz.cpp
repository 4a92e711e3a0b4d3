// The command line and the environment. Input: fields separated by NUL bytes: the values of
// VESK_PROXY_PORT, VESK_PROXY_TOKEN and VESK_PROXY_ORIGINS, then the arguments. The result is
// held against a model written from the flag syntax: the same settings, or the same refusal;
// what the parser writes is the message line and the usage text, or for help the usage alone;
// a quoted value holds no raw control character or broken UTF-8.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/property.h"
#include "proxy/main/common/text.h"
#include "proxy/main/startup/settings.h"

namespace {

using vesk::fuzz::require;

struct Model {
  bool refused = false;
  bool help = false;
  std::string messageStart;  // the refusal's message, or its start where a value is quoted
  vesk::settings result;
};

// The flag syntax, rule by rule: one or two dashes, "name=value" or the next argument as the
// value, "-" alone or a non-flag argument ends the flags, "--" ends them and is dropped.
Model model(const std::vector<std::string>& args, const std::array<std::string, 3>& env) {
  Model out;
  out.result.port = env[0].empty() ? "8787" : env[0];
  out.result.token = env[1];
  std::vector<std::string> flagOrigins;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--" || arg.size() < 2 || arg[0] != '-') {
      break;
    }
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      out.refused = true;
      out.messageStart = "bad flag syntax: " + arg;
      return out;
    }
    const std::size_t equals = name.find('=');
    const bool hasValue = equals != std::string::npos;
    std::string value = hasValue ? name.substr(equals + 1) : "";
    name = name.substr(0, equals);
    if (name == "version") {
      static constexpr std::array<std::string_view, 6> yes{"1", "t", "T", "TRUE", "true", "True"};
      static constexpr std::array<std::string_view, 6> no{"0", "f", "F", "FALSE", "false", "False"};
      if (!hasValue || std::ranges::find(yes, value) != yes.end()) {
        out.result.showVersion = true;
      } else if (std::ranges::find(no, value) != no.end()) {
        out.result.showVersion = false;
      } else {
        out.refused = true;
        out.messageStart = "invalid boolean value \"";
        return out;
      }
      continue;
    }
    if (name != "port" && name != "token" && name != "origin") {
      out.refused = true;
      out.help = name == "help" || name == "h";
      out.messageStart = out.help ? "" : "flag provided but not defined: -" + name;
      return out;
    }
    if (!hasValue) {
      if (i + 1 == args.size()) {
        out.refused = true;
        out.messageStart = "flag needs an argument: -" + name;
        return out;
      }
      value = args[++i];
    }
    if (name == "port") {
      out.result.port = value;
    } else if (name == "token") {
      out.result.token = value;
    } else if (const std::string_view trimmed = vesk::trimSpace(value); !trimmed.empty()) {
      flagOrigins.emplace_back(trimmed);
    }
  }
  std::vector<std::string> all = vesk::splitList(env[2]);
  all.insert(all.end(), flagOrigins.begin(), flagOrigins.end());
  for (const std::string& origin : all) {
    if (std::ranges::find(out.result.origins, origin) == out.result.origins.end()) {
      out.result.origins.push_back(origin);
    }
  }
  return out;
}

bool validUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const vesk::Utf8Step step = vesk::decodeUtf8(text, at);
    if (!step.valid) {
      return false;
    }
    at += step.length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> fields;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (true) {
    const std::size_t end = input.find('\0');
    fields.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) {
      break;
    }
    input.remove_prefix(end + 1);
  }
  std::array<std::string, 3> env;
  for (std::size_t i = 0; i < env.size() && !fields.empty(); ++i) {
    env[i] = std::move(fields.front());
    fields.erase(fields.begin());
  }
  const auto lookup = [&env](std::string_view name) -> std::string {
    if (name == "VESK_PROXY_PORT") {
      return env[0];
    }
    if (name == "VESK_PROXY_TOKEN") {
      return env[1];
    }
    return name == "VESK_PROXY_ORIGINS" ? env[2] : std::string();
  };
  std::string written;
  std::size_t writes = 0;
  const auto output = [&](std::string_view text) {
    written += text;
    ++writes;
  };

  const auto parsed = vesk::parse(fields, lookup, output);
  const Model expected = model(fields, env);
  require(parsed.has_value() == !expected.refused);
  if (parsed) {
    require(writes == 0);
    require(parsed->port == expected.result.port && parsed->token == expected.result.token &&
            parsed->showVersion == expected.result.showVersion && parsed->origins == expected.result.origins);
    for (const std::string& origin : parsed->origins) {
      require(!origin.empty() && vesk::trimSpace(origin) == origin);
    }
    return 0;
  }
  // A refusal: the message line and then the usage text, or the usage text alone for help.
  const std::string_view usage = vesk::usageText();
  require(written.ends_with(usage));
  const std::string_view line = std::string_view(written).substr(0, written.size() - usage.size());
  if (expected.help) {
    require(line.empty() && writes == 1);
    return 0;
  }
  require(writes == 2 && line == parsed.error().message + "\n");
  require(parsed.error().message.starts_with(expected.messageStart));
  if (expected.messageStart.starts_with("invalid boolean value")) {
    // The value is shown quoted, escaped where it cannot be printed.
    const std::string_view message = parsed.error().message;
    const std::string_view tail = "\" for -version: parse error";
    require(message.ends_with(tail));
    const std::string_view quoted = message.substr(
        expected.messageStart.size(), message.size() - expected.messageStart.size() - tail.size());
    require(validUtf8(quoted));
    require(std::ranges::none_of(quoted,
                                 [](char c) { return static_cast<unsigned char>(c) < 0x20U || c == 0x7F; }));
  } else {
    require(parsed.error().message == expected.messageStart);
  }
  return 0;
}
