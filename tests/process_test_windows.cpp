// Child processes on Windows, against the stand-in program: arguments reach it byte for byte
// through the command line, it inherits nothing but its standard handles, its job ends with it
// or with a kill, and the calls on a loop leave the loop free.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <winsock2.h>

#include "proxy/ai/claude.h"
#include "proxy/ai/process.h"
#include "proxy/main/transport/loops.h"
#include "support/windows_tools.h"

namespace vesk {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using test::hex;
using test::lines;
using test::Scratch;
using test::toolPath;

// Everything on standard output until its end, then the wait.
std::pair<std::string, ExitStatus> runToEnd(Child& child, Child::Clock::duration limit = 20s) {
  const auto deadline = Child::Clock::now() + limit;
  std::string output;
  std::array<char, 4096> chunk{};
  while (true) {
    const Child::ReadResult got = child.read(chunk, {}, deadline);
    if (got.event != Child::Event::data) {
      break;
    }
    output.append(chunk.data(), got.size);
  }
  return {output, child.wait({}, deadline)};
}

std::pair<std::string, ExitStatus> run(const std::vector<std::string>& args,
                                       const ChildOptions& options = {}) {
  auto child = Child::start(toolPath(), args, options);
  if (!child) {
    return {"start failed: " + child.error().message, {}};
  }
  return runToEnd(*child);
}

// What the stand-in's "args" writes for these arguments: each as the runtime split it, then as
// CommandLineToArgvW does.
std::vector<std::string> shownArguments(std::span<const std::string> args) {
  std::vector<std::string> out;
  for (const char* kind : {"a ", "p "}) {
    for (const std::string& arg : args) {
      out.push_back(kind + hex(arg));
    }
  }
  out.emplace_back("end");
  return out;
}

// Whether the process ends within `limit`, seen through a handle opened while it ran.
bool endsWithin(HANDLE process, std::chrono::milliseconds limit) {
  return ::WaitForSingleObject(process, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

// A handle on the grandchild whose "pid N" line is in `line`.
HANDLE grandchild(std::string_view line) {
  if (!line.starts_with("pid ")) {
    return nullptr;
  }
  const auto pid = static_cast<DWORD>(std::stoul(std::string(line.substr(4))));
  return ::OpenProcess(SYNCHRONIZE, FALSE, pid);
}

// One coroutine run to its end on a loop of its own (at most `limit`).
template <typename T>
std::optional<T> onLoop(net::io_context& io, Task<T> task, std::chrono::seconds limit = 20s) {
  std::optional<T> result;
  net::co_spawn(io, std::move(task), [&result](const std::exception_ptr& failure, T value) {
    if (!failure) {
      result = std::move(value);
    }
  });
  io.run_for(limit);
  io.restart();
  return result;
}

TEST(WindowsChild, ArgumentsArriveByteForByteAsOneEach) {
  const Scratch scratch;
  const std::string injected = scratch.file("INJECTED");
  const std::vector<std::string> args = {
      "args",
      "&",
      "|",
      "\"",
      "%PATH%",
      "^",
      "!PATH!",
      "a b",
      "two  blanks",
      "tab\there",
      "new\nline",
      "C:\\dir\\file",
      "trailing\\",
      "trailing two\\\\",
      "",
      "-leading",
      "--",
      "\\\"",
      "a\\\\\"b",
      "\"quoted\"",
      "\\\\server\\share\\",
      "é ü 日本",
      "& echo INJECTED > " + injected,
      "\" & echo INJECTED > " + injected + " & \"",
      "a\"b\"c\" d",
      "",
  };
  const auto [output, status] = run(args);
  EXPECT_EQ(lines(output), shownArguments(std::span(args).subspan(1))) << output;
  EXPECT_TRUE(status.success()) << status.text();
  EXPECT_FALSE(std::filesystem::exists(injected)) << "a shell ran";
}

// The command line is at most 32767 characters with its NUL: `commandLineFits` says so
// exactly for the line that `start` builds, which then starts.
TEST(WindowsChild, CommandLineFitsWhatStartTakes) {
  const std::string path = toolPath();
  const std::size_t limit = 32767;
  // "PATH args ARG" with the path in quotes when it has a blank.
  const std::size_t pathLength = path.find(' ') == std::string::npos ? path.size() : path.size() + 2;
  const std::size_t plainRoom = limit - 1 - pathLength - std::string(" args ").size();
  struct Case {
    std::string name;
    std::string arg;
    bool fits;
  };
  // Each quote costs a backslash, and the blank puts the argument in quotes: 2n + 3 characters.
  const std::size_t quotes = (plainRoom - 3) / 2;
  const std::string quotedAtLimit = " " + std::string(quotes, '"') + std::string((plainRoom - 3) % 2, 'x');
  const std::vector<Case> cases = {
      {"plain at the limit", std::string(plainRoom, 'x'), true},
      {"plain past it", std::string(plainRoom + 1, 'x'), false},
      {"quotes at the limit", quotedAtLimit, true},
      {"quotes past it", quotedAtLimit + "x", false},
      // A backslash before the closing quote is doubled: k + 5 characters.
      {"trailing backslash at the limit", " " + std::string(plainRoom - 5, 'x') + "\\", true},
      {"trailing backslash past it", " " + std::string(plainRoom - 4, 'x') + "\\", false},
  };
  for (const Case& c : cases) {
    const std::vector<std::string_view> views{"args", c.arg};
    EXPECT_EQ(commandLineFits(path, views), c.fits) << c.name;
    const std::vector<std::string> args{"args", c.arg};
    const auto child = Child::start(path, args);
    EXPECT_EQ(child.has_value(), c.fits) << c.name;
  }
  // What cannot reach the child exactly never fits.
  const std::vector<std::string_view> cut{"args", std::string_view("a\0b", 3)};
  EXPECT_FALSE(commandLineFits(path, cut));
  const std::vector<std::string_view> notText{"args", "\xff\xfe"};
  EXPECT_FALSE(commandLineFits(path, notText));
}

TEST(WindowsChild, ExitCodes) {
  for (const int code : {0, 1, 3, 64, 255, 1000}) {
    const auto [output, status] = run({"exit", std::to_string(code)});
    EXPECT_EQ(status.how, ExitStatus::How::exited) << code;
    EXPECT_EQ(status.value, code);
    EXPECT_EQ(status.text(), "exit status " + std::to_string(code));
    EXPECT_EQ(status.success(), code == 0);
  }
}

TEST(WindowsChild, StartFailures) {
  const Scratch scratch;
  struct Case {
    std::string path;
    std::string message;
  };
  const std::string missing = scratch.file("missing.exe");
  const std::string batch = scratch.write("tool.cmd", "@echo INJECTED\r\n");
  const std::vector<Case> cases = {
      {"tool.exe", "could not start \"tool.exe\": not an absolute path"},
      {"\\dir\\tool.exe", "could not start \"\\dir\\tool.exe\": not an absolute path"},
      {"C:tool.exe", "could not start \"C:tool.exe\": not an absolute path"},
      {batch, "could not start " + batch + ": a batch file is never run, its arguments would reach cmd.exe"},
      {missing, "could not start " + missing + ": "},  // and the system's reason
  };
  for (const Case& c : cases) {
    const auto child = Child::start(c.path, std::vector<std::string>{"args"});
    ASSERT_FALSE(child) << c.path;
    EXPECT_TRUE(child.error().message.starts_with(c.message)) << child.error().message;
    if (c.path == missing) {
      EXPECT_GT(child.error().message.size(), c.message.size()) << "no reason given";
    }
    EXPECT_FALSE(child.error().outputPipe);
  }
}

// Standard error beyond the limit is read and dropped, so a child that writes more than a
// pipe holds is never held up by it.
TEST(WindowsChild, BoundedError) {
  struct Case {
    std::size_t written;
    std::size_t limit;
  };
  for (const Case c : {Case{300000, 1000}, Case{300000, 0}, Case{200000, 1 << 20}}) {
    ChildOptions options;
    options.errorLimit = c.limit;
    auto child =
        Child::start(toolPath(), std::vector<std::string>{"err", std::to_string(c.written)}, options);
    ASSERT_TRUE(child) << child.error().message;
    const auto [output, status] = runToEnd(*child);
    EXPECT_EQ(output, "done\n");
    EXPECT_TRUE(status.success()) << status.text();
    EXPECT_EQ(child->errorOutput(), std::string(std::min(c.written, c.limit), 'e'));
  }
}

// Only the three standard handles reach the child: an inheritable pipe of the proxy's does not.
TEST(WindowsChild, InheritsItsStandardHandlesAlone) {
  SECURITY_ATTRIBUTES inherited{
      .nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  ASSERT_NE(::CreatePipe(&readEnd, &writeEnd, &inherited, 0), 0);
  const auto value = reinterpret_cast<std::uintptr_t>(writeEnd);
  const auto [output, status] = run({"leak", std::to_string(value)});
  DWORD available = 1;
  EXPECT_NE(::PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr), 0);
  ::CloseHandle(writeEnd);
  ::CloseHandle(readEnd);
  EXPECT_EQ(output, "failed\n");
  EXPECT_EQ(available, 0U) << "the child wrote into the proxy's pipe";
  // Standard input on the null device: read to its end at once.
  const auto [echoed, catStatus] = run({"cat"});
  EXPECT_EQ(echoed, "");
  EXPECT_TRUE(catStatus.success());
}

TEST(WindowsChild, EnvironmentIsSortedAsTheSystemRequires) {
  ChildOptions options;
  options.environment =
      std::vector<std::string>{"ZED=last", "alpha=1", "Beta=two words", "=C:=C:\\", "Mixed=ü"};
  const auto [output, status] = run({"env"}, options);
  ASSERT_TRUE(status.success()) << output;
  // Wine adds variables of its own after the given ones; only these are looked at.
  std::vector<std::string> given = lines(output);
  std::erase_if(given, [](const std::string& line) {
    return !line.starts_with("e " + hex("=C:")) && !line.starts_with("e " + hex("alpha")) &&
           !line.starts_with("e " + hex("Beta")) && !line.starts_with("e " + hex("Mixed")) &&
           !line.starts_with("e " + hex("ZED"));
  });
  const std::vector<std::string> expected = {"e " + hex("=C:=C:\\"), "e " + hex("alpha=1"),
                                             "e " + hex("Beta=two words"), "e " + hex("Mixed=ü"),
                                             "e " + hex("ZED=last")};
  EXPECT_EQ(given, expected);
}

// A kill ends the whole job: the child and what it started, which reads as on Linux.
TEST(WindowsChild, KillEndsTheJobWithTheGrandchild) {
  auto child = Child::start(toolPath(), std::vector<std::string>{"spawn"});
  ASSERT_TRUE(child) << child.error().message;
  std::array<char, 256> chunk{};
  const Child::ReadResult got = child->read(chunk, {}, Child::Clock::now() + 20s);
  ASSERT_EQ(got.event, Child::Event::data);
  const HANDLE helper = grandchild(lines(std::string_view(chunk.data(), got.size)).at(0));
  ASSERT_NE(helper, nullptr);
  child->kill();
  EXPECT_TRUE(child->killed());
  const ExitStatus status = child->wait({}, Child::Clock::now() + 20s);
  EXPECT_EQ(status.how, ExitStatus::How::signalled);
  EXPECT_EQ(status.value, 9);
  EXPECT_EQ(status.text(), "terminated by signal 9");
  EXPECT_TRUE(endsWithin(helper, 10s)) << "the grandchild outlived the kill";
  ::CloseHandle(helper);
}

// What the child left running ends with it; the child's own exit code stays.
TEST(WindowsChild, LeftoversEndWithTheChild) {
  auto child = Child::start(toolPath(), std::vector<std::string>{"leave"});
  ASSERT_TRUE(child) << child.error().message;
  std::array<char, 256> chunk{};
  const Child::ReadResult got = child->read(chunk, {}, Child::Clock::now() + 20s);
  ASSERT_EQ(got.event, Child::Event::data);
  const HANDLE helper = grandchild(lines(std::string_view(chunk.data(), got.size)).at(0));
  ASSERT_NE(helper, nullptr);
  const auto [rest, status] = runToEnd(*child);
  EXPECT_EQ(status.how, ExitStatus::How::exited);
  EXPECT_EQ(status.value, 0);
  EXPECT_TRUE(endsWithin(helper, 10s)) << "the grandchild outlived the child";
  ::CloseHandle(helper);
}

// The blocking read reports the watched socket when its peer goes, and the deadline; the wait
// kills when either fires.
TEST(WindowsChild, WatchAndDeadline) {
  net::io_context io;
  net::ip::tcp::acceptor acceptor(io, {net::ip::address_v4::loopback(), 0});
  net::ip::tcp::socket page(io);
  page.connect(acceptor.local_endpoint());
  net::ip::tcp::socket peer = acceptor.accept();
  const Watch watch{.fd = static_cast<int>(page.native_handle()), .events = 0};

  auto child = Child::start(toolPath(), std::vector<std::string>{"sleep", "30000"});
  ASSERT_TRUE(child) << child.error().message;
  std::array<char, 64> chunk{};
  auto began = Child::Clock::now();
  EXPECT_EQ(child->read(chunk, watch, began + 300ms).event, Child::Event::timedOut);
  EXPECT_GE(Child::Clock::now() - began, 300ms);
  peer.close();
  began = Child::Clock::now();
  EXPECT_EQ(child->read(chunk, watch, began + 10s).event, Child::Event::watched);
  EXPECT_LT(Child::Clock::now() - began, 5s);
  const ExitStatus status = child->wait(watch, Child::Clock::now() + 20s);
  EXPECT_EQ(status.how, ExitStatus::How::signalled) << status.text();
  EXPECT_TRUE(child->killed());

  auto late = Child::start(toolPath(), std::vector<std::string>{"sleep", "30000"});
  ASSERT_TRUE(late) << late.error().message;
  began = Child::Clock::now();
  EXPECT_EQ(late->wait({}, began + 300ms).how, ExitStatus::How::signalled);
  EXPECT_LT(Child::Clock::now() - began, 10s);
}

Task<std::pair<std::string, ExitStatus>> readAllAsync(Child& child, std::size_t chunkSize) {
  std::string output;
  std::vector<char> chunk(chunkSize);
  while (true) {
    const Child::ReadResult got = co_await child.readAsync(chunk, Child::Clock::now() + 20s);
    if (got.event != Child::Event::data) {
      break;
    }
    output.append(chunk.data(), got.size);
  }
  co_return std::pair{output, co_await child.waitAsync(Child::Clock::now() + 20s)};
}

std::string pattern(std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += static_cast<char>('0' + i % 10);
  }
  return out;
}

// Where two long texts first differ; npos when they are the same.
std::size_t firstDifference(std::string_view a, std::string_view b) {
  const auto [left, right] = std::ranges::mismatch(a, b);
  return left == a.end() && right == b.end() ? std::string::npos : static_cast<std::size_t>(left - a.begin());
}

// On a loop: output whole in pieces of any size, standard error beside it, the exit code; and
// the loop runs other work while the calls wait.
TEST(WindowsChildOnALoop, OutputErrorAndExit) {
  net::io_context io;
  for (const std::size_t chunk : {std::size_t{1000}, std::size_t{70000}}) {
    auto child = Child::start(toolPath(), std::vector<std::string>{"out", "300000"});
    ASSERT_TRUE(child) << child.error().message;
    const auto got = onLoop(io, readAllAsync(*child, chunk));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first.size(), 300000U);
    EXPECT_EQ(firstDifference(got->first, pattern(300000)), std::string::npos) << chunk;
    EXPECT_TRUE(got->second.success()) << got->second.text();
  }
  ChildOptions options;
  options.errorLimit = 5000;
  auto flood = Child::start(toolPath(), std::vector<std::string>{"err", "300000"}, options);
  ASSERT_TRUE(flood);
  const auto got = onLoop(io, readAllAsync(*flood, 100));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "done\n");
  EXPECT_EQ(flood->errorOutput(), std::string(5000, 'e'));
  auto failing = Child::start(toolPath(), std::vector<std::string>{"exit", "7"});
  ASSERT_TRUE(failing);
  const auto failed = onLoop(io, readAllAsync(*failing, 100));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->second.text(), "exit status 7");
}

