// The process layer, driven through the system shell, blocking and on an event loop.
#include "proxy/ai/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <exception>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "proxy/main/transport/loops.h"
#include "stand_in/stand_in.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

std::expected<Child, StartError> shell(const std::string& script, const ChildOptions& options = {}) {
  const std::vector<std::string> args{"-c", script};
  return Child::start("/bin/sh", args, options);
}

// Standard output until it ends; `ended` false when it had not after a generous bound.
std::string readAll(Child& child, bool* ended = nullptr) {
  const auto deadline = Child::Clock::now() + 20s;
  std::string out;
  std::array<char, 4096> chunk{};
  auto got = child.read(chunk, {}, deadline);
  for (; got.event == Child::Event::data; got = child.read(chunk, {}, deadline)) {
    out.append(chunk.data(), got.size);
  }
  if (ended != nullptr) {
    *ended = got.event == Child::Event::end;
  }
  return out;
}

TEST(Process, OutputErrorAndExit) {
  struct Case {
    std::string script;
    std::string out;
    std::string err;
    ExitStatus::How how;
    int value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"printf 'one\\ntwo'; printf oops >&2", "one\ntwo", "oops", ExitStatus::How::exited, 0,
       "exit status 0"},
      {"printf out; printf err >&2; exit 3", "out", "err", ExitStatus::How::exited, 3, "exit status 3"},
      {"kill -TERM $$", "", "", ExitStatus::How::signalled, SIGTERM, "terminated by signal 15"},
      // Standard error written after standard output has closed is collected too.
      {"exec >&-; sleep 0.2; printf late >&2", "", "late", ExitStatus::How::exited, 0, "exit status 0"},
  };
  for (const Case& c : cases) {
    auto child = shell(c.script);
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_EQ(readAll(*child), c.out) << c.script;
    const ExitStatus status = child->wait();
    EXPECT_EQ(status.how, c.how) << c.script;
    EXPECT_EQ(status.value, c.value) << c.script;
    EXPECT_EQ(status.text(), c.text) << c.script;
    EXPECT_EQ(status.success(), c.value == 0 && c.how == ExitStatus::How::exited) << c.script;
    EXPECT_EQ(child->errorOutput(), c.err) << c.script;
    EXPECT_FALSE(child->killed()) << c.script;
  }
}

TEST(Process, StartFailures) {
  const ScratchDir scratch;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sh", "could not start \"sh\": not an absolute path"},
      {scratch.file("absent"), "could not start " + scratch.file("absent") + ": No such file or directory"},
      {scratch.path(), "could not start " + scratch.path() + ": Permission denied"},
  };
  for (const auto& [path, error] : cases) {
    const auto child = Child::start(path, {});
    ASSERT_FALSE(child) << path;
    EXPECT_EQ(child.error().message, error);
  }
}

// Whatever the proxy does to its own signals and descriptors, the child starts clean: null
// input, no inherited descriptors, SIGPIPE at its default, nothing blocked, its own group.
TEST(Process, ChildStartsClean) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigset_t mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &mask), 0);
  const int inherited = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC

  auto child = shell("readlink /proc/$$/fd/0; [ -e /proc/$$/fd/" + std::to_string(inherited) +
                         " ] && echo leaked; cut -d' ' -f5 /proc/$$/stat; printf %s \"$V\"",
                     {.environment = std::vector<std::string>{"V=given"}});
  ASSERT_TRUE(child) << child.error().message;
  const std::string out = readAll(*child);
  EXPECT_TRUE(child->wait().success());
  // Not through the shell, which clears its signal mask itself.
  const std::vector<std::string> sedArgs{"-n", "s/^SigBlk:\t//p; s/^SigIgn:\t//p", "/proc/self/status"};
  auto masks = Child::start("/usr/bin/sed", sedArgs);
  ASSERT_TRUE(masks) << masks.error().message;
  std::istringstream maskLines(readAll(*masks));
  EXPECT_TRUE(masks->wait().success());
  // A child that ignored SIGPIPE would see write errors instead and end with a status.
  auto writer = Child::start("/usr/bin/yes", {});
  ASSERT_TRUE(writer) << writer.error().message;
  const ExitStatus broken = writer->wait();

  ::close(inherited);
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ::sigaction(SIGPIPE, &before, nullptr);

  EXPECT_EQ(out, "/dev/null\n" + std::to_string(child->pid()) + "\ngiven");
  std::string blockedMask;
  std::string ignoredMask;
  std::getline(maskLines, blockedMask);
  std::getline(maskLines, ignoredMask);
  EXPECT_EQ(blockedMask, "0000000000000000");
  // Signals other than SIGPIPE may be ignored by whoever started the tests; they pass on.
  ASSERT_FALSE(ignoredMask.empty());
  EXPECT_EQ(std::stoull(ignoredMask, nullptr, 16) & (1ULL << (SIGPIPE - 1)), 0U) << ignoredMask;
  EXPECT_EQ(broken.how, ExitStatus::How::signalled);
  EXPECT_EQ(broken.value, SIGPIPE);
}

