// The single-object JSON replies: the value model, the exact JSON text rules, and the
// writer that sends one such object as a whole reply.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proxy/main/transport/loops.h"

namespace vesk {

class Reply;

// A member value: absent (null), a boolean, a text, or a list of texts.
using JsonValue = std::variant<std::nullptr_t, bool, std::string, std::vector<std::string>>;

// Members keyed by name; std::map keeps them in ascending byte order, as the text requires.
using JsonObject = std::map<std::string, JsonValue>;

// Appends `text` as a JSON string: quotes and backslashes escaped, short escapes for
// \b \f \n \r \t, \u00xx for other controls, <, >, & and U+2028/U+2029 as \u escapes,
// every byte of invalid UTF-8 replaced by a raw U+FFFD.
void appendJsonString(std::string& out, std::string_view text);

// The compact JSON text of `object`, followed by one line feed.
std::string jsonText(const JsonObject& object);

// Sends `object` as the whole reply with Content-Type application/json and every header
// set so far. Failures to write are ignored: the reply ends where it stopped.
Task<void> writeJSON(Reply& reply, unsigned status, const JsonObject& object);

}  // namespace vesk
