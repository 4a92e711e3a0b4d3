/*
 * Decodes one JSON object in a single pass from left to right, storing the members the caller
 * names into its strings and doubles, and checking and dropping the others. `decodeJsonObject`
 * drives a `Parser`, whose methods hand the work on through one shared byte position. Fields are
 * written as their members are read, so an error further on leaves the earlier ones changed. Apart
 * from that, `FirstValueWatch` follows text that arrives in pieces and tells when its first value
 * has ended; it tracks brackets and strings without checking the JSON, and keeps its state between
 * calls.
 */
#include "proxy/ai/json_decode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "proxy/main/common/text.h"

namespace vesk {

namespace {

// Written in place of invalid UTF-8 and of unpaired surrogates, which therefore do not fail the
// decoding.
constexpr char32_t replacement = 0xFFFD;

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The case-folded form of one code point, as far as the wanted names (ASCII) can tell.
char32_t fold(char32_t c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A' + 'a';
  }
  // This letter and the Kelvin sign below are the non-ASCII code points whose simple case folding
  // is an ASCII letter; without them such a spelling of a name would not match.
  if (c == 0x017F) {  // LATIN SMALL LETTER LONG S
    return 's';
  }
  if (c == 0x212A) {  // KELVIN SIGN
    return 'k';
  }
  return c;
}

// True when the decoded member name `key` equals the lower-case ASCII `wanted` after folding.
bool sameName(std::string_view key, std::string_view wanted) {
  std::size_t at = 0;
  // One letter is compared with one code point, not one byte, since a folded letter may be longer
  // in `key`: the Kelvin sign takes three bytes. The final test refuses a key that merely begins
  // with `wanted`.
  for (const char letter : wanted) {
    if (at >= key.size()) {
      return false;
    }
    const Utf8Step step = decodeUtf8(key, at);
    if (!step.valid || fold(step.codePoint) != static_cast<unsigned char>(letter)) {
      return false;
    }
    at += step.length;
  }
  return at == key.size();
}

// True when the JSON number `number` is 1 or more in magnitude: an out-of-range reading of it
// is then an overflow (which fails) rather than an underflow (which reads as 0).
bool atLeastOne(std::string_view number) {
  std::size_t at = number.starts_with('-') ? 1 : 0;
  // Starting at -1, the first significant digit before the point brings it to 0: "120" ends at 2,
  // and "0.05" at -2.
  long long magnitude = -1;  // the power of ten of the first significant digit
  bool significant = false;
  for (; at < number.size() && isDigit(number[at]); ++at) {
    significant = significant || number[at] != '0';
    magnitude += significant ? 1 : 0;
  }
  if (at < number.size() && number[at] == '.') {
    for (++at; at < number.size() && isDigit(number[at]); ++at) {
      if (!significant && number[at] != '0') {
        significant = true;
      } else if (!significant) {
        --magnitude;
      }
    }
  }
  // `number` must already have passed the grammar check: what is left is then an exponent with at
  // least one digit, so the reads after the "e" stay inside the text.
  if (at < number.size()) {  // the exponent; saturated, as only its sign and size matter
    ++at;
    const bool negative = number[at] == '-';
    at += number[at] == '-' || number[at] == '+' ? 1U : 0U;
    long long exponent = 0;
    for (; at < number.size(); ++at) {
      // The cap keeps the multiplication from overflowing however many digits the exponent has.
      exponent = std::min<long long>(exponent * 10 + (number[at] - '0'), 1'000'000'000);
    }
    magnitude += negative ? -exponent : exponent;
  }
  // "0.001e3" gives -3 + 3 = 0, so true; a number with zero digits alone is false whatever its
  // exponent.
  return significant && magnitude >= 0;
}

// A cursor over text it does not own, which must outlive it. A method that succeeds leaves `pos_`
// just past what it read; one that fails may leave it part of the way, and that is the place the
// error names.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // A top-level null succeeds and touches no field. A repeated member is filled again, so its last
  // value other than null stays.
  std::expected<void, std::string> object(std::span<const JsonMember> members) {
    skipSpace();
    if (atEnd()) {
      return fail("no JSON value");
    }
    if (peek() == 'n') {
      return literal("null") ? ok() : fail("invalid literal");
    }
    if (peek() != '{') {
      return fail("not an object");
    }
    ++pos_;
    skipSpace();
    if (take('}')) {
      return ok();
    }
    std::string key;
    while (true) {
      skipSpace();
      if (!text(&key)) {
        return fail("member name expected");
      }
      skipSpace();
      if (!take(':')) {
        return fail("':' expected");
      }
      skipSpace();
      const JsonMember* member = nullptr;
      // There is no early exit: if several entries match the key, the last one gets the value.
      for (const JsonMember& candidate : members) {
        if (sameName(key, candidate.name)) {
          member = &candidate;
        }
      }
      if (member == nullptr) {
        if (!skipValue()) {
          return fail("invalid value");
        }
      } else if (auto filled = fill(*member); !filled) {
        return filled;
      }
      skipSpace();
      if (take('}')) {
        return ok();
      }
      if (!take(',')) {
        return fail("',' or '}' expected");
      }
    }
  }

  void skipSpace() {
    while (!atEnd() && isJsonSpace(peek())) {
      ++pos_;
    }
  }
  [[nodiscard]] bool atEnd() const { return pos_ >= text_.size(); }

 private:
  static std::expected<void, std::string> ok() { return {}; }
  [[nodiscard]] std::expected<void, std::string> fail(std::string_view why) const {
    // The offset counts from 0: for `{"a" 1}` the colon is missed at byte 5.
    return std::unexpected(std::string(why) + " at byte " + std::to_string(pos_));
  }

  // Unchecked: the caller must have ruled out the end of the text.
  [[nodiscard]] char peek() const { return text_[pos_]; }
  bool take(char c) {
    if (!atEnd() && peek() == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // What follows the word is not looked at; inside an object or array, "nullx" fails when the
  // caller next wants a comma or closer.
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) {
      return false;
    }
    pos_ += word.size();
    return true;
  }

  std::expected<void, std::string> fill(const JsonMember& member) {
    if (atEnd()) {
      return fail("value expected");
    }
    // A null leaves the field as it was, for texts and numbers alike.
    if (peek() == 'n') {
      return literal("null") ? ok() : fail("invalid literal");
    }
    if (std::string* const* field = std::get_if<std::string*>(&member.field)) {
      if (peek() != '"') {
        return fail("member \"" + std::string(member.name) + "\" is not a text");
      }
      // Decoded aside, so that a broken text does not leave the field half written.
      std::string value;
      if (!text(&value)) {
        return fail("invalid text");
      }
      **field = std::move(value);
      return ok();
    }
    const std::size_t start = pos_;
    // The JSON grammar is checked first because `from_chars` is more lenient and would also take
    // "inf" or "nan".
    if (!number()) {
      return fail("member \"" + std::string(member.name) + "\" is not a number");
    }
    const std::string_view digits = text_.substr(start, pos_ - start);
    double value = 0;
    const auto read = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // `from_chars` leaves `value` untouched here and does not say which way the range was left:
    // "1e400" fails, while "-1e-400" becomes -0.0.
    if (read.ec == std::errc::result_out_of_range) {
      if (atLeastOne(digits)) {
        return fail("number out of range");
      }
      value = digits.starts_with('-') ? -0.0 : 0.0;
    } else if (read.ec != std::errc{} || !std::isfinite(value)) {
      return fail("invalid number");
    }
    *std::get<double*>(member.field) = value;
    return ok();
  }

  // A JSON string at the current position, decoded into `out` (replaced, not appended), or
  // only checked when `out` is null.
  bool text(std::string* out) {
    if (out != nullptr) {
      out->clear();
    }
    if (!take('"')) {
      return false;
    }
    while (!atEnd()) {
      const auto byte = static_cast<unsigned char>(peek());
      if (byte == '"') {
        ++pos_;
        return true;
      }
      // JSON wants control characters escaped, so a raw line break ends the text as invalid.
      if (byte < 0x20U) {
        return false;
      }
      if (byte == '\\') {
        if (!escape(out)) {
          return false;
        }
        continue;
      }
      if (byte >= 0x80U) {
        const Utf8Step step = decodeUtf8(text_, pos_);
        if (out != nullptr && step.valid) {
          out->append(text_.substr(pos_, step.length));
        } else if (out != nullptr) {
          appendUtf8(*out, replacement);
        }
        // The loop relies on a length of at least 1 for an invalid sequence too; otherwise it
        // would not move on.
        pos_ += step.length;
        continue;
      }
      // A run of plain ASCII at once.
      const std::size_t start = pos_;
      while (!atEnd()) {
        const auto c = static_cast<unsigned char>(peek());
        if (c < 0x20U || c >= 0x80U || c == '"' || c == '\\') {
          break;
        }
        ++pos_;
      }
      if (out != nullptr) {
        out->append(text_.substr(start, pos_ - start));
      }
    }
    return false;
  }

  // Four hex digits after "\u" at the current position (which is at the backslash).
  [[nodiscard]] int unicodeEscape() const {
    // Moves nothing and answers -1 for anything else, so it also serves to look ahead for a second
    // surrogate.
    if (pos_ + 6 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
      return -1;
    }
    int value = 0;
    for (std::size_t i = 2; i < 6; ++i) {
      const int digit = hexDigitValue(text_[pos_ + i]);
      if (digit < 0) {
        return -1;
      }
      value = value * 16 + digit;
    }
    return value;
  }

  bool escape(std::string* out) {
    if (pos_ + 1 >= text_.size()) {
      return false;
    }
    const char kind = text_[pos_ + 1];
    // NUL can mean "not a simple escape", as none of these yields it; "u" and unknown letters go
    // on to the check below.
    const char simple = [kind] {
      switch (kind) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return '\0';
      }
    }();
    if (simple != '\0') {
      if (out != nullptr) {
        *out += simple;
      }
      pos_ += 2;
      return true;
    }
    const int unit = unicodeEscape();
    if (unit < 0) {
      return false;
    }
    // Stepping past the first escape puts the look-ahead for the low half right behind it.
    pos_ += 6;
    const auto code = static_cast<char32_t>(unit);
    if (code >= 0xD800 && code <= 0xDBFF) {
      const int low = unicodeEscape();
      if (low >= 0xDC00 && low <= 0xDFFF) {
        pos_ += 6;
        // D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        append(out, 0x10000 + ((code - 0xD800) << 10U) + (static_cast<char32_t>(low) - 0xDC00));
        return true;
      }
      // Unpaired: the next escape, if any, is read on its own.
      append(out, replacement);
      return true;
    }
    append(out, code >= 0xDC00 && code <= 0xDFFF ? replacement : code);
    return true;
  }