TEST(WindowsChildOnALoop, PendingCallsLeaveTheLoopFreeAndKillEndsThem) {
  net::io_context io;
  auto child = Child::start(toolPath(), std::vector<std::string>{"spawn"});
  ASSERT_TRUE(child) << child.error().message;
  // The first line comes at once; then the child sleeps and the read waits on the loop, where
  // a timer goes off meanwhile and kills it.
  std::array<char, 256> chunk{};
  const auto first = onLoop(io, child->readAsync(chunk, Child::Clock::now() + 20s));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->event, Child::Event::data);
  const HANDLE helper = grandchild(lines(std::string_view(chunk.data(), first->size)).at(0));
  ASSERT_NE(helper, nullptr);
  int ticks = 0;
  net::steady_timer tick(io, 200ms);
  tick.async_wait([&](const boost::system::error_code&) {
    ++ticks;
    child->kill();
  });
  const auto began = Child::Clock::now();
  const auto rest = onLoop(io, readAllAsync(*child, 256));
  ASSERT_TRUE(rest);
  EXPECT_EQ(ticks, 1);
  EXPECT_LT(Child::Clock::now() - began, 15s);
  EXPECT_EQ(rest->second.text(), "terminated by signal 9");
  EXPECT_TRUE(endsWithin(helper, 10s));
  ::CloseHandle(helper);

  // A deadline on the loop: the read times out, the wait kills at its own.
  auto sleeper = Child::start(toolPath(), std::vector<std::string>{"sleep", "30000"});
  ASSERT_TRUE(sleeper);
  const auto timed = onLoop(io, sleeper->readAsync(chunk, Child::Clock::now() + 300ms));
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed->event, Child::Event::timedOut);
  const auto ended = onLoop(io, sleeper->waitAsync(Child::Clock::now() + 300ms));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->how, ExitStatus::How::signalled);
}

