/*
 * Builds JSON text in one growing string and sends it as a complete reply. writeJSON sets the
 * content type and awaits the send of what jsonText returns; jsonText walks the map in key order,
 * and both names and values pass through appendJsonString, so one set of escaping rules covers
 * them.
 */
#include "proxy/main/transport/json_reply.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proxy/main/common/text.h"
#include "proxy/main/transport/http_server.h"
#include "proxy/main/transport/loops.h"

namespace vesk {

namespace {

constexpr std::string_view hexDigits = "0123456789abcdef";

void appendValue(std::string& out, const JsonValue& value) {
  if (std::holds_alternative<std::nullptr_t>(value)) {
    out += "null";
  } else if (const bool* flag = std::get_if<bool>(&value)) {
    out += *flag ? "true" : "false";
  } else if (const std::string* text = std::get_if<std::string>(&value)) {
    appendJsonString(out, *text);
  } else {
    out += '[';
    // The comma goes before each item but the first, so an empty list gives [] and no comma
    // trails.
    bool first = true;
    for (const std::string& item : std::get<std::vector<std::string>>(value)) {
      if (!first) {
        out += ',';
      }
      first = false;
      appendJsonString(out, item);
    }
    out += ']';
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x80U) {
      const Utf8Step step = decodeUtf8(text, pos);
      if (!step.valid) {
        out += "\xEF\xBF\xBD";
      } else if (step.codePoint == 0x2028 || step.codePoint == 0x2029) {
        out += step.codePoint == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(text.substr(pos, step.length));
      }
      // Valid or not, the sequence is passed by its reported length, which must be at least 1 or
      // the loop would never end.
      pos += step.length;
      continue;
    }
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (byte < 0x20U) {
          out += "\\u00";
          out += hexDigits[byte >> 4U];
          out += hexDigits[byte & 0x0FU];
        } else {
          out += static_cast<char>(byte);
        }
    }
    ++pos;
  }
  out += '"';
}

std::string jsonText(const JsonObject& object) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : object) {
    if (!first) {
      out += ',';
    }
    first = false;
    appendJsonString(out, name);
    out += ':';
    appendValue(out, value);
  }
  out += "}\n";
  return out;
}

Task<void> writeJSON(Reply& reply, unsigned status, const JsonObject& object) {
  reply.setHeader("Content-Type", "application/json");
  // The temporary text lives until the co_await finishes, so the view that send holds stays valid
  // while it is suspended.
  co_await reply.send(status, jsonText(object));
}

}  // namespace vesk