// What the system takes is found by trying: the longest environment with which a program
// still starts. A command line that `commandLineFits` passes must start, even through an
// interpreter line; and the margin it keeps stays small beside the whole.
TEST(Process, CommandLineFitsWhatTheSystemTakes) {
  const std::string program = "/bin/true";
  const auto environment = [](std::size_t bytes) {
    std::vector<std::string> entries;
    for (std::size_t i = 0; bytes > 0; ++i) {
      std::string entry = "V" + std::to_string(i) + "=";
      entry.append(std::min<std::size_t>(bytes, 100000), 'x');
      bytes -= std::min(bytes, entry.size());
      entries.push_back(std::move(entry));
    }
    return entries;
  };
  const auto starts = [&environment](const std::string& path, std::size_t bytes,
                                     std::span<const std::string> args = {}) {
    ChildOptions options;
    options.environment = environment(bytes);
    auto child = Child::start(path, args, options);
    if (!child) {
      EXPECT_NE(child.error().message.find("Argument list too long"), std::string::npos)
          << child.error().message;
      return false;
    }
    return child->wait().success();
  };
  const auto fits = [&environment, &program](std::size_t bytes) {
    return commandLineFits(program, {}, environment(bytes));
  };
  // The largest size for which `test` holds, between one where it does and one where it does not.
  const auto largest = [](std::size_t yes, std::size_t no, const std::function<bool(std::size_t)>& test) {
    while (no - yes > 1) {
      const std::size_t middle = yes + (no - yes) / 2;
      (test(middle) ? yes : no) = middle;
    }
    return yes;
  };
  constexpr std::size_t beyondAny = std::size_t{16} << 20;  // past the kernel's 6 MiB
  const std::size_t taken = largest(0, beyondAny, [&](std::size_t bytes) { return starts(program, bytes); });
  const std::size_t passed = largest(0, beyondAny, fits);
  EXPECT_LT(passed, taken);
  EXPECT_FALSE(fits(taken - 4096)) << "no room left for an interpreter line";
  EXPECT_TRUE(fits(taken - (std::size_t{64} << 10))) << "a margin wider than needed";

  const ScratchDir scratch;
  const std::string script = scratch.file("script");
  std::ofstream(script) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // The script's path is longer than the program's: what fits for it is a little less.
  const std::size_t forScript = passed - (script.size() - program.size()) * 2;
  EXPECT_TRUE(starts(program, passed));
  EXPECT_TRUE(starts(script, forScript));

  // One argument: the kernel's bound on a single string, its NUL included, is 32 pages.
  const std::size_t oneString = std::size_t{32} * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (const std::size_t length : {oneString - 1, oneString}) {
    const std::vector<std::string> args{std::string(length, 'a')};
    const std::vector<std::string_view> views(args.begin(), args.end());
    const bool fitted = commandLineFits(program, views, std::vector<std::string>{});
    EXPECT_EQ(fitted, length < oneString) << length;
    EXPECT_EQ(starts(program, 0, args), fitted) << length;
  }
}