Task<std::pair<Child::InputEnd, std::string>> feedAndRead(Child& child, std::string_view bytes) {
  using namespace net::experimental::awaitable_operators;
  std::optional<Child::InputEnd> end;
  const auto feed = [&]() -> Task<void> { end = co_await child.writeInputAsync(bytes); };
  const auto [output, status] = co_await (feed() && readAllAsync(child, 4096));
  static_cast<void>(status);
  co_return std::pair{end.value_or(Child::InputEnd::failed), output};
}

TEST(WindowsChildOnALoop, InputWrittenBesideTheOutput) {
  net::io_context io;
  ChildOptions options;
  options.input = ChildInput::pipe;
  // More than the pipes hold both ways: the write and the read must go on together.
  const std::string bytes = pattern(1 << 20) + std::string("\0\r\n\x1a end", 8);
  auto child = Child::start(toolPath(), std::vector<std::string>{"cat"}, options);
  ASSERT_TRUE(child) << child.error().message;
  const auto got = onLoop(io, feedAndRead(*child, bytes));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, Child::InputEnd::written);
  EXPECT_EQ(got->second.size(), bytes.size());
  EXPECT_EQ(firstDifference(got->second, bytes), std::string::npos);

  // A child that has ended refuses what comes then (a write is refused when the reading end
  // is gone; Wine does not report a reading end that its process closed, only one it left).
  auto ended = Child::start(toolPath(), std::vector<std::string>{"exit", "0"}, options);
  ASSERT_TRUE(ended);
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(ended->pid()));
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(endsWithin(process, 10s));
  ::CloseHandle(process);
  const auto refused = onLoop(io, ended->writeInputAsync(bytes));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, Child::InputEnd::refused);

  auto sleeping = Child::start(toolPath(), std::vector<std::string>{"sleep", "30000"}, options);
  ASSERT_TRUE(sleeping);
  net::steady_timer kill(io, 300ms);
  kill.async_wait([&](const boost::system::error_code&) { sleeping->kill(); });
  const auto cut = onLoop(io, feedAndRead(*sleeping, bytes));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->first, Child::InputEnd::cut);

  // Without an input pipe there is nothing to write to.
  auto plain = Child::start(toolPath(), std::vector<std::string>{"exit", "0"});
  ASSERT_TRUE(plain);
  const auto none = onLoop(io, plain->writeInputAsync("x"));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Child::InputEnd::failed);
}

