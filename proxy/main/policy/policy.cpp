#include "proxy/main/policy/policy.h"

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace vesk {
namespace {

constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

constexpr char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  const char lower = lowerAscii(c);
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

bool allDigits(std::string_view text) {
  for (const char c : text) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// A strict dotted quad: four fields of 0..255 in decimal, no leading zeros, nothing else.
// Constant-evaluable so that the shared prefix is built from its text at compile time.
constexpr std::optional<std::uint32_t> parseIpv4(std::string_view text) {
  std::uint32_t address = 0;
  std::size_t pos = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    std::uint32_t value = 0;
    while (pos < text.size() && isDigit(text[pos]) && pos - start < 3) {
      value = value * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    address = (address << 8) | value;
  }
  if (pos != text.size()) return std::nullopt;
  return address;
}

constexpr std::optional<Ipv4Prefix> parseIpv4Prefix(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto network = parseIpv4(text.substr(0, slash));
  const std::string_view length = text.substr(slash + 1);
  if (!network || length.empty() || length.size() > 2 || (length.size() == 2 && length[0] == '0')) {
    return std::nullopt;
  }
  unsigned bits = 0;
  for (const char c : length) {
    if (!isDigit(c)) return std::nullopt;
    bits = bits * 10 + static_cast<unsigned>(c - '0');
  }
  if (bits > 32) return std::nullopt;
  const Ipv4Prefix prefix{.network = *network, .length = bits};
  // The network must have no bits set beyond the prefix length.
  if (bits < 32 && (*network & (0xffffffffU >> bits)) != 0) return std::nullopt;
  return prefix;
}

// Each of these is one of the classes inside this network; the two link-local multicast
// ranges lie within the multicast range and need no entry of their own.
constexpr std::array insideIpv4{
    parseIpv4Prefix("127.0.0.0/8").value(),     // loopback
    parseIpv4Prefix("10.0.0.0/8").value(),      // private
    parseIpv4Prefix("172.16.0.0/12").value(),   // private
    parseIpv4Prefix("192.168.0.0/16").value(),  // private
    parseIpv4Prefix("169.254.0.0/16").value(),  // link-local unicast
    parseIpv4Prefix("224.0.0.0/4").value(),     // multicast
    parseIpv4Prefix("0.0.0.0/32").value(),      // unspecified
};

bool isInsideIpv4(std::uint32_t address) {
  for (const Ipv4Prefix& prefix : insideIpv4) {
    if (prefix.contains(address)) return true;
  }
  return sharedAddressPrefix.contains(address);
}

struct IpAddress {
  bool isIpv6 = false;
  std::uint32_t ipv4 = 0;  // set when !isIpv6
  Ipv6Bytes ipv6{};        // set when isIpv6
};

// An IP address in the strict forms; an IPv6 address may carry a non-empty zone.
std::optional<IpAddress> parseIp(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (const auto ipv4 = parseIpv4(text)) return IpAddress{.ipv4 = *ipv4};
  IpAddress address{.isIpv6 = true};
  const std::size_t percent = text.find('%');
  if (percent != std::string_view::npos) {
    if (percent + 1 == text.size()) return std::nullopt;  // "%" needs a zone after it
    text = text.substr(0, percent);
  }
  // The longest IPv6 text is 45 characters; anything longer is no address anyway.
  std::array<char, 64> buffer{};
  if (text.size() >= buffer.size()) return std::nullopt;
  text.copy(buffer.data(), text.size());
  // The platform parser is strict: hexadecimal groups of at most four digits, one "::",
  // and a trailing dotted quad without leading zeros.
  if (!parseIpv6Text(buffer.data(), address.ipv6)) return std::nullopt;
  return address;
}

std::uint32_t ipv4At(const Ipv6Bytes& bytes, std::size_t offset) {
  return (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
         (std::uint32_t{bytes[offset + 2]} << 8) | std::uint32_t{bytes[offset + 3]};
}

bool zeroBytes(const Ipv6Bytes& bytes, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

std::optional<std::uint32_t> mappedIpv4(const Ipv6Bytes& bytes) {
  if (zeroBytes(bytes, 0, 10) && bytes[10] == 0xff && bytes[11] == 0xff) return ipv4At(bytes, 12);
  return std::nullopt;
}

// The IPv4 address that a translating or tunnelling form carries. Such an address can end
// up at that IPv4 host: on a network with a NAT64 gateway 64:ff9b::10.0.0.1 reaches
// 10.0.0.1, a 6to4 relay delivers 2002:a00:1:: to 10.0.0.1, and stacks and translators
// that still know the old IPv4-compatible form treat ::10.0.0.1 likewise. So these are
// judged by the IPv4 address as well; that is why ::127.0.0.1 is refused even though no
// IPv6 class holds it.
std::optional<std::uint32_t> embeddedIpv4(const Ipv6Bytes& bytes) {
  const bool nat64 = bytes[0] == 0x00 && bytes[1] == 0x64 && bytes[2] == 0xff && bytes[3] == 0x9b;
  if (nat64 && zeroBytes(bytes, 4, 12)) return ipv4At(bytes, 12);  // 64:ff9b::/96
  // 64:ff9b:1::/48, the local-use prefix, read with the IPv4 address in the last 32 bits.
  if (nat64 && bytes[4] == 0x00 && bytes[5] == 0x01) return ipv4At(bytes, 12);
  if (bytes[0] == 0x20 && bytes[1] == 0x02) return ipv4At(bytes, 2);  // 6to4, 2002::/16
  // IPv4-compatible ::a.b.c.d; :: and ::1 keep their own classes.
  if (zeroBytes(bytes, 0, 12) && !zeroBytes(bytes, 12, 15)) return ipv4At(bytes, 12);
  return std::nullopt;
}

bool isInsideIpv6(const Ipv6Bytes& bytes) {
  if (zeroBytes(bytes, 0, 15) && (bytes[15] == 0 || bytes[15] == 1)) return true;  // :: and ::1
  if ((bytes[0] & 0xfe) == 0xfc) return true;                                      // fc00::/7
  if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return true;                  // fe80::/10
  // ff00::/8 holds the link-local and interface-local multicast scopes as well.
  return bytes[0] == 0xff;
}

// Removes every "[" and "]" at both ends.
std::string_view trimBrackets(std::string_view text) {
  const std::size_t first = text.find_first_not_of("[]");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of("[]") - first + 1);
}

// The text that goes to the URL parser, and its authority as this policy reads it. Filled in
// place: its views may point into its own `escaped`.
struct PreparedText {
  std::string_view text;                      // the given text itself, or `escaped`
  std::optional<std::string_view> authority;  // within `text`; none when the text has no "//"
  std::string zone;                           // decoded zone taken out of a bracketed host
  bool hasScheme = false;
  std::string escaped;  // the text with the escapes it needed, when it needed any
};

// The length of a valid scheme before its colon, or 0.
std::size_t schemeLength(std::string_view text) {
  if (text.empty() || !isAlpha(text[0])) return 0;
  std::size_t i = 1;
  while (i < text.size() &&
         (isAlpha(text[i]) || isDigit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  return i < text.size() && text[i] == ':' ? i : 0;
}

bool needsEncoding(unsigned char c, bool inFragment) {
  if (c >= 0x80) return true;
  switch (c) {
    case ' ':
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
    case '[':
    case ']': return true;
    case '#': return inFragment;
    default: return false;
  }
}

void appendEscape(std::string& out, unsigned char byte) {
  constexpr std::string_view hex = "0123456789ABCDEF";
  out += '%';
  out += hex[byte >> 4U];
  out += hex[byte & 0x0FU];
}

// Appends `text` with each byte that `escaped` picks percent-encoded; the runs between are
// copied whole. `escaped` is asked about each byte in turn.
template <class Escaped>
void appendEscapedWhere(std::string& out, std::string_view text, Escaped escaped) {
  std::size_t plain = 0;  // where the run of bytes that stay as they are began
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (escaped(byte)) {
      out.append(text.substr(plain, i - plain));
      appendEscape(out, byte);
      plain = i + 1;
    }
  }
  out.append(text.substr(plain));
}

// The bytes of a path, query and fragment that may not stand raw there: `needsEncoding`'s,
// with a "#" escaped only after the first one, which starts the fragment.
struct RestEscapes {
  bool inFragment = false;
  bool operator()(unsigned char byte) {
    const bool escaped = needsEncoding(byte, inFragment);
    inFragment = inFragment || byte == '#';
    return escaped;
  }
};

// Path, query and fragment with the bytes that may not stand raw there percent-encoded.
void appendEncoded(std::string& out, std::string_view rest) {
  appendEscapedWhere(out, rest, RestEscapes{});
}

// Appends a host's text with its non-ASCII bytes (as a browser's address bar takes them)
// escaped, so that the name is read, decoded and judged like any other; nothing else is touched.
void appendHostEscaped(std::string& out, std::string_view raw) {
  appendEscapedWhere(out, raw, [](unsigned char byte) { return byte >= 0x80U; });
}

// Takes a zone ("%25" and unreserved characters or their escapes) out of a bracketed host:
// appends the authority without it to `out` (escaped as above) and sets the decoded `zone`;
// appends the authority unchanged and leaves `zone` empty when there is none or it is
// malformed (then the parser refuses the text).
void takeZone(std::string_view authority, std::string& out, std::string& zone) {
  const std::size_t at = authority.rfind('@');
  const std::size_t hostStart = at == std::string_view::npos ? 0 : at + 1;
  const std::size_t close = authority.find(']', hostStart);
  if (hostStart >= authority.size() || authority[hostStart] != '[' || close == std::string_view::npos) {
    appendHostEscaped(out, authority);
    return;
  }
  const std::string_view inside = authority.substr(hostStart + 1, close - hostStart - 1);
  const std::size_t percent = inside.find("%25");
  if (percent == std::string_view::npos) {
    appendHostEscaped(out, authority);
    return;
  }
  const std::string_view encoded = inside.substr(percent + 3);
  std::string decoded;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      const int high = i + 2 < encoded.size() ? hexValue(encoded[i + 1]) : -1;
      const int low = i + 2 < encoded.size() ? hexValue(encoded[i + 2]) : -1;
      if (high < 0 || low < 0) {
        appendHostEscaped(out, authority);
        return;
      }
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    if (!isUnreserved(c)) {
      appendHostEscaped(out, authority);
      return;
    }
    decoded += c;
  }
  if (decoded.empty()) {
    appendHostEscaped(out, authority);
    return;
  }
  appendHostEscaped(out, authority.substr(0, hostStart + 1 + percent));
  appendHostEscaped(out, authority.substr(close));
  zone = std::move(decoded);
}

// Whether `prepare` would change anything in `text`: a byte it escapes, or a zone (which comes
// in brackets, escaped where they stand elsewhere).
bool needsPreparing(std::string_view text) {
  RestEscapes escapes;
  return std::ranges::any_of(text, [&escapes](char c) { return escapes(static_cast<unsigned char>(c)); });
}

void prepare(std::string_view text, PreparedText& prepared) {
  const std::size_t scheme = schemeLength(text);
  if (scheme == 0) {
    // Without a scheme the text is refused whatever else it holds; the parser sees it as is.
    prepared.text = text;
    return;
  }
  prepared.hasScheme = true;
  std::string_view rest = text.substr(scheme + 1);
  const bool hasAuthority = rest.starts_with("//");
  if (hasAuthority) {
    rest.remove_prefix(2);
  }
  const std::size_t authorityEnd = hasAuthority ? std::min(rest.find_first_of("/?#"), rest.size()) : 0;
  // Nearly every URL needs nothing: the parser reads the text itself.
  if (!needsPreparing(text)) {
    prepared.text = text;
    if (hasAuthority) {
      prepared.authority = rest.substr(0, authorityEnd);
    }
    return;
  }
  std::string& out = prepared.escaped;
  out.reserve(text.size() + 16);  // the escapes of a plain URL fit; more grow it
  out = text.substr(0, scheme + 1);
  std::size_t authorityStart = 0;
  std::size_t authorityLength = 0;
  if (hasAuthority) {
    out.append("//");
    authorityStart = out.size();
    takeZone(rest.substr(0, authorityEnd), out, prepared.zone);
    authorityLength = out.size() - authorityStart;
    rest.remove_prefix(authorityEnd);
  }
  appendEncoded(out, rest);
  prepared.text = out;
  if (hasAuthority) {
    prepared.authority = prepared.text.substr(authorityStart, authorityLength);
  }
}

TargetVerdict refused(std::string reason) {
  TargetVerdict verdict;
  verdict.reason = std::move(reason);
  return verdict;
}

TargetVerdict notUrl() {
  return refused("not a URL");
}

// Steps 8 and 9: every address outside this network, or the first one inside refuses.
TargetVerdict judged(LookupNeeded needed, std::vector<std::string> addresses, bool resolved) {
  for (const std::string& address : addresses) {
    if (isPrivateAddress(address)) {
      return refused(needed.shownName + " resolves to " + address + ", which is inside this network");
    }
  }
  TargetVerdict verdict;
  verdict.target.emplace(std::move(needed.target));
  verdict.host = std::move(needed.name);
  verdict.port = needed.port;
  verdict.addresses = std::move(addresses);
  verdict.resolved = resolved;
  return verdict;
}

}  // namespace

constinit const Ipv4Prefix sharedAddressPrefix = parseIpv4Prefix("100.64.0.0/10").value();

bool isPrivateAddress(std::string_view address) {
  const auto parsed = parseIp(address);
  if (!parsed) return true;  // what cannot be judged counts as inside
  if (!parsed->isIpv6) return isInsideIpv4(parsed->ipv4);
  if (const auto mapped = mappedIpv4(parsed->ipv6)) return isInsideIpv4(*mapped);
  if (isInsideIpv6(parsed->ipv6)) return true;
  const auto embedded = embeddedIpv4(parsed->ipv6);
  return embedded && isInsideIpv4(*embedded);
}

std::variant<TargetVerdict, LookupNeeded> judgeText(std::string_view text) {
  if (text.empty()) return notUrl();

  PreparedText prepared;
  prepare(text, prepared);
  const auto parsed = boost::urls::parse_uri_reference(prepared.text);
  if (!parsed) return notUrl();
  const boost::urls::url_view& url = *parsed;
  // Both read a scheme by the same grammar, so a text without one is a relative reference.
  if (!prepared.hasScheme || !url.has_scheme()) return notUrl();
  // This parser version reads "http://a:1b/" as port 1 and path "b/", and "http://a@b@c/"
  // as host b: an authority other than the text's own is no URL.
  if (url.has_authority() != prepared.authority.has_value() ||
      (prepared.authority && std::string_view(url.encoded_authority()) != *prepared.authority)) {
    return notUrl();
  }
  const auto hostType = url.host_type();
  if (hostType == boost::urls::host_type::ipvfuture) return notUrl();
  if (!prepared.zone.empty() && hostType != boost::urls::host_type::ipv6) return notUrl();
  std::optional<std::uint16_t> explicitPort;
  if (url.has_port() && !url.port().empty()) {
    // The parser's own port number wraps above 65535.
    const std::string_view digits = url.port();
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size() || value > 65535) return notUrl();
    explicitPort = static_cast<std::uint16_t>(value);
  }

  std::string scheme(url.scheme());
  for (char& c : scheme) c = lowerAscii(c);
  if (scheme != "http" && scheme != "https") return refused(scheme + ": is not fetchable");

  // The host part with escapes decoded, and the zone back inside the brackets.
  std::string hostPart;
  if (hostType == boost::urls::host_type::ipv6) {
    hostPart = "[" + std::string(url.encoded_host_address());
    if (!prepared.zone.empty()) hostPart += "%" + prepared.zone;
    hostPart += "]";
  } else {
    hostPart = url.host();
  }
  if (url.has_port()) hostPart += ":" + std::string(url.port());
  if (hostPart.empty()) return notUrl();

  std::string_view hostName = hostPart;
  if (const std::size_t colon = hostName.rfind(':');
      colon != std::string_view::npos && allDigits(hostName.substr(colon + 1))) {
    hostName = hostName.substr(0, colon);
  }
  if (hostName.size() >= 2 && hostName.front() == '[' && hostName.back() == ']') {
    hostName = hostName.substr(1, hostName.size() - 2);
  }
  const std::string_view lookupName = trimBrackets(hostName);

  LookupNeeded needed{.name = std::string(lookupName),
                      .shownName = std::string(hostName),
                      .target = boost::urls::url(url),
                      .port = explicitPort.value_or(scheme == "https" ? 443 : 80)};
  needed.target.normalize_scheme();
  // A literal, zoned or not, is its own address list: only names are looked up.
  if (parseIp(lookupName)) return judged(std::move(needed), {std::string(lookupName)}, false);
  if (lookupName.empty()) return judgeAnswer(std::move(needed), std::unexpected(std::string("no host name")));
  return needed;
}

TargetVerdict judgeAnswer(LookupNeeded needed, const LookupAnswer& answer) {
  if (!answer || answer->empty()) return refused(needed.name + " does not resolve");
  return judged(std::move(needed), *answer, true);
}

TargetVerdict allowedTarget(std::string_view text, const Resolver& resolve) {
  auto first = judgeText(text);
  if (auto* verdict = std::get_if<TargetVerdict>(&first)) return std::move(*verdict);
  auto& needed = std::get<LookupNeeded>(first);
  LookupAnswer answer = std::unexpected(std::string("no resolver"));
  if (resolve) answer = resolve(needed.name);
  return judgeAnswer(std::move(needed), answer);
}

}  // namespace vesk