TEST(Process, KillReachesTheWholeGroup) {
  auto child = shell("sleep 30 & echo $!; wait");
  ASSERT_TRUE(child) << child.error().message;
  std::array<char, 64> chunk{};
  const auto got = child->read(chunk, {}, Child::Clock::now() + 20s);
  ASSERT_EQ(got.event, Child::Event::data);
  const auto sleeper = static_cast<pid_t>(std::stol(std::string(chunk.data(), got.size)));
  child->kill();
  EXPECT_EQ(readAll(*child), "");
  const ExitStatus status = child->wait();
  EXPECT_EQ(status.how, ExitStatus::How::signalled);
  EXPECT_EQ(status.value, SIGKILL);
  EXPECT_TRUE(child->killed());
  // Reaping the grandchild is its new parent's business; it must only have stopped running.
  EXPECT_TRUE(waitEnded(sleeper));
}

// A child that leaves a process behind holding its output: the output still ends when the
// child does, and the leftover is killed.
TEST(Process, LeftoversEndWithTheChild) {
  auto child = shell("sleep 30 & echo $!");
  ASSERT_TRUE(child) << child.error().message;
  bool ended = false;
  const std::string out = readAll(*child, &ended);
  EXPECT_TRUE(ended) << "the leftover kept the output open";
  EXPECT_TRUE(child->wait().success());
  ASSERT_FALSE(out.empty());
  const auto leftover = static_cast<pid_t>(std::stol(out));
  EXPECT_TRUE(waitEnded(leftover));
}

TEST(Process, WatchAndDeadline) {
  std::array<char, 64> chunk{};
  {
    // A page that goes away: its socket's peer closes.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    auto child = shell("echo first; exec sleep 30");
    ASSERT_TRUE(child) << child.error().message;
    const Watch page{pair[0], POLLRDHUP};
    const auto deadline = Child::Clock::now() + 20s;
    const auto first = child->read(chunk, page, deadline);
    EXPECT_EQ(first.event, Child::Event::data);
    EXPECT_EQ(std::string(chunk.data(), first.size), "first\n");
    ::close(pair[1]);
    EXPECT_EQ(child->read(chunk, page, deadline).event, Child::Event::watched);
    child->kill();
    EXPECT_EQ(child->read(chunk, page, deadline).event, Child::Event::watched);
    EXPECT_EQ(child->read(chunk, {}, deadline).event, Child::Event::end);
    EXPECT_EQ(child->wait().value, SIGKILL);
    ::close(pair[0]);
  }
  {
    // The watch also ends a wait.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    auto child = shell("exec sleep 30");
    ASSERT_TRUE(child) << child.error().message;
    ::close(pair[1]);
    const ExitStatus status = child->wait({pair[0], POLLRDHUP});
    EXPECT_EQ(status.how, ExitStatus::How::signalled);
    EXPECT_TRUE(child->killed());
    ::close(pair[0]);
  }
  {
    auto child = shell("exec sleep 30");
    ASSERT_TRUE(child) << child.error().message;
    const auto deadline = Child::Clock::now() + 200ms;
    EXPECT_EQ(child->read(chunk, {}, deadline).event, Child::Event::timedOut);
    const ExitStatus status = child->wait({}, deadline);
    EXPECT_EQ(status.value, SIGKILL);
    EXPECT_TRUE(child->killed());
  }
}

TEST(Process, BoundedErrorAndUnreadOutput) {
  // More than a pipe holds on both streams: the child must not be left blocked on either.
  ChildOptions options;
  options.errorLimit = 1000;
  auto child = shell("head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero; echo done >&2", options);
  ASSERT_TRUE(child) << child.error().message;
  std::array<char, 16> chunk{};
  ASSERT_EQ(child->read(chunk, {}, Child::Clock::now() + 20s).event, Child::Event::data);
  // The rest of standard output is dropped by wait; head then fails on the closed pipe.
  const ExitStatus status = child->wait({}, Child::Clock::now() + 20s);
  EXPECT_FALSE(child->killed());
  EXPECT_EQ(status.how, ExitStatus::How::exited);
  EXPECT_EQ(child->errorOutput(), std::string(1000, '\0'));
}

