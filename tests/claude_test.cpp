// Finding the claude tool on PATH, and its version probe run against the stand-in.
#include "proxy/ai/claude.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stand_in/stand_in.h"

namespace vesk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The async probe run to its end on `io`, with whatever else runs there; nothing when it
// did not finish.
std::optional<std::string> probeOn(boost::asio::io_context& io,
                                   std::chrono::milliseconds limit = versionProbeLimit) {
  std::optional<std::string> version;
  boost::asio::co_spawn(io, claudeVersionAsync(limit),
                        [&version](const std::exception_ptr& failure, std::string got) {
                          if (!failure) {
                            version = std::move(got);
                          }
                        });
  io.run();
  io.restart();
  return version;
}

// Sets environment variables for one test and puts the old values back.
// NOLINTBEGIN(concurrency-mt-unsafe): no other thread reads the environment while a test changes it
class ScopedVariables {
 public:
  explicit ScopedVariables(const std::map<std::string, std::string>& variables) {
    for (const auto& [name, value] : variables) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedVariables() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedVariables(const ScopedVariables&) = delete;
  ScopedVariables& operator=(const ScopedVariables&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
// NOLINTEND(concurrency-mt-unsafe)

void makeFile(const std::string& path, fs::perms permissions) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, permissions);
}

// A tree of directories holding claudes of every kind, with the working directory inside it:
//   work/claude, work/sub/claude  executable (reached through "", "." and "sub")
//   bin/claude                    executable
//   plain/claude                  not executable
//   folder/claude/                a directory
//   empty/                        nothing
class LookPath : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto exec = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read;
    makeFile(root_.file("work/claude"), exec);
    makeFile(root_.file("work/sub/claude"), exec);
    makeFile(root_.file("bin/claude"), exec);
    makeFile(root_.file("plain/claude"), fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(root_.file("folder/claude"));
    fs::create_directories(root_.file("empty"));
    previous_ = fs::current_path();
    fs::current_path(root_.file("work"));
  }
  void TearDown() override { fs::current_path(previous_); }

  [[nodiscard]] std::string dir(const std::string& name) const { return root_.file(name); }

 private:
  ScratchDir root_;
  fs::path previous_;
};

TEST_F(LookPath, FirstExecutableOnAnAbsoluteEntry) {
  const std::string bin = dir("bin");
  const std::string found = bin + "/claude";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {bin, found},
      {dir("empty") + ":" + bin, found},
      {dir("plain") + ":" + dir("folder") + ":" + bin, found},  // neither a plain file nor a directory is run
      {bin + ":", found},         // an empty entry after the hit is never reached
      {"nowhere:" + bin, found},  // a relative entry without a claude is passed over
      {bin + "/../bin", bin + "/../bin/claude"},
  };
  for (const auto& [path, expected] : cases) {
    const auto result = lookPath("claude", path);
    ASSERT_TRUE(result) << path << ": " << result.error();
    EXPECT_EQ(*result, expected) << path;
  }
}

TEST_F(LookPath, WorkingDirectoryAndRelativeEntriesAreRefused) {
  const std::string bin = dir("bin");
  const std::string emptyEntry =
      "claude: not run, found in the working directory through an empty entry of PATH";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "claude: executable file not found in PATH"},
      {dir("empty"), "claude: executable file not found in PATH"},
      {dir("plain") + ":" + dir("folder"), "claude: executable file not found in PATH"},
      {":" + bin, emptyEntry},
      {dir("empty") + "::" + bin, emptyEntry},
      {".:" + bin, "claude: not run, found through the relative entry \".\" of PATH"},
      {"sub:" + bin, "claude: not run, found through the relative entry \"sub\" of PATH"},
  };
  for (const auto& [path, expected] : cases) {
    const auto result = lookPath("claude", path);
    ASSERT_FALSE(result) << path << " gave " << *result;
    EXPECT_EQ(result.error(), expected) << path;
  }
}

TEST(ClaudeVersion, ProbesTheToolAnew) {
  const ScratchDir scratch;
  boost::asio::io_context io;
  struct Case {
    std::string mode;
    std::string version;
  };
  const std::vector<Case> cases = {
      {"version", "2.0.14 (stand-in build)"},
      {"paren", "(stand-in) 2.0.14"},
      {"silent", ""},
      {"fail", ""},  // its output does not count after a non-zero exit
  };
  for (const Case& c : cases) {
    const std::string runs = scratch.file(c.mode + ".runs");
    const ScopedVariables variables(standInVariables(c.mode, runs));
    EXPECT_EQ(claudeVersion(), c.version) << c.mode;
    EXPECT_EQ(claudeVersion(), c.version) << c.mode;
    EXPECT_EQ(probeOn(io), c.version) << c.mode << " on a loop";
    const std::vector<std::string> recorded = recordedRuns(runs);
    ASSERT_EQ(recorded.size(), 3U) << c.mode << ": every call runs the tool";
    for (const std::string& run : recorded) {
      EXPECT_NE(run.find("\"args\":[\"--version\"]"), std::string::npos) << run;
    }
  }
  // No claude on PATH at all.
  const ScopedVariables variables({{"PATH", scratch.path()}});
  EXPECT_EQ(claudeVersion(), "");
  EXPECT_EQ(probeOn(io), "");
}

TEST(ClaudeVersion, HangingToolIsKilledWithEverythingItStarted) {
  const ScratchDir scratch;
  const std::string runs = scratch.file("runs");
  const ScopedVariables variables(standInVariables("hang", runs));
  EXPECT_EQ(claudeVersion(), "");
  const std::vector<pid_t> pids = recordedPids(runs);
  ASSERT_EQ(pids.size(), 2U) << "the stand-in and its helper";
  EXPECT_TRUE(processEnded(pids[0]));
  // The helper was in the tool's group; once killed it waits only for its new parent.
  EXPECT_TRUE(waitEnded(pids[1]));
}

// On a loop the probe leaves the loop free while it waits: a timer there lets a held tool
// go on, which a blocked loop would never get to (the tool would hold past the limit).
TEST(ClaudeVersion, ProbeOnALoopLeavesTheLoopFree) {
  const ScratchDir scratch;
  const std::string hold = scratch.file("hold");
  std::ofstream(hold).put('x');
  const ScopedVariables variables(standInVariables("held", scratch.file("runs"), hold));
  boost::asio::io_context io;
  boost::asio::steady_timer tick(io, 100ms);
  tick.async_wait([&hold](const boost::system::error_code&) { fs::remove(hold); });
  EXPECT_EQ(probeOn(io, 5s), "2.0.14 (held)");
}

// A hanging tool is killed at the limit with everything it started, as without a loop.
TEST(ClaudeVersion, HangingToolOnALoopIsKilledAtTheLimit) {
  const ScratchDir scratch;
  const std::string runs = scratch.file("runs");
  const ScopedVariables variables(standInVariables("hang", runs));
  constexpr auto limit = 1s;
  boost::asio::io_context io;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(probeOn(io, limit), "");
  EXPECT_GE(std::chrono::steady_clock::now() - started, limit) << "the probe gave up before its limit";
  const std::vector<pid_t> pids = recordedPids(runs);
  ASSERT_EQ(pids.size(), 2U) << "the stand-in and its helper";
  EXPECT_TRUE(processEnded(pids[0]));
  EXPECT_TRUE(waitEnded(pids[1]));
}

}  // namespace
}  // namespace vesk::test
