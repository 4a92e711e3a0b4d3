#include "proxy/main/policy/policy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {
namespace {

using Addresses = std::vector<std::string>;

// Answers from a fixed table and records every name it is asked for; an unknown name fails.
class FedResolver {
 public:
  // Takes the table by value and moves it into the member, so a temporary map is not copied a
  // second time. The parameter and the member must keep the same map type, comparator included, or
  // the move would not compile.
  explicit FedResolver(std::map<std::string, Addresses, std::less<>> answers)
      : answers_(std::move(answers)) {}

  // The callable captures this, so each lookup reads this object's table and adds to this object's
  // record. The object must therefore outlive the callable and stay where it is: after a move or
  // copy, the callable would still point at the old one. The tests keep it as a local that lives
  // past the call to allowedTarget.
  [[nodiscard]] Resolver resolver() {
    // The return type has to be written out. The two returns give std::unexpected and a plain
    // list, from which a lambda could not deduce one common type.
    return [this](std::string_view host) -> std::expected<Addresses, std::string> {
      // Recorded before the table is searched, so a name that fails is counted too:
      // nothing.invalid is not in the table, yet its refusal cases expect it in the record. The
      // entry is an owning string, because the view may point to text that is gone when the test
      // compares.
      calls.emplace_back(host);
      const auto found = answers_.find(host);
      // A missing name is an error, while no-answer.example succeeds with an empty list. The
      // refusal cases expect both to end as "does not resolve", and this error text shows up in no
      // expected reason.
      if (found == answers_.end()) return std::unexpected(std::string("unknown name"));
      // Returns a copy in table order and leaves the table as it was, so asking for the same name
      // again gives the same answer. The order matters because a refusal names the first inside
      // address.
      return found->second;
    };
  }

  // Holds the names in the order of the calls, repeats included. Comparing the whole vector
  // therefore catches a second lookup of the same name as well as a wrong or missing one.
  std::vector<std::string> calls;

 private:
  // The transparent comparator std::less<> lets find take the std::string_view of a lookup
  // directly. With the default comparator that call would not compile without first building a
  // std::string.
  std::map<std::string, Addresses, std::less<>> answers_;
};

// The names the policy tests look up, with answers in the order a resolver gives them.
FedResolver testResolver() {
  return FedResolver({
      {"public.example", {"203.0.113.7", "2001:db8::7"}},
      {"public-then-inside.example", {"203.0.113.7", "10.0.0.7"}},
      {"inside-then-public.example", {"10.0.0.7", "203.0.113.7"}},
      {"late-inside.example", {"203.0.113.7", "2001:db8::7", "192.168.0.7", "127.0.0.1"}},
      {"nat64-inside.example", {"2001:db8::7", "64:ff9b::a00:7"}},
      {"localhost", {"::1", "127.0.0.1"}},
      {"127.000.000.001", {"127.0.0.1"}},
      {"203.0.113.05", {"203.0.113.5"}},
      {"no-answer.example", {}},
      {"not-an-address.example", {"somewhere"}},
  });
}

// A readable, unique test name from a case's text: its letters and digits, the rest as "_".
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  // Cuts long URLs to 48 characters. An empty text is fine, since substr at position 0 is valid
  // even there; the empty address at index 1 of its table simply gets the name "_1".
  for (const char c : info.param.text.substr(0, 48)) {
    // GoogleTest accepts only ASCII letters, digits and the underscore in these names. The ranges
    // are spelled out because std::isalnum depends on the locale and is undefined for negative
    // values, which a byte such as \xC3 has where char is signed.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name += plain ? c : '_';
  }
  return name + "_" + std::to_string(info.index);
}

// ---------------------------------------------------------------------------------------
// isPrivateAddress