// The kernel ends a child when the thread that started it ends, as it does when the whole
// proxy is killed: no kill of ours is involved.
TEST(Process, ChildEndsWithTheThreadThatStartedIt) {
  std::optional<Child> child;
  std::thread([&child] {
    auto started = shell("exec sleep 30");
    if (started) {
      child = std::move(*started);
    }
  }).join();
  ASSERT_TRUE(child);
  const ExitStatus status = child->wait({}, Child::Clock::now() + 20s);
  EXPECT_EQ(status.how, ExitStatus::How::signalled);
  EXPECT_EQ(status.value, SIGKILL);
  EXPECT_FALSE(child->killed()) << "it ran until the deadline";
}

TEST(Process, DestroyingARunningChildEndsIt) {
  pid_t pid = -1;
  {
    auto child = shell("exec sleep 30");
    ASSERT_TRUE(child) << child.error().message;
    pid = child->pid();
    const Child moved = std::move(*child);
  }
  EXPECT_TRUE(processEnded(pid));
}

// Runs `task` on `io` until nothing is left to run there; nothing when it did not finish.
template <class T>
std::optional<T> runOn(boost::asio::io_context& io, Task<T> task) {
  std::optional<T> result;
  boost::asio::co_spawn(io, std::move(task), [&result](const std::exception_ptr& failure, T value) {
    if (!failure) {
      result = std::move(value);
    }
  });
  io.run();
  io.restart();
  return result;
}

// Sleeps `after` on the calling coroutine's loop, then runs `then` there.
Task<void> later(std::chrono::milliseconds after, std::function<void()> then) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, after);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  then();
}

struct AsyncRun {
  std::string out;
  Child::Event last = Child::Event::data;  // the read that ended the output
  ExitStatus status;
};

// Reads standard output until it ends or `deadline` passes, then waits for the end.
Task<AsyncRun> readAndWait(Child& child, Child::Clock::time_point deadline) {
  AsyncRun run;
  std::array<char, 4096> chunk{};
  while (true) {
    const Child::ReadResult got = co_await child.readAsync(chunk, deadline);
    if (got.event != Child::Event::data) {
      run.last = got.event;
      break;
    }
    run.out.append(chunk.data(), got.size);
  }
  run.status = co_await child.waitAsync(deadline);
  co_return run;
}

TEST(ProcessAsync, OutputErrorExitAndKill) {
  struct Case {
    std::string name;
    std::string script;
    std::string out;  // "<pid>": the pid of a process left in the group, which must have ended
    std::string err;
    Child::Event last;
    ExitStatus::How how;
    int value;
    bool killed = false;
    // Killed from the loop meanwhile.
    // NOLINTNEXTLINE(readability-redundant-member-init): without it g++ -Wextra warns where it is left out
    std::optional<std::chrono::milliseconds> killAfter = {};
    std::chrono::milliseconds limit = 20s;
    std::size_t errorLimit = std::size_t{1} << 20;
  };
  using How = ExitStatus::How;
  const Child::Event end = Child::Event::end;
  std::string yesLines;
  for (int i = 0; i < 150000; ++i) {
    yesLines += "y\n";
  }
  const std::vector<Case> cases = {
      {"data, then the end", "printf 'one\\ntwo'; printf oops >&2", "one\ntwo", "oops", end, How::exited, 0},
      {"exit status", "printf out; printf err >&2; exit 3", "out", "err", end, How::exited, 3},
      {"signal", "kill -TERM $$", "", "", end, How::signalled, SIGTERM},
      {"error after the output closed", "exec >&-; sleep 0.2; printf late >&2", "", "late", end, How::exited,
       0},
      {"a kill from the loop reaches the group", "sleep 30 & echo $!; wait", "<pid>", "", end, How::signalled,
       SIGKILL, true, 300ms},
      {"the deadline kills",
       "echo first; exec sleep 30",
       "first\n",
       "",
       Child::Event::timedOut,
       How::signalled,
       SIGKILL,
       true,
       {},
       300ms},
      {"a leftover holding the output is killed at the end", "sleep 30 & echo $!", "<pid>", "", end,
       How::exited, 0},
      // More than a pipe holds on both streams, and only the first 1000 bytes of error kept.
      {"bounded error",
       "head -c 300000 /dev/zero >&2; yes | head -c 300000; echo done >&2",
       yesLines,
       std::string(1000, '\0'),
       end,
       How::exited,
       0,
       false,
       {},
       20s,
       1000},
  };
  for (const Case& c : cases) {
    boost::asio::io_context io;
    ChildOptions options;
    options.errorLimit = c.errorLimit;
    auto child = shell(c.script, options);
    ASSERT_TRUE(child) << child.error().message;
    if (c.killAfter) {
      boost::asio::co_spawn(io, later(*c.killAfter, [&child] { child->kill(); }), boost::asio::detached);
    }
    const std::optional<AsyncRun> run = runOn(io, readAndWait(*child, Child::Clock::now() + c.limit));
    ASSERT_TRUE(run) << c.name;
    if (c.out == "<pid>") {
      ASSERT_FALSE(run->out.empty()) << c.name;
      EXPECT_TRUE(waitEnded(static_cast<pid_t>(std::stol(run->out)))) << c.name;
    } else {
      EXPECT_EQ(run->out, c.out) << c.name;
    }
    EXPECT_EQ(run->last, c.last) << c.name;
    EXPECT_EQ(run->status.how, c.how) << c.name;
    EXPECT_EQ(run->status.value, c.value) << c.name;
    EXPECT_EQ(child->errorOutput(), c.err) << c.name;
    EXPECT_EQ(child->killed(), c.killed) << c.name;
    EXPECT_TRUE(processEnded(child->pid())) << c.name;
  }
}

