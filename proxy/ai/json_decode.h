// Lenient decoding of the JSON objects that an AI session reads: the page's request body and
// each output line of the tool. Only the members asked for are read, into text or number
// fields; everything else in the object is checked for syntax and otherwise ignored.
//
// The rules: member names match regardless of letter case (ASCII letters in either case, and
// the Kelvin sign and the long s as "k" and "s", as Unicode's simple case folding has them);
// when a member occurs more than once the later value counts; a null value leaves its field
// as it is; inside texts, each byte that is not part of valid UTF-8 and each unpaired
// surrogate escape becomes U+FFFD. A top-level null decodes to nothing at all. Decoding
// fails when the text is not valid JSON, holds a value other than an object or null, or gives
// a wanted member a value of another kind (a text for a number, a number for a text, ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vesk {

// One member to read: its name in lower-case ASCII, and the field that takes its value.
struct JsonMember {
  std::string_view name;
  std::variant<std::string*, double*> field;
};

enum class JsonExtent : std::uint8_t {
  firstValue,  // the text begins with one JSON value; whatever follows it is ignored
  wholeText,   // the text is one JSON value, with nothing but white space after it
};

// Fills the fields of `members` from the object in `text`. A failure says why, for tests and
// diagnostics; fields may then hold values taken before the failure.
std::expected<void, std::string> decodeJsonObject(std::string_view text, JsonExtent extent,
                                                  std::span<const JsonMember> members);

// Follows a text that arrives in pieces just far enough to tell when its first value is all
// there, so that a reader can stop reading: at the brace that closes an object that the text
// begins with, or at once when the text begins with anything but an object (which no caller
// could decode into members anyway).
class FirstValueWatch {
 public:
  // Takes the next piece; true once the text so far holds all that decoding needs.
  bool feed(std::string_view piece);

 private:
  enum class State : std::uint8_t { before, inside, inText, escaped, done };
  State state_ = State::before;
  std::size_t depth_ = 0;
};

}  // namespace vesk
