// The fetch target policy: whether the relay may fetch a requested URL, and the addresses it
// may then connect to. The only guard between a web page and the user's own network.
// Every function here is pure and thread-safe; nothing is cached between calls. The lookups
// that it judges live in policy/lookup.
#pragma once

#include <array>
#include <boost/url/url.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk {

// An IPv4 prefix; addresses are 32-bit numbers in host order (203.0.113.5 is 0xcb007105).
struct Ipv4Prefix {
  std::uint32_t network = 0;
  unsigned length = 0;  // 0..32
  [[nodiscard]] constexpr bool contains(std::uint32_t address) const {
    return length == 0 || (address >> (32U - length)) == (network >> (32U - length));
  }
};

// The shared address space 100.64.0.0/10, built from that text during constant
// initialisation: a malformed text would not compile, so nothing can fail at run time.
extern const Ipv4Prefix sharedAddressPrefix;

// The system's part (policy_linux.cpp, policy_windows.cpp): the platform's strict parser of an
// IPv6 text without a zone into its 16 bytes, in network order.
using Ipv6Bytes = std::array<std::uint8_t, 16>;
bool parseIpv6Text(const char* text, Ipv6Bytes& bytes);

// True when `address` lies inside this network, or is no IP address at all.
// Accepted forms: an IPv4 dotted quad (0..255, no leading zeros), or IPv6 in any textual
// form (a trailing dotted IPv4 part included) with an optional non-empty zone ("%eth0"),
// which never changes the outcome.
// Inside: IPv4 0.0.0.0, 10/8, 100.64/10, 127/8, 169.254/16, 172.16/12, 192.168/16, 224/4;
// IPv6 ::, ::1, fc00::/7, fe80::/10, ff00::/8. An IPv4-mapped address (::ffff:a.b.c.d, also
// in hexadecimal) is judged as its IPv4 address alone. IPv6 forms that carry an IPv4
// address are judged by it as well: NAT64 64:ff9b::/96 and 64:ff9b:1::/48 (the last 32
// bits), 6to4 2002::/16 (bits 16..47) and IPv4-compatible ::a.b.c.d (but not :: or ::1).
bool isPrivateAddress(std::string_view address);

// What a lookup of a host name gives: its address texts in the resolver's order, or a failure
// text that only serves diagnosis. An empty list counts as failure too.
using LookupAnswer = std::expected<std::vector<std::string>, std::string>;

// Looks a host name up. Must not throw.
using Resolver = std::function<LookupAnswer(std::string_view host)>;

// The verdict on one requested text. Exactly one of `target` and a non-empty `reason` is
// present. The remaining fields are set only for an accepted target; they pin the relay's
// connection to what was checked. The relay must connect only to `addresses` on `port`
// and never look the host up itself: a second lookup could answer otherwise (DNS
// rebinding). Nor may it read the URL again: a second reading could differ from this one
// (escapes such as "public%2Eexample", IPv6 spellings), so the relay hands the client
// these fields, not the text.
struct TargetVerdict {
  // The URL as parsed, scheme in lower case ("http" or "https"), after the encoding
  // described at `allowedTarget`. A zone has no place in this URL type, so a zoned IPv6
  // host appears here without its zone (`host` and `addresses` keep it).
  std::optional<boost::urls::url> target;
  // Empty exactly when accepted; else the English reason for the page and the console.
  std::string reason;
  // The host as judged: percent escapes decoded, no port, no brackets, a zone decoded
  // ("fe80::1%eth0"). The IP literal itself, or the name that was looked up.
  std::string host;
  // The URL's explicit port, else 80 for http and 443 for https.
  std::uint16_t port = 0;
  // Every address checked, all outside this network: the literal as written, or all the
  // resolver's answers in its order.
  std::vector<std::string> addresses;
  // True when `addresses` came from the resolver, false for an IP literal.
  bool resolved = false;

  [[nodiscard]] bool accepted() const { return target.has_value(); }
};

// Decides on `text`, the requested URL, already decoded by the caller. Steps, the first
// refusal ends the call:
//  1. "" is "not a URL".
//  2. Parse as a URI reference. Before that, only when the text begins with a scheme and
//     only in its path, query and fragment (never the authority, so an IPv6 host keeps its
//     brackets), the bytes that may not stand raw there are percent-encoded, as a browser
//     does: the blank, " < > \ ^ ` { | } [ ], a "#" inside the fragment, and every byte
//     from 0x80 up. "%" and the controls (0x00..0x1F, 0x7F) are never encoded, so invalid
//     escapes and controls stay refused. A zone in a bracketed host ("[fe80::1%25eth0]",
//     unreserved characters or their escapes) is taken out for the parser and kept for
//     the checks. Refused as "not a URL": what the parser rejects, a bracketed host that
//     is not IPv6, a port above 65535, an authority the parser reads otherwise than the text.
//  3. No scheme: "not a URL"; other than http and https: the scheme in lower case, then
//     ": is not fetchable".
//  4. An empty host part (host and port together): "not a URL".
//  5. The host name: the host part without a trailing ":" and digits, then without one
//     enclosing pair of brackets; the reasons show this name. Steps 6 and 7 use it with
//     every bracket at either end removed.
//  6. An IP literal in strict form without zone is its own address list; no lookup.
//  7. A zoned IPv6 address is its own list too; an empty name fails; anything else goes to
//     `resolve`, once. A failure: the name, then " does not resolve".
//  8. The first address inside this network refuses with "%s resolves to %s, which is
//     inside this network" (name, address); the rest are not checked.
//  9. Otherwise accepted.
TargetVerdict allowedTarget(std::string_view text, const Resolver& resolve);

// The same verdict in two steps, so that the lookup in between may wait without blocking (the
// relay's runs on its loop): `judgeText` does steps 1 to 7 up to the lookup, and when a name
// must be looked up it hands back that name and what the rest of the verdict needs;
// `judgeAnswer` finishes the verdict from the lookup's answer (step 7's failure, 8 and 9).
// `allowedTarget` is exactly these two with `resolve` in between.
struct LookupNeeded {
  std::string name;         // what to look up once: the host name with every bracket removed
  std::string shownName;    // the host name as step 5 reads it, for the reasons
  boost::urls::url target;  // the URL as parsed, scheme in lower case
  std::uint16_t port = 0;   // the verdict's port
};
std::variant<TargetVerdict, LookupNeeded> judgeText(std::string_view text);
TargetVerdict judgeAnswer(LookupNeeded needed, const LookupAnswer& answer);

}  // namespace vesk