// While a read or a wait is pending the loop runs other work: here the very work that lets
// the child go on, which a blocked loop would never get to (the child then gives up).
TEST(ProcessAsync, PendingCallsLeaveTheLoopFree) {
  const ScratchDir scratch;
  const std::string hold = scratch.file("hold");
  const std::string held =
      "i=0; while [ -e " + hold + " ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done; ";
  struct Case {
    std::string name;
    std::string script;
    std::string out;
    int value;
  };
  const std::vector<Case> cases = {
      {"read", held + "[ -e " + hold + " ] && echo stuck || echo released", "released\n", 0},
      {"wait", "exec >&-; " + held + "[ -e " + hold + " ] && exit 9; exit 7", "", 7},
  };
  for (const Case& c : cases) {
    std::ofstream(hold).put('x');
    boost::asio::io_context io;
    auto child = shell(c.script);
    ASSERT_TRUE(child) << child.error().message;
    boost::asio::co_spawn(io, later(50ms, [&hold] { std::filesystem::remove(hold); }), boost::asio::detached);
    const std::optional<AsyncRun> run = runOn(io, readAndWait(*child, Child::Clock::now() + 20s));
    ASSERT_TRUE(run) << c.name;
    EXPECT_EQ(run->out, c.out) << c.name;
    EXPECT_EQ(run->status.how, ExitStatus::How::exited) << c.name;
    EXPECT_EQ(run->status.value, c.value) << c.name;
  }
}

// A child's piped input is written on the loop while its output is read there. Writing
// needs SIGPIPE ignored, as the proxy has it.
class ProcessInput : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before_), 0);
  }
  void TearDown() override { ::sigaction(SIGPIPE, &before_, nullptr); }

 private:
  struct sigaction before_ {};
};

struct InputRun {
  Child::InputEnd end = Child::InputEnd::failed;
  AsyncRun run;
};

Task<InputRun> writeReadAndWait(Child& child, std::string_view input, Child::Clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [end, run] = co_await (child.writeInputAsync(input) && readAndWait(child, deadline));
  co_return InputRun{end, std::move(run)};
}

