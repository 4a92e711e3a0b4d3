// The AI session's readers of outside text: the page's request body and the tool's output
// lines (lenient JSON), the watch that stops reading the body after its first value, and the
// line reader. Properties besides not crashing:
// - every decoded text is valid UTF-8;
// - where a strict JSON parser (Boost.JSON's, which refuses invalid UTF-8 and lone
//   surrogate escapes) accepts the text, the lenient reading agrees with it member by member;
// - decoding the body as far as the watch read it gives the session what decoding all of it
//   gives;
// - the line reader, fed in pieces, gives the lines a plain split gives.
#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "fuzz/property.h"
#include "proxy/ai/json_decode.h"
#include "proxy/ai/session.h"

namespace {

// A strict UTF-8 check of its own: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t least = 0;
    if (lead < 0x80U) {
      ++at;
      continue;
    }
    if ((lead & 0xE0U) == 0xC0U) {
      length = 2, value = lead & 0x1FU, least = 0x80;
    } else if ((lead & 0xF0U) == 0xE0U) {
      length = 3, value = lead & 0x0FU, least = 0x800;
    } else if ((lead & 0xF8U) == 0xF0U) {
      length = 4, value = lead & 0x07U, least = 0x10000;
    } else {
      return false;
    }
    if (at + length > text.size()) {
      return false;
    }
    for (std::size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xC0U) != 0x80U) {
        return false;
      }
      value = (value << 6U) | (next & 0x3FU);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return false;
    }
    at += length;
  }
  return true;
}