  static void append(std::string* out, char32_t code) {
    if (out != nullptr) {
      appendUtf8(*out, code);
    }
  }

  bool number() {
    const std::size_t start = pos_;
    take('-');
    if (atEnd() || !isDigit(peek())) {
      pos_ = start;
      return false;
    }
    // After a leading 0 no more digits are taken: "012" stops behind the 0, and the 1 is left for
    // the caller to refuse.
    if (!take('0')) {
      while (!atEnd() && isDigit(peek())) {
        ++pos_;
      }
    }
    if (take('.')) {
      if (atEnd() || !isDigit(peek())) {
        return false;
      }
      while (!atEnd() && isDigit(peek())) {
        ++pos_;
      }
    }
    if (take('e') || take('E')) {
      if (!take('+')) {
        take('-');
      }
      if (atEnd() || !isDigit(peek())) {
        return false;
      }
      while (!atEnd() && isDigit(peek())) {
        ++pos_;
      }
    }
    return true;
  }

  // Any JSON value, checked and dropped. Nesting is followed on a stack of its own, so no
  // depth of arrays or objects can exhaust the thread's stack.
  bool skipValue() {
    std::string open;  // '{' and '[' still open; short nesting needs no allocation
    while (true) {
      // A value begins here.
      skipSpace();
      if (atEnd()) {
        return false;
      }
      const char c = peek();
      // Turns false when a non-empty array or object was opened: its first value is then due. An
      // empty one counts as a finished value.
      bool scalarDone = true;
      if (c == '{' || c == '[') {
        ++pos_;
        skipSpace();
        if (!take(c == '{' ? '}' : ']')) {
          open.push_back(c);
          if (c == '{' && !memberStart()) {
            return false;
          }
          scalarDone = false;
        }
      } else if (c == '"') {
        if (!text(nullptr)) {
          return false;
        }
      } else if (c == 't' || c == 'f' || c == 'n') {
        if (!literal(c == 't' ? "true" : c == 'f' ? "false" : "null")) {
          return false;
        }
      } else if (!number()) {
        return false;
      }
      if (!scalarDone) {
        continue;
      }
      // A value ended: close what it ended, until a next value is due.
      while (!open.empty()) {
        skipSpace();
        const char closer = open.back() == '{' ? '}' : ']';
        if (take(closer)) {
          open.pop_back();
          continue;
        }
        if (!take(',')) {
          return false;
        }
        if (open.back() == '{' && !memberStart()) {
          return false;
        }
        break;
      }
      if (open.empty()) {
        return true;
      }
    }
  }