TEST_F(ProcessInput, WrittenBesideTheOutputUntilTheChildStopsReading) {
  using End = Child::InputEnd;
  using How = ExitStatus::How;
  struct Case {
    std::string name;
    std::string script;
    std::string out;        // "<input>": "pipe:" and a line feed, then the input; "<pid>": a straggler's pid
    std::vector<End> ends;  // any of these
    How how;
    int value;
    // Killed from the loop meanwhile.
    // NOLINTNEXTLINE(readability-redundant-member-init): without it g++ -Wextra warns where it is left out
    std::optional<std::chrono::milliseconds> killAfter = {};
  };
  const std::vector<Case> cases = {
      // Echoed back whole: a blocking write would never get to the reading that lets it on.
      {"read to its end while the output is read",
       "readlink /proc/$$/fd/0 | cut -c1-5; exec cat",
       "<input>",
       {End::written},
       How::exited,
       0},
      {"the child closes its input and goes on",
       "exec 0<&-; sleep 0.2; echo after",
       "after\n",
       {End::refused},
       How::exited,
       0},
      {"the child ends at once without reading", "exit 3", "", {End::refused, End::cut}, How::exited, 3},
      // The kill comes from a timer on the loop, which a blocking write would hold up for ever.
      {"the child never reads and is killed",
       "exec sleep 30",
       "",
       {End::cut},
       How::signalled,
       SIGKILL,
       300ms},
      // Outside the group, a kill does not reach it: the write ends with the child. The child
      // waits until the straggler has a session of its own, which its end's group kill would
      // otherwise still reach.
      {"a straggler outside the group holds the input",
       "exec 3<&0; setsid sleep 30 <&3 3<&- >/dev/null 2>&1 & p=$!; "
       "while [ \"$(cut -d' ' -f6 /proc/$p/stat)\" != $p ]; do sleep 0.01; done; echo $p",
       "<pid>",
       {End::cut},
       How::exited,
       0},
  };
  std::string input(std::size_t{5} << 20, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) {
    input[i] = static_cast<char>(i * 31 % 251);
  }
  for (const Case& c : cases) {
    boost::asio::io_context io;
    ChildOptions options;
    options.input = ChildInput::pipe;
    auto child = shell(c.script, options);
    ASSERT_TRUE(child) << child.error().message;
    // Started while the input is open: it must not hold the input's writing end.
    auto bystander = shell("exec sleep 30");
    ASSERT_TRUE(bystander) << bystander.error().message;
    if (c.killAfter) {
      boost::asio::co_spawn(io, later(*c.killAfter, [&child] { child->kill(); }), boost::asio::detached);
    }
    const std::optional<InputRun> got = runOn(io, writeReadAndWait(*child, input, Child::Clock::now() + 20s));
    ASSERT_TRUE(got) << c.name;
    if (c.out == "<pid>") {
      ASSERT_FALSE(got->run.out.empty()) << c.name;
      const auto straggler = static_cast<pid_t>(std::stol(got->run.out));
      EXPECT_FALSE(processEnded(straggler)) << c.name << ": it held nothing up";
      ::kill(straggler, SIGKILL);
    } else if (c.out == "<input>") {
      EXPECT_TRUE(got->run.out == "pipe:\n" + input) << c.name << ": " << got->run.out.size() << " bytes";
    } else {
      EXPECT_EQ(got->run.out, c.out) << c.name;
    }
    EXPECT_NE(std::ranges::find(c.ends, got->end), c.ends.end())
        << c.name << ": " << static_cast<int>(got->end);
    EXPECT_EQ(got->run.status.how, c.how) << c.name;
    EXPECT_EQ(got->run.status.value, c.value) << c.name;
  }
}

// A child read on a loop and then dropped unreaped is still killed and reaped, its loop alive.
TEST(ProcessAsync, DroppedAfterAnAsyncReadEndsIt) {
  boost::asio::io_context io;
  pid_t pid = -1;
  {
    auto child = shell("echo first; exec sleep 30");
    ASSERT_TRUE(child) << child.error().message;
    pid = child->pid();
    std::array<char, 64> chunk{};
    const auto first = runOn(io, child->readAsync(chunk, Child::Clock::now() + 20s));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->event, Child::Event::data);
  }
  EXPECT_TRUE(processEnded(pid));
}

}  // namespace
}  // namespace vesk::test
