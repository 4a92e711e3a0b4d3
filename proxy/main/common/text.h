// Text helpers shared by the console, the settings and the JSON writer: UTF-8 decoding,
// code-point counting and Unicode white-space trimming.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// One decoded step of a UTF-8 text. An invalid byte decodes as `valid == false` with
// `length == 1`, so a walk over any text always moves forward.
struct Utf8Step {
  char32_t codePoint = 0;
  std::size_t length = 1;
  bool valid = false;
};

// Decodes the sequence that starts at `pos` (which must be inside `text`). Overlong
// forms, surrogates and values above U+10FFFF are invalid.
Utf8Step decodeUtf8(std::string_view text, std::size_t pos);

// Number of code points, every invalid byte counting as one.
std::size_t codePointCount(std::string_view text);

// `text` followed by blanks up to `width` code points; a longer text is kept whole.
std::string padRight(std::string_view text, std::size_t width);
// The same, appended to `out`.
void appendPadded(std::string& out, std::string_view text, std::size_t width);

// True for the white space that the settings trim: ASCII blanks and controls \t..\r,
// U+0085, U+00A0, and the Unicode space separators, line and paragraph separators.
bool isUnicodeSpace(char32_t codePoint);

// `text` without Unicode white space at either end.
std::string_view trimSpace(std::string_view text);

// Appends the UTF-8 form of `codePoint`.
void appendUtf8(std::string& out, char32_t codePoint);

// The value of a hexadecimal digit, or -1.
int hexDigitValue(char c);

// `text` with every "%XX" escape decoded (and "+" read as a blank when `plusAsSpace`, as in
// form data); nothing when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace = false);

// `text` shortened for display: longer than `limit` bytes, its first `limit` - 1 bytes and
// "…". Cut by bytes, so a character may be split; the JSON writer shows such a piece as U+FFFD.
std::string cutText(std::string_view text, std::size_t limit);

}  // namespace vesk