struct AddressCase {
  // Views a string literal, which lives for the whole run. A row with a NUL inside must give the
  // length itself, as the last NoAddress row does with 12, or the view would end before the NUL.
  std::string_view text;
  // The expected verdict. It is true for private, loopback, link-local, shared and multicast
  // addresses, and also for text that is no address at all, so a caller that refuses on true
  // refuses unreadable text too.
  bool inside;
  // GoogleTest finds this friend through the argument's type and uses it when it prints the
  // parameter. Without it the struct would be shown as raw bytes, which says nothing about the
  // failing row.
  friend void PrintTo(const AddressCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

// Empty on purpose: it only ties the test body to AddressCase. Each instantiation below adds a
// table under its own prefix, and the prefixes must differ because they are part of the test
// names.
class PrivateAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(PrivateAddress, JudgedByTheirClass) {
  EXPECT_EQ(isPrivateAddress(GetParam().text), GetParam().inside);
}

// Both sides of every IPv4 range.
INSTANTIATE_TEST_SUITE_P(
    Ipv4, PrivateAddress,
    ::testing::Values(AddressCase{"0.0.0.0", true}, AddressCase{"0.0.0.1", false},
                      AddressCase{"0.255.255.255", false}, AddressCase{"9.255.255.255", false},
                      AddressCase{"10.0.0.0", true}, AddressCase{"10.255.255.255", true},
                      AddressCase{"11.0.0.0", false}, AddressCase{"100.63.255.255", false},
                      AddressCase{"100.64.0.0", true}, AddressCase{"100.127.255.255", true},
                      AddressCase{"100.128.0.0", false}, AddressCase{"126.255.255.255", false},
                      AddressCase{"127.0.0.0", true}, AddressCase{"127.255.255.255", true},
                      AddressCase{"128.0.0.0", false}, AddressCase{"169.253.255.255", false},
                      AddressCase{"169.254.0.0", true}, AddressCase{"169.254.255.255", true},
                      AddressCase{"169.255.0.0", false}, AddressCase{"172.15.255.255", false},
                      AddressCase{"172.16.0.0", true}, AddressCase{"172.31.255.255", true},
                      AddressCase{"172.32.0.0", false}, AddressCase{"192.167.255.255", false},
                      AddressCase{"192.168.0.0", true}, AddressCase{"192.168.255.255", true},
                      AddressCase{"192.169.0.0", false}, AddressCase{"223.255.255.255", false},
                      AddressCase{"224.0.0.0", true}, AddressCase{"224.0.0.255", true},
                      AddressCase{"239.255.255.255", true}, AddressCase{"240.0.0.0", false},
                      AddressCase{"255.255.255.255", false}, AddressCase{"192.0.0.1", false},
                      AddressCase{"198.18.0.1", false}, AddressCase{"203.0.113.5", false}),
    caseName<AddressCase>);

// Both sides of every IPv6 range; site-local fec0::/10 is outside every class.
INSTANTIATE_TEST_SUITE_P(
    Ipv6, PrivateAddress,
    ::testing::Values(
        AddressCase{"::", true}, AddressCase{"::1", true}, AddressCase{"0:0:0:0:0:0:0:1", true},
        AddressCase{"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false}, AddressCase{"fc00::", true},
        AddressCase{"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true}, AddressCase{"fe00::", false},
        AddressCase{"fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false}, AddressCase{"fe80::", true},
        AddressCase{"FE80::1", true}, AddressCase{"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
        AddressCase{"fec0::1", false}, AddressCase{"feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
        AddressCase{"ff00::", true}, AddressCase{"ff02::1", true}, AddressCase{"ff01::1", true},
        AddressCase{"ff0e::1", true}, AddressCase{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
        AddressCase{"2001:db8::1", false}, AddressCase{"2606:4700::1111", false}),
    caseName<AddressCase>);

// Mapped addresses are judged as their IPv4 address alone, also in hexadecimal.
INSTANTIATE_TEST_SUITE_P(
    Ipv4Mapped, PrivateAddress,
    ::testing::Values(AddressCase{"::ffff:10.1.2.3", true}, AddressCase{"::ffff:a01:203", true},
                      AddressCase{"::FFFF:127.0.0.1", true}, AddressCase{"::ffff:7f00:1", true},
                      AddressCase{"0:0:0:0:0:ffff:192.168.1.1", true}, AddressCase{"::ffff:0.0.0.0", true},
                      AddressCase{"::ffff:100.64.0.0", true}, AddressCase{"::ffff:100.63.255.255", false},
                      AddressCase{"::ffff:0.0.0.1", false}, AddressCase{"::ffff:203.0.113.5", false},
                      AddressCase{"::ffff:cb00:7105", false}, AddressCase{"::fffe:a01:203", false}),
    caseName<AddressCase>);

// A zone never changes the outcome; only IPv6 takes one, and it must not be empty.
INSTANTIATE_TEST_SUITE_P(
    Zones, PrivateAddress,
    ::testing::Values(AddressCase{"fe80::1%eth0", true}, AddressCase{"::%eth0", true},
                      AddressCase{"::1%1", true}, AddressCase{"::ffff:10.0.0.1%eth0", true},
                      AddressCase{"::ffff:203.0.113.5%eth0", false}, AddressCase{"2001:db8::1%eth0", false},
                      AddressCase{"2001:db8::1%", true}, AddressCase{"203.0.113.5%eth0", true}),
    caseName<AddressCase>);

// Forms that carry an IPv4 address are judged by it as well.
INSTANTIATE_TEST_SUITE_P(
    EmbeddedIpv4, PrivateAddress,
    ::testing::Values(AddressCase{"64:ff9b::10.0.0.1", true}, AddressCase{"64:ff9b::a9fe:a9fe", true},
                      AddressCase{"64:ff9b::127.0.0.1", true}, AddressCase{"64:ff9b::203.0.113.5", false},
                      AddressCase{"64:ff9b:0:1::a00:1", false}, AddressCase{"64:ff9a::a00:1", false},
                      AddressCase{"64:ff9b:1::10.0.0.1", true}, AddressCase{"64:ff9b:1:ffff::a00:1", true},
                      AddressCase{"64:ff9b:1::203.0.113.5", false}, AddressCase{"64:ff9b:2::a00:1", false},
                      AddressCase{"2002:a00:1::1", true}, AddressCase{"2002:c0a8:101::", true},
                      AddressCase{"2002:6440:1::1", true}, AddressCase{"2002:cb00:7105::1", false},
                      AddressCase{"2001:a00:1::1", false}, AddressCase{"2003:a00:1::1", false},
                      AddressCase{"::127.0.0.1", true}, AddressCase{"::10.0.0.1", true},
                      AddressCase{"::a00:1", true}, AddressCase{"::203.0.113.5", false},
                      AddressCase{"::0.0.0.2", false}),
    caseName<AddressCase>);

// What is no address in strict form counts as inside, even where it names a public one.
INSTANTIATE_TEST_SUITE_P(
    NoAddress, PrivateAddress,
    ::testing::Values(AddressCase{"not-an-ip", true}, AddressCase{"", true},
                      AddressCase{"203.0.113.05", true}, AddressCase{"203.000.113.5", true},
                      AddressCase{"203.0.113", true}, AddressCase{"203.0.113.5.1", true},
                      AddressCase{"203.0.113.256", true}, AddressCase{"3405803781", true},
                      AddressCase{"0xcb.0.113.5", true}, AddressCase{" 203.0.113.5", true},
                      AddressCase{"203.0.113.5 ", true}, AddressCase{"[2001:db8::1]", true},
                      AddressCase{"2001:db8::1::2", true}, AddressCase{"2001:db8:0:0:0:0:0:0:1", true},
                      AddressCase{"2001:00db8::1", true}, AddressCase{"::ffff:203.0.113.05", true},
                      AddressCase{std::string_view("203.0.113.5\0", 12), true}),
    caseName<AddressCase>);

// Pins the prefix on its own, apart from the text parsing that the tables above go through. If
// only this test fails, the constant or its contains is at fault; if only the tables fail, look at
// the parsing or the other ranges.
TEST(SharedAddressPrefix, Is100_64Slash10) {
  // The first octet sits in the highest byte: 0x64 is 100 and 0x40 is 64, so the value is
  // 100.64.0.0. An address given to contains must have the same layout.
  EXPECT_EQ(sharedAddressPrefix.network, 0x64400000U);
  EXPECT_EQ(sharedAddressPrefix.length, 10U);
  EXPECT_FALSE(sharedAddressPrefix.contains(0x643fffffU));
  EXPECT_TRUE(sharedAddressPrefix.contains(0x64400000U));
  EXPECT_TRUE(sharedAddressPrefix.contains(0x647fffffU));
  EXPECT_FALSE(sharedAddressPrefix.contains(0x64800000U));
}

// ---------------------------------------------------------------------------------------
// allowedTarget: refusals

struct RefusalCase {
  // The URL as a caller would hand it over, with nothing trimmed or repaired beforehand.
  std::string_view text;
  // Compared as a whole string, so the host inside it is pinned too: decoded, without brackets,
  // and in the letter case of the input. A change to the wording in the policy has to be made in
  // these rows as well.
  std::string_view reason;
  // The names the resolver must be asked for, in order.
  // NOLINTNEXTLINE(readability-redundant-member-init): without it g++ -Wextra warns where it is left out
  Addresses lookups{};
  // Prints the URL alone, as the reason and the lookups already show up in the failed comparison.
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

// Ties the refusal body to RefusalCase. The tables below are split by the stage that refuses: the
// form of the URL, the scheme, the lookup, and finally the address itself.
class TargetRefusals : public ::testing::TestWithParam<RefusalCase> {};

// Runs one URL through allowedTarget and checks the verdict from all sides: the reason, the
// accepted flag, the address list and the lookups made on the way. A refusal with the right reason
// still fails here if it came after a lookup that the row does not list.
TEST_P(TargetRefusals, GiveTheirReasonAfterTheExpectedLookups) {
  // Built anew for each row, so the record starts empty and no row sees another's lookups. It is
  // declared before the verdict and outlives the callable passed on the next line.
  FedResolver fed = testResolver();
  const TargetVerdict verdict = allowedTarget(GetParam().text, fed.resolver());
  EXPECT_EQ(verdict.reason, GetParam().reason);
  // Checked apart from the reason, so that a verdict with a reason set but still marked as
  // accepted cannot pass.
  EXPECT_FALSE(verdict.accepted());
  EXPECT_TRUE(verdict.addresses.empty());
  // Rows that leave out their lookups expect an empty list, so for them this line demands that the
  // resolver was not asked at all.
  EXPECT_EQ(fed.calls, GetParam().lookups);
}

INSTANTIATE_TEST_SUITE_P(
    NotAUrl, TargetRefusals,
    ::testing::Values(
        RefusalCase{"", "not a URL"}, RefusalCase{"example", "not a URL"},
        RefusalCase{"//example/x", "not a URL"}, RefusalCase{"/x", "not a URL"},
        RefusalCase{"127.0.0.1:8080", "not a URL"}, RefusalCase{"http:x", "not a URL"},
        RefusalCase{"http:/x", "not a URL"}, RefusalCase{"http:///x", "not a URL"},
        RefusalCase{"http://", "not a URL"}, RefusalCase{"https://user:pw@/x", "not a URL"},
        // Invalid escapes and controls are never repaired.
        RefusalCase{"http://public.example/%zz", "not a URL"},
        RefusalCase{"http://public.example/a%2", "not a URL"},
        RefusalCase{"http://public.example/?q=100%", "not a URL"},
        RefusalCase{"http://public.example/a\x01"
                    "b",
                    "not a URL"},
        RefusalCase{"http://public.example/a\tb", "not a URL"},
        RefusalCase{"http://public.example/a\x7f", "not a URL"},
        RefusalCase{std::string_view("http://public.example/\0", 23), "not a URL"},
        // Ports: digits only, at most 65535.
        RefusalCase{"http://public.example:8a/", "not a URL"},
        RefusalCase{"http://public.example:80a", "not a URL"},
        RefusalCase{"http://public.example:80:90/", "not a URL"},
        RefusalCase{"http://public.example:65536/", "not a URL"},
        RefusalCase{"http://public.example:99999999999999999999/", "not a URL"},
        RefusalCase{"http://:99999/", "not a URL"},
        // Brackets: closed, IPv6 inside, nothing after but a port.
        RefusalCase{"http://[::1/", "not a URL"}, RefusalCase{"http://[203.0.113.5]/", "not a URL"},
        RefusalCase{"http://[v1.x]/", "not a URL"}, RefusalCase{"http://[public.example]/", "not a URL"},
        RefusalCase{"http://[2001:db8::1]x/", "not a URL"},
        // A zone: "%25", then unreserved characters or their escapes.
        RefusalCase{"http://[fe80::1%eth0]/", "not a URL"}, RefusalCase{"http://[fe80::1%25]/", "not a URL"},
        RefusalCase{"http://[fe80::1%25eth%2F0]/", "not a URL"},
        RefusalCase{"http://[fe80::1%25eth%4]/", "not a URL"},
        RefusalCase{"http://[203.0.113.5%25eth0]/", "not a URL"},
        // The authority is never encoded and must be read as the text has it.
        RefusalCase{"http://public.example@10.0.0.1@x/", "not a URL"},
        RefusalCase{"http://public .example/", "not a URL"},
        RefusalCase{"http://public.example\\@10.0.0.1/", "not a URL"}),
    caseName<RefusalCase>);

// The reason names the scheme in lower case, so Git+SSH is reported as git+ssh. The scheme is
// judged before the remaining text and before any lookup: the ws row has a raw blank in its path
// and the ftp row has a public address, yet both are refused for their scheme. In localhost:8080
// the part before the colon is the scheme, so the reason speaks of "localhost:" and not of a host.
INSTANTIATE_TEST_SUITE_P(
    Scheme, TargetRefusals,
    ::testing::Values(RefusalCase{"localhost:8080", "localhost: is not fetchable"},
                      RefusalCase{"ftp://203.0.113.5/", "ftp: is not fetchable"},
                      RefusalCase{"FILE:///c:/x", "file: is not fetchable"},
                      RefusalCase{"mailto:someone@public.example", "mailto: is not fetchable"},
                      RefusalCase{"Git+SSH://public.example/x", "git+ssh: is not fetchable"},
                      RefusalCase{"ws://public.example/a b", "ws: is not fetchable"},
                      RefusalCase{"javascript:alert(1)", "javascript: is not fetchable"}),
    caseName<RefusalCase>);

INSTANTIATE_TEST_SUITE_P(
    DoesNotResolve, TargetRefusals,
    ::testing::Values(
        RefusalCase{"http://nothing.invalid/", "nothing.invalid does not resolve", {"nothing.invalid"}},
        RefusalCase{"http://nothing.invalid:8080/x", "nothing.invalid does not resolve", {"nothing.invalid"}},
        RefusalCase{"http://no-answer.example/", "no-answer.example does not resolve", {"no-answer.example"}},
        // An empty name is not looked up; its reason begins with the blank.
        RefusalCase{"http://:8080/", " does not resolve"}, RefusalCase{"http://:/", " does not resolve"},
        RefusalCase{"https://user@:443/", " does not resolve"},
        // Escapes in a name are decoded before the lookup.
        RefusalCase{"http://nothing%2Einvalid/", "nothing.invalid does not resolve", {"nothing.invalid"}},
        // A raw non-ASCII name is read like its escaped form and looked up as it stands.
        RefusalCase{"http://b\xC3\xBC"
                    "cher.example/",
                    "b\xC3\xBC"
                    "cher.example does not resolve",
                    {"b\xC3\xBC"
                     "cher.example"}},
        // Inside brackets nothing but an IPv6 address stands, so raw bytes there stay refused.
        RefusalCase{"http://[::\xC3\xBC]/", "not a URL"}),
    caseName<RefusalCase>);

// For a literal the reason shows the same text twice, once as host and once as address, and the
// resolver is not asked. The text keeps its spelling: ::FFFF:C0A8:101 stays in upper case although
// it is judged as 192.168.1.1. In a zone %25 stands for the percent sign and %65 for e, so
// fe80::1%25%65th0 is reported as fe80::1%eth0. In the last row %31%32%37 decodes to 127, which
// must not slip past as a name.
INSTANTIATE_TEST_SUITE_P(
    InsideLiterals, TargetRefusals,
    ::testing::Values(
        RefusalCase{"http://127.0.0.1:8787/health",
                    "127.0.0.1 resolves to 127.0.0.1, which is inside this network"},
        RefusalCase{"https://user:pw@10.1.2.3/",
                    "10.1.2.3 resolves to 10.1.2.3, which is inside this network"},
        RefusalCase{"http://[::1]:8080/", "::1 resolves to ::1, which is inside this network"},
        RefusalCase{"http://[::]/", ":: resolves to ::, which is inside this network"},
        RefusalCase{"http://0.0.0.0/", "0.0.0.0 resolves to 0.0.0.0, which is inside this network"},
        RefusalCase{"http://[::ffff:192.168.1.1]/",
                    "::ffff:192.168.1.1 resolves to ::ffff:192.168.1.1, which is inside this network"},
        RefusalCase{"http://[::FFFF:C0A8:101]/",
                    "::FFFF:C0A8:101 resolves to ::FFFF:C0A8:101, which is inside this network"},
        RefusalCase{"http://[fe80::1%25eth0]/",
                    "fe80::1%eth0 resolves to fe80::1%eth0, which is inside this network"},
        RefusalCase{"http://[fe80::1%25%65th0]:8080/",
                    "fe80::1%eth0 resolves to fe80::1%eth0, which is inside this network"},
        RefusalCase{"http://[::%25eth0]/", "::%eth0 resolves to ::%eth0, which is inside this network"},
        RefusalCase{"http://100.64.0.1/", "100.64.0.1 resolves to 100.64.0.1, which is inside this network"},
        RefusalCase{"http://100.127.255.255/",
                    "100.127.255.255 resolves to 100.127.255.255, which is inside this network"},
        RefusalCase{"http://172.31.255.255/",
                    "172.31.255.255 resolves to 172.31.255.255, which is inside this network"},
        RefusalCase{"http://[64:ff9b::10.0.0.1]/",
                    "64:ff9b::10.0.0.1 resolves to 64:ff9b::10.0.0.1, which is inside this network"},
        RefusalCase{"http://[::127.0.0.1]/",
                    "::127.0.0.1 resolves to ::127.0.0.1, which is inside this network"},
        RefusalCase{"http://[2002:a00:1::1]/",
                    "2002:a00:1::1 resolves to 2002:a00:1::1, which is inside this network"},
        // Decoded escapes make the same literal: no lookup either.
        RefusalCase{"http://%31%32%37.0.0.1/",
                    "127.0.0.1 resolves to 127.0.0.1, which is inside this network"}),
    caseName<RefusalCase>);

INSTANTIATE_TEST_SUITE_P(
    InsideNames, TargetRefusals,
    ::testing::Values(
        RefusalCase{
            "http://localhost/", "localhost resolves to ::1, which is inside this network", {"localhost"}},
        RefusalCase{"http://localhost:5173/x",
                    "localhost resolves to ::1, which is inside this network",
                    {"localhost"}},
        // One inside address is enough, wherever it stands; the first one is named.
        RefusalCase{"http://public-then-inside.example/",
                    "public-then-inside.example resolves to 10.0.0.7, which is inside this network",
                    {"public-then-inside.example"}},
        RefusalCase{"http://inside-then-public.example/",
                    "inside-then-public.example resolves to 10.0.0.7, which is inside this network",
                    {"inside-then-public.example"}},
        RefusalCase{"http://late-inside.example/",
                    "late-inside.example resolves to 192.168.0.7, which is inside this network",
                    {"late-inside.example"}},
        RefusalCase{"http://nat64-inside.example/",
                    "nat64-inside.example resolves to 64:ff9b::a00:7, which is inside this network",
                    {"nat64-inside.example"}},
        RefusalCase{"http://not-an-address.example/",
                    "not-an-address.example resolves to somewhere, which is inside this network",
                    {"not-an-address.example"}},
        // No strict literal: the resolver decides, here as a platform resolver would.
        RefusalCase{"http://127.000.000.001/",
                    "127.000.000.001 resolves to 127.0.0.1, which is inside this network",
                    {"127.000.000.001"}}),
    caseName<RefusalCase>);

// ---------------------------------------------------------------------------------------
// allowedTarget: acceptance

struct AcceptCase {
  // The URL before parsing, which may still have an upper-case scheme, raw blanks or a zone that
  // the target text will not have.
  std::string_view text;
  // Only some parts change on the way: HTTP becomes http and a|b becomes a%7Cb, but an existing
  // %2E, a port written as 00443 and the user part all stay as they were.
  std::string_view target;  // the parsed URL's text
  // The name or literal that was checked: escapes decoded, no brackets, zone kept. For a name it
  // is also exactly what the resolver must be asked for.
  std::string_view host;
  // The port as a number: 00443 gives 443 and a written 0 stays 0. With no port, or only a bare
  // colon, the scheme decides, 80 for http and 443 for https.
  std::uint16_t port;
  // For a literal this is the host text itself as the single entry. For a name it is the
  // resolver's whole answer in its order.
  Addresses addresses;
  // Tells whether the addresses came from a lookup. The test also derives the expected lookups
  // from it: one for the host when true, none when false.
  bool resolved;
  // Prints only the input text, which is enough to find the row in its table.
  friend void PrintTo(const AcceptCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

// Ties the acceptance body to AcceptCase, apart from the refusals because an accepted verdict has
// more fields to compare.
class TargetAcceptance : public ::testing::TestWithParam<AcceptCase> {};

// Runs one URL through allowedTarget and compares everything the verdict carries, then the lookups
// it took. Text, host and port are checked separately because they can differ for one input: with
// %2E in the name the target keeps the escape while the host has the dot.
TEST_P(TargetAcceptance, CarriesTheTargetAndWhatWasChecked) {
  const AcceptCase& c = GetParam();
  FedResolver fed = testResolver();
  const TargetVerdict verdict = allowedTarget(c.text, fed.resolver());
  // Stands before the assertion below, so that an unexpected refusal still shows its reason before
  // the test stops.
  EXPECT_EQ(verdict.reason, "");
  // An assertion that ends the test, since the next line dereferences the target, which an
  // unaccepted verdict need not have.
  ASSERT_TRUE(verdict.accepted());
  // Compares the full serialized URL, including query, fragment and user part. The conversion
  // gives both sides the same standard view type.
  EXPECT_EQ(std::string_view(verdict.target->buffer()), c.target);
  EXPECT_EQ(verdict.host, c.host);
  EXPECT_EQ(verdict.port, c.port);
  // Compared in full and in order, so an address that was dropped, added or moved makes the row
  // fail.
  EXPECT_EQ(verdict.addresses, c.addresses);
  EXPECT_EQ(verdict.resolved, c.resolved);
  // An IP literal is never looked up; a name exactly once.
  EXPECT_EQ(fed.calls, c.resolved ? Addresses{std::string(c.host)} : Addresses{});
}

INSTANTIATE_TEST_SUITE_P(
    Literals, TargetAcceptance,
    ::testing::Values(
        AcceptCase{"HTTP://203.0.113.5/", "http://203.0.113.5/", "203.0.113.5", 80, {"203.0.113.5"}, false},
        AcceptCase{"hTTpS://203.0.113.5", "https://203.0.113.5", "203.0.113.5", 443, {"203.0.113.5"}, false},
        AcceptCase{"https://[2001:db8::1]:8443/x?y#z",
                   "https://[2001:db8::1]:8443/x?y#z",
                   "2001:db8::1",
                   8443,
                   {"2001:db8::1"},
                   false},
        AcceptCase{"http://[::ffff:203.0.113.5]/",
                   "http://[::ffff:203.0.113.5]/",
                   "::ffff:203.0.113.5",
                   80,
                   {"::ffff:203.0.113.5"},
                   false},
        AcceptCase{"http://[64:ff9b::203.0.113.5]/",
                   "http://[64:ff9b::203.0.113.5]/",
                   "64:ff9b::203.0.113.5",
                   80,
                   {"64:ff9b::203.0.113.5"},
                   false},
        AcceptCase{"http://100.63.255.255/",
                   "http://100.63.255.255/",
                   "100.63.255.255",
                   80,
                   {"100.63.255.255"},
                   false},
        AcceptCase{"http://100.128.0.1/", "http://100.128.0.1/", "100.128.0.1", 80, {"100.128.0.1"}, false},
        AcceptCase{"http://172.15.0.1/", "http://172.15.0.1/", "172.15.0.1", 80, {"172.15.0.1"}, false},
        AcceptCase{"http://172.32.0.1/", "http://172.32.0.1/", "172.32.0.1", 80, {"172.32.0.1"}, false},
        AcceptCase{"http://0.0.0.1/", "http://0.0.0.1/", "0.0.0.1", 80, {"0.0.0.1"}, false},
        AcceptCase{"http://user:pw@203.0.113.5:0/a",
                   "http://user:pw@203.0.113.5:0/a",
                   "203.0.113.5",
                   0,
                   {"203.0.113.5"},
                   false},
        AcceptCase{"http://203.0.113.5:00443/",
                   "http://203.0.113.5:00443/",
                   "203.0.113.5",
                   443,
                   {"203.0.113.5"},
                   false},
        // The URL type has no zone: the target goes without it, the checked address keeps it.
        AcceptCase{"http://[2001:db8::1%25eth0]:81/",
                   "http://[2001:db8::1]:81/",
                   "2001:db8::1%eth0",
                   81,
                   {"2001:db8::1%eth0"},
                   false}),
    caseName<AcceptCase>);

INSTANTIATE_TEST_SUITE_P(Names, TargetAcceptance,
                         ::testing::Values(AcceptCase{"Https://public.example/path",
                                                      "https://public.example/path",
                                                      "public.example",
                                                      443,
                                                      {"203.0.113.7", "2001:db8::7"},
                                                      true},
                                           AcceptCase{"http://public.example:8080",
                                                      "http://public.example:8080",
                                                      "public.example",
                                                      8080,
                                                      {"203.0.113.7", "2001:db8::7"},
                                                      true},
                                           AcceptCase{"https://public.example:/",
                                                      "https://public.example:/",
                                                      "public.example",
                                                      443,
                                                      {"203.0.113.7", "2001:db8::7"},
                                                      true},
                                           AcceptCase{"http://public%2Eexample/",
                                                      "http://public%2Eexample/",
                                                      "public.example",
                                                      80,
                                                      {"203.0.113.7", "2001:db8::7"},
                                                      true},
                                           // No strict literal, so looked up; the answer passes.
                                           AcceptCase{"http://203.0.113.05/",
                                                      "http://203.0.113.05/",
                                                      "203.0.113.05",
                                                      80,
                                                      {"203.0.113.5"},
                                                      true}),
                         caseName<AcceptCase>);

// Texts as browsers write them: what may not stand raw in path, query or fragment is
// encoded; escapes already there stay as they are.
INSTANTIATE_TEST_SUITE_P(RealWorldUrls, TargetAcceptance,
                         ::testing::Values(AcceptCase{"https://public.example/a|b",
                                                      "https://public.example/a%7Cb",
                                                      "public.example",
                                                      443,
                                                      {"203.0.113.7", "2001:db8::7"},
                                                      true},
                                           AcceptCase{"https://public.example/search?q=a b&c=d",
                                                      "https://public.example/search?q=a%20b&c=d",
                                                      "public.example",
                                                      443,
                                                      {"203.0.113.7", "2001:db8::7"},
                                                      true},
                                           AcceptCase{
                                               "https://public.example/p[1]?x[]=1&y={2}^3",
                                               "https://public.example/p%5B1%5D?x%5B%5D=1&y=%7B2%7D%5E3",
                                               "public.example",
                                               443,
                                               {"203.0.113.7", "2001:db8::7"},
                                               true},
                                           AcceptCase{"https://public.example/stra\xC3\x9F"
                                                      "e?q=\xC3\xBC",
                                                      "https://public.example/stra%C3%9Fe?q=%C3%BC",
                                                      "public.example",
                                                      443,
                                                      {"203.0.113.7", "2001:db8::7"},
                                                      true},
                                           AcceptCase{"http://203.0.113.5/\"<>`\\ x",
                                                      "http://203.0.113.5/%22%3C%3E%60%5C%20x",
                                                      "203.0.113.5",
                                                      80,
                                                      {"203.0.113.5"},
                                                      false},
                                           AcceptCase{"http://[2001:db8::1]:8080/a b?c d#e f#g",
                                                      "http://[2001:db8::1]:8080/a%20b?c%20d#e%20f%23g",
                                                      "2001:db8::1",
                                                      8080,
                                                      {"2001:db8::1"},
                                                      false},
                                           AcceptCase{"http://203.0.113.5?q=a b",
                                                      "http://203.0.113.5?q=a%20b",
                                                      "203.0.113.5",
                                                      80,
                                                      {"203.0.113.5"},
                                                      false},
                                           AcceptCase{"http://203.0.113.5/a%20b%7C?q=%C3%BC&r=a+b:c/d?e@f",
                                                      "http://203.0.113.5/a%20b%7C?q=%C3%BC&r=a+b:c/d?e@f",
                                                      "203.0.113.5",
                                                      80,
                                                      {"203.0.113.5"},
                                                      false}),
                         caseName<AcceptCase>);

}  // namespace
}  // namespace vesk
