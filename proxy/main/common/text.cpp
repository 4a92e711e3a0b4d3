#include "proxy/main/common/text.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

namespace {

constexpr bool isContinuation(unsigned char byte) {
  return (byte & 0xC0U) == 0x80U;
}

}  // namespace

// Needs `pos` below the size of `text`, as the lead byte is read unchecked. The lead gives the
// length and the first value bits, and each continuation byte adds six more: C3 A9 starts as 3 and
// becomes 3 * 64 + 0x29 = 0xE9.
Utf8Step decodeUtf8(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80U) {
    return {.codePoint = lead, .length = 1, .valid = true};
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2U && lead <= 0xDFU) {
    length = 2;
    value = lead & 0x1FU;
    minimum = 0x80;
  } else if (lead >= 0xE0U && lead <= 0xEFU) {
    length = 3;
    value = lead & 0x0FU;
    minimum = 0x800;
  } else if (lead >= 0xF0U && lead <= 0xF4U) {
    length = 4;
    value = lead & 0x07U;
    minimum = 0x10000;
  } else {
    return {};
  }
  if (pos + length > text.size()) {
    return {};
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[pos + i]);
    if (!isContinuation(byte)) {
      return {};
    }
    value = (value << 6U) | (byte & 0x3FU);
  }
  // `minimum` refuses a value spelled with more bytes than it needs: E0 80 80 decodes to 0, below
  // 0x800. Surrogates and values past the last code point fail here too.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return {};
  }
  return {.codePoint = value, .length = length, .valid = true};
}

std::size_t codePointCount(std::string_view text) {
  std::size_t count = 0;
  // Malformed bytes are stepped over by the length of the failed step, so that length must not be
  // zero or this loop would never end.
  for (std::size_t pos = 0; pos < text.size(); pos += decodeUtf8(text, pos).length) {
    ++count;
  }
  return count;
}

std::string padRight(std::string_view text, std::size_t width) {
  std::string out;
  appendPadded(out, text, width);
  return out;
}

void appendPadded(std::string& out, std::string_view text, std::size_t width) {
  out.append(text);
  const std::size_t have = codePointCount(text);
  if (have < width) {
    out.append(width - have, ' ');
  }
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Step step = decodeUtf8(text, begin);
    if (!step.valid || !isUnicodeSpace(step.codePoint)) {
      break;
    }
    begin += step.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence: at most three continuation bytes.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && isContinuation(static_cast<unsigned char>(text[start]))) {
      --start;
    }
    const Utf8Step step = decodeUtf8(text, start);
    // The sequence must end exactly at `end`: for a blank followed by a stray 0x80, the walk back
    // reaches the blank, whose length of 1 falls short, and the trimming stops.
    if (!step.valid || start + step.length != end || !isUnicodeSpace(step.codePoint)) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace) {
  // Written in place: the text never grows, and a URL is decoded once per request.
  std::string out(text.size(), '\0');
  char* const start = out.data();
  char* written = start;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plusAsSpace) {
      *written++ = ' ';
    } else if (c != '%') {
      *written++ = c;
    } else {
      if (i + 2 >= text.size()) {
        return std::nullopt;
      }
      const int high = hexDigitValue(text[i + 1]);
      const int low = hexDigitValue(text[i + 2]);
      if (high < 0 || low < 0) {
        return std::nullopt;
      }
      *written++ = static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  out.resize(static_cast<std::size_t>(written - start));
  return out;
}

std::string cutText(std::string_view text, std::size_t limit) {
  // A limit of 0 means no cut, which also keeps `limit - 1` from wrapping around.
  if (text.size() <= limit || limit == 0) {
    return std::string(text);
  }
  std::string out(text.substr(0, limit - 1));
  out += "\u2026";
  return out;
}

// The lead byte takes the top bits and each later byte six more: 0xE9 becomes 0xC0 | 3 and 0x80 |
// 0x29, that is C3 A9.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0U | (c >> 6U)));
    out.push_back(static_cast<char>(0x80U | (c & 0x3FU)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0U | (c >> 12U)));
    out.push_back(static_cast<char>(0x80U | ((c >> 6U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | (c & 0x3FU)));
  } else {
    out.push_back(static_cast<char>(0xF0U | (c >> 18U)));
    out.push_back(static_cast<char>(0x80U | ((c >> 12U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | ((c >> 6U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | (c & 0x3FU)));
  }
}

}  // namespace vesk
