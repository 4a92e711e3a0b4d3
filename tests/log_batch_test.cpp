// Log lines kept for one write with others: they come out in the order made, kept or not; a
// loop writes what was kept a moment later with no further line, and a loop that goes writes
// what is kept. Standard output is a pipe of the test's own while a case runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "proxy/main/common/console.h"
#include "proxy/main/transport/loops.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

// Standard output into a pipe for as long as it lives.
class CapturedOutput {
 public:
  CapturedOutput() {
    saved_ = ::dup(STDOUT_FILENO);
    std::array<int, 2> ends{};
    ok_ = saved_ >= 0 && ::pipe2(ends.data(), O_CLOEXEC) == 0;
    if (ok_) {
      read_ = ends[0];
      // Room for a whole batch and more: a write that fills the pipe would wait for the test.
      ::fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
      ok_ = ::dup2(ends[1], STDOUT_FILENO) >= 0;
      ::close(ends[1]);
    }
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  ~CapturedOutput() {
    writeKeptLines();  // nothing of a case is left for the next
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
    if (read_ >= 0) ::close(read_);
  }

  [[nodiscard]] bool ok() const { return ok_; }

  // What has arrived within `wait`, all of it.
  std::string take(std::chrono::milliseconds wait = 0ms) {
    std::string text;
    pollfd ready{.fd = read_, .events = POLLIN, .revents = 0};
    while (::poll(&ready, 1, static_cast<int>(wait.count())) > 0) {
      std::array<char, 4096> piece{};
      const ssize_t got = ::read(read_, piece.data(), piece.size());
      if (got <= 0) break;
      text.append(piece.data(), static_cast<std::size_t>(got));
      wait = 0ms;
    }
    return text;
  }

 private:
  int saved_ = -1;
  int read_ = -1;
  bool ok_ = false;
};

// The details of the lines in `text`, in order (the detail is what follows the status).
std::vector<std::string> detailsOf(const std::string& text) {
  std::vector<std::string> details;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    details.push_back(line.substr(line.rfind(' ') + 1));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return details;
}

TEST(LogBatch, KeptAndImmediateLinesComeOutInTheOrderMade) {
  CapturedOutput out;
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(keepLogLine("fetch", "200 1ms", "first"));
  EXPECT_FALSE(keepLogLine("fetch", "200 1ms", "second"));  // the write is planned already
  EXPECT_EQ(out.take(), "") << "a kept line went out alone";
  logf("check", "200", "third");
  EXPECT_EQ(detailsOf(out.take(1s)), (std::vector<std::string>{"first", "second", "third"}));

  EXPECT_TRUE(keepLogLine("fetch", "200 1ms", "fourth"));
  writeKeptLines();
  EXPECT_EQ(detailsOf(out.take(1s)), (std::vector<std::string>{"fourth"}));
}

TEST(LogBatch, ABatchThatGrowsLargeIsWrittenAtOnce) {
  CapturedOutput out;
  ASSERT_TRUE(out.ok());
  const std::string detail(1000, 'd');
  std::string written;
  std::size_t kept = 0;
  // What goes out is there to read while the lines are still made.
  while (written.empty() && kept < 200) {
    static_cast<void>(keepLogLine("fetch", "200 1ms", detail));
    ++kept;
    written = out.take();
  }
  EXPECT_LT(kept, 200u) << "the kept lines never went out";
  EXPECT_GT(written.size(), 32u * 1024u);
  EXPECT_EQ(written.back(), '\n');
}

TEST(LogBatch, ALoopWritesWhatItKeptSoonAndWhenItGoes) {
  CapturedOutput out;
  ASSERT_TRUE(out.ok());
  {
    boost::asio::io_context loop(1);
    logSoon(loop.get_executor(), "fetch", "200 1ms", "soon");
    loop.run_for(logDelay * 20);
    EXPECT_EQ(detailsOf(out.take(1s)), (std::vector<std::string>{"soon"}));
    logSoon(loop.get_executor(), "fetch", "499 1ms", "going");
  }  // the loop goes before its timer has run
  EXPECT_EQ(detailsOf(out.take(1s)), (std::vector<std::string>{"going"}));
}

}  // namespace
}  // namespace vesk
