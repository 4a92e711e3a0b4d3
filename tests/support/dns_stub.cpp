/*
 * Answers DNS questions over UDP port 53 from a fixed table, so that tests can decide what a name
 * resolves to. start() binds the socket and launches a thread running serve(), which passes each
 * datagram to answer() and sends back the reply built there. Two names behave specially:
 * "flip.test" changes its address after the first lookup, and replies for "slow.test" are held
 * until slowReleased_ is set. The thread looks at stopping_ and slowReleased_ once per round, so a
 * change takes effect when the current wait ends.
 */
#include "support/dns_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/uninterrupted.h"

namespace vesk::test {
namespace {

constexpr unsigned typeA = 1;
constexpr unsigned typeAaaa = 28;

// One answer record for the question's name (a pointer to it), of `type`, with `data`.
void appendRecord(std::vector<unsigned char>& reply, unsigned type, const unsigned char* data,
                  std::size_t size) {
  // The first two bytes are a compression pointer: the top two bits mark it, and the rest is
  // offset 12, where the question's name begins right after the header. The data length fills only
  // the low byte, so size must stay below 256; the callers pass 4 or 16.
  const std::array<unsigned char, 12> head = {0xc0,
                                              0x0c,
                                              static_cast<unsigned char>(type >> 8U),
                                              static_cast<unsigned char>(type & 0xffU),
                                              0,
                                              1,  // class IN
                                              0,
                                              0,
                                              0,
                                              0,  // no time to live: nothing may keep it
                                              0,
                                              static_cast<unsigned char>(size)};
  reply.insert(reply.end(), head.begin(), head.end());
  reply.insert(reply.end(), data, data + size);
}

// Appends the records of `addresses` that answer a question of `type`; how many.
unsigned appendAnswers(std::vector<unsigned char>& reply, unsigned type,
                       const std::vector<std::string>& addresses) {
  unsigned count = 0;
  for (const std::string& text : addresses) {
    std::array<unsigned char, 16> bytes{};
    if (type == typeA && ::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
      appendRecord(reply, type, bytes.data(), 4);
      ++count;
    } else if (type == typeAaaa && ::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
      appendRecord(reply, type, bytes.data(), 16);
      ++count;
    }
  }
  return count;
}

}  // namespace

DnsStub::DnsStub(Records records, std::string flipFirst, std::string slowAddress)
    : records_(std::move(records)), flipFirst_(std::move(flipFirst)), slowAddress_(std::move(slowAddress)) {}

DnsStub::~DnsStub() {
  // The thread must be joined before the socket is closed, since it may still be polling or
  // sending on it. After a failed start() there is no thread to join, but the socket may be open.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

bool DnsStub::start(std::string_view address) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(53);
  if (fd_ < 0 || ::inet_pton(AF_INET, std::string(address).c_str(), &bound.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
    return false;
  }
  thread_ = std::thread([this] { serve(); });
  return true;
}

std::vector<unsigned char> DnsStub::answer(const unsigned char* query, std::size_t size, std::string& name) {
  // The shortest question is 12 bytes of header, 1 for the root label and 4 for type and class. An
  // empty result makes serve() drop the datagram without a reply.
  if (size < 17) return {};
  std::size_t at = 12;
  // Each label is a length byte and its characters. For "a.test", at moves from 12 to 14 to 19,
  // where the zero byte ends the name, and the type is read at 20.
  while (at < size && query[at] != 0) {
    const std::size_t label = query[at];
    if (at + 1 + label >= size) return {};
    if (!name.empty()) name += '.';
    for (std::size_t i = 0; i < label; ++i) {
      // Lower-casing makes lookups ignore case, so a key in records_ must be lower case to be
      // found.
      name += static_cast<char>(std::tolower(query[at + 1 + i]));
    }
    at += 1 + label;
  }
  at += 1;  // the root label
  if (at + 4 > size) return {};
  const unsigned type = (static_cast<unsigned>(query[at]) << 8U) | query[at + 1];
  // The header and the question; whatever followed it (an EDNS record) is left out.
  std::vector<unsigned char> reply(query, query + at + 4);
  reply[2] = static_cast<unsigned char>(query[2] | 0x80U);  // a response
  reply[3] = 0x80;                                          // recursion available, no error
  // Clears the answer, authority and additional counts. The query may have counted an additional
  // record that is no longer in the reply.
  for (std::size_t i = 6; i < 12; ++i) reply[i] = 0;
  unsigned answers = 0;
  if (name == "slow.test") {
    answers = appendAnswers(reply, type, {slowAddress_});
  } else if (name == "flip.test") {
    // Only A questions advance the counter, so an AAAA question sent alongside does not use up the
    // first answer.
    if (type == typeA) {
      answers = appendAnswers(reply, type, {++flipLookups_ == 1 ? flipFirst_ : std::string("127.0.0.1")});
    }
  } else if (const auto found = records_.find(name); found != records_.end()) {
    answers = appendAnswers(reply, type, found->second);
  } else {
    // Keeps the recursion bit and sets code 3. A known name without an address of the asked type
    // gets no error and zero answers instead.
    reply[3] = 0x83;  // no such name
  }
  reply[7] = static_cast<unsigned char>(answers);
  return reply;
}

void DnsStub::serve() {
  std::vector<Held> held;
  while (!stopping_) {
    // Held replies go out at the start of a round, at most about 50 ms after the release if no
    // datagram comes. Any still held when the loop stops are dropped.
    if (slowReleased_) {
      for (const Held& late : held) {
        ::sendto(fd_, late.reply.data(), late.reply.size(), 0, reinterpret_cast<const sockaddr*>(&late.to),
                 sizeof late.to);
      }
      held.clear();
    }
    pollfd watch{fd_, POLLIN, 0};
    if (pollFor(&watch, 1, 50) <= 0) continue;
    std::array<unsigned char, 512> query{};
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t got = uninterrupted([&] {
      return ::recvfrom(fd_, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    });
    if (got <= 0) continue;
    std::string name;
    std::vector<unsigned char> reply = answer(query.data(), static_cast<std::size_t>(got), name);
    if (reply.empty()) continue;
    ++questions_;
    if (name == "slow.test") {
      ++slowQueries_;
      if (!slowReleased_) {
        // The reply has been moved away here, so the round must end before the send below.
        held.push_back({std::move(reply), from});
        continue;
      }
    }
    ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
  }
}

}  // namespace vesk::test