// A package manager's shim is never run: node is run directly on its script, which gets the
// tool's arguments byte for byte, and no shell sees them.
TEST(WindowsChild, ToolThroughAShimGetsItsArgumentsExactly) {
  const Scratch scratch;
  const std::string injected = scratch.file("INJECTED");
  const std::string script = scratch.write("npm/node_modules/tool/cli.js", "");
  scratch.write("npm/claude.cmd",
                "@ECHO off\r\nSETLOCAL\r\nSET \"_prog=node\"\r\n\"%_prog%\"  \"%~dp0\\node_modules"
                "\\tool\\cli.js\" %*\r\necho INJECTED > \"" +
                    injected + "\"\r\n");
  std::filesystem::copy_file(test::nodePath(), scratch.file("npm/node.exe"));
  const std::wstring searchPath = std::filesystem::path(scratch.file("npm")).wstring();
  std::wstring old(32768, L'\0');
  old.resize(::GetEnvironmentVariableW(L"PATH", old.data(), static_cast<DWORD>(old.size())));
  ::SetEnvironmentVariableW(L"PATH", searchPath.c_str());
  const std::vector<std::string> args = {"-p", "& echo INJECTED > " + injected, "100%", "a\\\"b\\", "", "^!"};
  auto child = startClaude(args);
  ::SetEnvironmentVariableW(L"PATH", old.c_str());
  ASSERT_TRUE(child) << child.error().message;
  const auto [output, status] = runToEnd(*child);
  std::vector<std::string> expected{script};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(lines(output), shownArguments(expected)) << output;
  EXPECT_TRUE(status.success());
  EXPECT_FALSE(std::filesystem::exists(injected)) << "the shim ran";
}

}  // namespace
}  // namespace vesk
