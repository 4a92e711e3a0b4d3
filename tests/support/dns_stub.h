// Test support: a DNS server of a test's own, on a UDP address of a private namespace's
// loopback, for the cases that look names up by DNS (nothing here may ever reach a real one).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vesk::test {

// Answers A and AAAA questions from `records` (each name's addresses, either family, in the
// order given), and "no such name" for every name it does not know. Two names behave
// otherwise: "flip.test" has `flipFirst` as its answer to its first A question and 127.0.0.1
// at every later one, and no AAAA records; the answers for "slow.test" (`slowAddress`, no
// AAAA) are held back until `releaseSlow`.
class DnsStub {
 public:
  using Records = std::map<std::string, std::vector<std::string>, std::less<>>;

  DnsStub(Records records, std::string flipFirst, std::string slowAddress);
  ~DnsStub();
  DnsStub(const DnsStub&) = delete;
  DnsStub& operator=(const DnsStub&) = delete;

  // Serves on `address`:53 on a thread of its own; false (errno set) when it cannot bind.
  bool start(std::string_view address);

  // A questions for "flip.test" since the start or the last `reset`.
  [[nodiscard]] int flipLookups() const { return flipLookups_; }
  void reset() { flipLookups_ = 0; }
  // Questions for "slow.test" received so far.
  [[nodiscard]] int slowQueries() const { return slowQueries_; }
  // Every question received so far.
  [[nodiscard]] int questions() const { return questions_; }
  // Sends the held answers, and answers "slow.test" at once from now on...
  void releaseSlow() { slowReleased_ = true; }
  // ...until this holds its answers back again.
  void holdSlow() { slowReleased_ = false; }

 private:
  struct Held {
    std::vector<unsigned char> reply;
    sockaddr_in to{};
  };

  void serve();
  // The reply to one question, or none for a question it cannot read.
  std::vector<unsigned char> answer(const unsigned char* query, std::size_t size, std::string& name);

  Records records_;
  std::string flipFirst_;
  std::string slowAddress_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> flipLookups_{0};
  std::atomic<int> slowQueries_{0};
  std::atomic<int> questions_{0};
  std::atomic<bool> slowReleased_{false};
  std::thread thread_;
};

}  // namespace vesk::test