  // A member name and its colon inside a skipped object.
  bool memberStart() {
    skipSpace();
    if (!text(nullptr)) {
      return false;
    }
    skipSpace();
    return take(':');
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<void, std::string> decodeJsonObject(std::string_view text, JsonExtent extent,
                                                  std::span<const JsonMember> members) {
  Parser parser(text);
  if (auto decoded = parser.object(members); !decoded) {
    return decoded;
  }
  // With any other extent, what follows the value is left unread and is no error.
  if (extent == JsonExtent::wholeText) {
    parser.skipSpace();
    if (!parser.atEnd()) {
      return std::unexpected(std::string("text after the value"));
    }
  }
  return {};
}

// Pieces may be cut anywhere, even inside an escape. Once true, the answer stays true, also for an
// empty piece.
bool FirstValueWatch::feed(std::string_view piece) {
  for (const char c : piece) {
    switch (state_) {
      case State::before:
        if (isJsonSpace(c)) {
          break;
        }
        // Anything but an object is reported at its first byte, without waiting for its end.
        if (c != '{') {
          state_ = State::done;
          return true;
        }
        depth_ = 1;
        state_ = State::inside;
        break;
      case State::inside:
        if (c == '"') {
          state_ = State::inText;
        } else if (c == '{' || c == '[') {
          // Both kinds of bracket share one count: `{"a":[1]}` goes 1, 2, 1, 0. Brackets inside
          // strings do not reach this state.
          ++depth_;
        } else if ((c == '}' || c == ']') && --depth_ == 0) {
          state_ = State::done;
          return true;
        }
        break;
      case State::inText:
        if (c == '\\') {
          state_ = State::escaped;
        } else if (c == '"') {
          state_ = State::inside;
        }
        break;
      case State::escaped: state_ = State::inText; break;
      case State::done: return true;
    }
  }
  return state_ == State::done;
}

}  // namespace vesk