// The member name as the lenient reader compares it: ASCII letters, the long s and the Kelvin
// sign folded; nullopt when it holds anything no wanted name can match.
std::optional<std::string> foldedName(std::string_view key) {
  std::string out;
  for (std::size_t at = 0; at < key.size(); ++at) {
    if (key.substr(at).starts_with("\xC5\xBF")) {  // U+017F
      out += 's', ++at;
    } else if (key.substr(at).starts_with("\xE2\x84\xAA")) {  // U+212A
      out += 'k', at += 2;
    } else if (static_cast<unsigned char>(key[at]) < 0x80U) {
      const char c = key[at];
      out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// What a strict parser saw at the top level of a text.
struct Member {
  std::string key;
  enum class Kind : std::uint8_t { text, number, null, other } kind = Kind::other;
  std::string text;
  std::optional<double> number;  // nullopt when out of range
};

struct Seen {
  bool object = false;
  bool null = false;
  std::vector<Member> members;
};

// Boost.JSON's event parser, recording the top-level members in order.
class Recorder {
 public:
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  using Error = boost::json::error_code;
  using Text = boost::json::string_view;

  explicit Recorder(Seen& seen) : seen_(seen) {}

  bool on_document_begin(Error&) { return true; }
  bool on_document_end(Error&) { return true; }
  bool on_array_begin(Error&) { return open(); }
  bool on_array_end(std::size_t, Error&) { return close(); }
  bool on_object_begin(Error&) {
    if (depth_ == 0) {
      seen_.object = true;
    }
    return open();
  }
  bool on_object_end(std::size_t, Error&) { return close(); }
  bool on_string_part(Text s, std::size_t, Error&) { return part(s); }
  bool on_string(Text s, std::size_t, Error&) {
    part(s);
    return scalar(Member::Kind::text);
  }
  bool on_key_part(Text s, std::size_t, Error&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(Text s, std::size_t, Error&) {
    key_.append(s.data(), s.size());
    if (atMember()) {
      seen_.members.push_back(
          Member{.key = std::move(key_), .kind = Member::Kind::other, .text = {}, .number = {}});
    }
    key_.clear();
    return true;
  }
  bool on_number_part(Text s, Error&) { return part(s); }
  bool on_int64(std::int64_t, Text s, Error&) { return number(s); }
  bool on_uint64(std::uint64_t, Text s, Error&) { return number(s); }
  bool on_double(double, Text s, Error&) { return number(s); }
  bool on_bool(bool, Error&) { return scalar(Member::Kind::other); }
  bool on_null(Error&) {
    if (depth_ == 0) {
      seen_.null = true;
    }
    return scalar(Member::Kind::null);
  }
  bool on_comment_part(Text, Error&) { return true; }
  bool on_comment(Text, Error&) { return true; }

 private:
  // Inside the top-level object, where a value belongs to the last member named.
  [[nodiscard]] bool atMember() const { return depth_ == 1 && seen_.object; }

  bool open() {
    if (atMember()) {
      seen_.members.back().kind = Member::Kind::other;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool part(Text s) {
    if (atMember()) {
      value_.append(s.data(), s.size());
    }
    return true;
  }
  bool number(Text s) {
    part(s);
    if (atMember()) {
      double read = 0;
      const auto [end, ec] = std::from_chars(value_.data(), value_.data() + value_.size(), read);
      static_cast<void>(end);
      if (ec == std::errc{}) {
        seen_.members.back().number = read;
      }
    }
    return scalar(Member::Kind::number);
  }
  bool scalar(Member::Kind kind) {
    if (atMember()) {
      seen_.members.back().kind = kind;
      seen_.members.back().text = std::move(value_);
    }
    value_.clear();
    return true;
  }

  Seen& seen_;
  std::size_t depth_ = 0;
  std::string key_;
  std::string value_;
};

// The strict reading of the text's first value, and where it ended; nullopt when the strict
// parser refuses the text.
std::optional<std::pair<Seen, std::size_t>> strictRead(std::string_view text) {
  Seen seen;
  boost::json::parse_options options;
  options.max_depth = static_cast<std::size_t>(-1);
  boost::json::basic_parser<Recorder> parser(options, seen);
  boost::json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec && ec != boost::json::error::extra_data) {
    return std::nullopt;
  }
  if (!parser.done()) {
    return std::nullopt;
  }
  return std::pair{std::move(seen), used};
}

// A wanted member: its lower-case name, and whether its field is a number.
struct Wanted {
  std::string_view name;
  bool number;
};

// The values the lenient reader must give for `wanted`, from the strict reading; nullopt when
// it must fail, and `unknown` when a number out of range leaves the outcome open.
struct Expected {
  bool fails = false;
  bool unknown = false;
  std::vector<std::string> texts;
  std::vector<double> numbers;
};

Expected expectedFrom(const Seen& seen, std::span<const Wanted> wanted) {
  Expected out;
  out.texts.resize(wanted.size());
  out.numbers.resize(wanted.size());
  if (seen.null) {
    return out;
  }
  if (!seen.object) {
    out.fails = true;
    return out;
  }
  for (const Member& member : seen.members) {
    const auto name = foldedName(member.key);
    for (std::size_t i = 0; name && i < wanted.size(); ++i) {
      if (*name != wanted[i].name || member.kind == Member::Kind::null) {
        continue;
      }
      if (member.kind == Member::Kind::other || (member.kind == Member::Kind::number) != wanted[i].number) {
        out.fails = true;
      } else if (wanted[i].number && !member.number) {
        out.unknown = true;
      } else if (wanted[i].number) {
        out.numbers[i] = *member.number;
      } else {
        out.texts[i] = member.text;
      }
    }
  }
  return out;
}

using vesk::fuzz::require;

void checkRequest(std::string_view body) {
  const auto decoded = vesk::decodeAiRequest(body);
  if (decoded) {
    for (const std::string* text :
         {&decoded->Prompt, &decoded->SessionID, &decoded->Model, &decoded->ReadDir}) {
      require(validUtf8(*text));
    }
  }
  if (const auto strict = strictRead(body)) {
    static constexpr std::array<Wanted, 4> wanted{{{.name = "prompt", .number = false},
                                                   {.name = "sessionid", .number = false},
                                                   {.name = "model", .number = false},
                                                   {.name = "readdir", .number = false}}};
    const Expected expected = expectedFrom(strict->first, wanted);
    if (!expected.unknown) {
      require(decoded.has_value() != expected.fails);
      if (decoded) {
        require(decoded->Prompt == expected.texts[0] && decoded->SessionID == expected.texts[1] &&
                decoded->Model == expected.texts[2] && decoded->ReadDir == expected.texts[3]);
      }
    }
  }

  // The session stops reading once the watch says the first value is there: what it read
  // must decode as the whole body would, whatever the pieces the body came in.
  vesk::FirstValueWatch watch;
  std::size_t read = 0;
  while (read < body.size()) {
    const std::size_t piece = 1 + (static_cast<unsigned char>(body[read]) % 7U);
    const std::size_t end = std::min(body.size(), read + piece);
    const bool done = watch.feed(body.substr(read, end - read));
    read = end;
    if (done) {
      break;
    }
  }
  // A body without a prompt is refused whether it failed to decode or not, so those count
  // alike: a text that begins with anything but an object never gives one.
  const auto usable = [](const std::optional<vesk::aiRequest>& request) {
    return request && !request->Prompt.empty();
  };
  const auto early = vesk::decodeAiRequest(body.substr(0, read));
  require(usable(early) == usable(decoded));
  if (early && decoded && usable(early)) {
    require(early->Prompt == decoded->Prompt && early->SessionID == decoded->SessionID &&
            early->Model == decoded->Model && early->ReadDir == decoded->ReadDir);
  }
}

void checkLine(std::string_view line) {
  const auto decoded = vesk::decodeStreamLine(line);
  if (decoded) {
    require(validUtf8(decoded->Type) && validUtf8(decoded->SessionID));
  }
  if (const auto strict = strictRead(line)) {
    const bool trailing = line.substr(strict->second).find_first_not_of(" \t\r\n") != std::string_view::npos;
    static constexpr std::array<Wanted, 3> wanted{{{.name = "type", .number = false},
                                                   {.name = "session_id", .number = false},
                                                   {.name = "total_cost_usd", .number = true}}};
    const Expected expected = expectedFrom(strict->first, wanted);
    if (!expected.unknown) {
      require(decoded.has_value() == (!expected.fails && !trailing));
      if (decoded) {
        const double cost = expected.numbers[2];
        require(decoded->Type == expected.texts[0] && decoded->SessionID == expected.texts[1]);
        require(decoded->Cost == cost || std::fabs(decoded->Cost - cost) <= std::fabs(cost) * 1e-15);
      }
    }
  }
}

// The line reader fed in pieces against a plain split: "\n" or "\r\n" ends a line, which
// comes out with one "\n"; the rest after the last line comes out less a final "\r".
void checkLineReader(std::string_view output) {
  std::vector<std::string> expected;
  std::size_t begin = 0;
  for (std::size_t feed = output.find('\n'); feed != std::string_view::npos;
       feed = output.find('\n', begin)) {
    std::string_view line = output.substr(begin, feed - begin);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    expected.emplace_back(line).push_back('\n');
    begin = feed + 1;
  }
  if (begin < output.size()) {
    std::string_view rest = output.substr(begin);
    if (rest.ends_with('\r')) {
      rest.remove_suffix(1);
    }
    expected.emplace_back(rest).push_back('\n');
  }

  std::vector<std::string> got;
  vesk::LineReader reader;
  vesk::SessionTally tally("fuzz");
  std::size_t at = 0;
  while (at < output.size()) {
    const std::span<char> room = reader.room();
    require(!room.empty());
    const std::size_t size = std::min(
        {room.size(), output.size() - at, 1 + std::size_t{static_cast<unsigned char>(output[at])} % 97U});
    std::copy_n(output.data() + at, size, room.data());
    reader.received(size);
    at += size;
    while (const auto line = reader.nextLine()) {
      tally.take(*line);
      got.emplace_back(*line);
    }
  }
  if (const auto last = reader.lastLine()) {
    tally.take(*last);
    got.emplace_back(*last);
  }
  require(got == expected);
  require(tally.endLabel().size() <= 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkRequest(input);
  checkLine(input);
  checkLineReader(input);
  return 0;
}
