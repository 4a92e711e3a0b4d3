// Child processes: start a program by absolute path with standard output on a pipe, standard
// error collected in memory and standard input on the null device or on a pipe that the caller
// fills from an event loop; read the output bit by bit while watching another descriptor (such
// as a page's socket), or on an event loop without blocking it; kill at once; always reap.
//
// The child runs in a process group of its own, with SIGPIPE at its default action and no
// signal blocked, whatever the proxy itself does with them. Every kill goes to the whole
// group, and when the child ends, whatever it left running in its group is killed too, so
// nothing it started outlives it. A `Child` is used from one thread at a time.
//
// Nor does a child outlive the proxy: the kernel kills it when the thread that started it
// ends, and so when the proxy ends, SIGKILL included. A child must therefore be started from
// a thread that lives at least as long as it does. That signal reaches the child alone: its
// group is killed by `stopEveryChild` when the proxy stops in order, and is the child's own
// business when the proxy is killed outright.
//
// A streaming caller reads with the page's socket as the watch; when it fires and the page
// is gone, it calls `kill`, goes on reading without the watch until `end`, then `wait`s.
// On a loop the caller uses `readAsync` and `waitAsync` instead and watches the page itself:
// its `kill` ends the output, and with it the pending read. This module is the only place
// that knows the system's process calls, and the system's limits on a command line.
//
// On Windows the group is a Job object of the child's own, which the proxy alone holds: a kill
// ends the job, the child's end ends what it left in it, and the proxy's end (however it comes)
// closes it and so ends them all, from whatever thread the child was started. A child killed by
// this layer reads as signalled with 9 (its exit code is 137). Arguments reach it as the C
// runtime splits its command line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/main/transport/loops.h"

namespace vesk {

// A descriptor to watch beside the child's output, with the poll events that count
// (for a page's socket: POLLRDHUP). POLLHUP and POLLERR always count. fd < 0: none. On Windows
// `fd` is a socket, looked at with WSAPoll (only the events it takes) every 20 ms while waiting.
struct Watch {
  int fd = -1;
  short events = 0;
};

// How a child ended.
struct ExitStatus {
  enum class How : std::uint8_t { exited, signalled, lost };
  How how = How::lost;
  int value = 0;  // exit code, signal number, or errno of the failed wait

  [[nodiscard]] bool success() const { return how == How::exited && value == 0; }
  // "exit status 3", "terminated by signal 9", "wait failed: <reason>".
  [[nodiscard]] std::string text() const;
};

// Why a child could not be started.
struct StartError {
  std::string message;
  // The pipe for standard output could not be made: nothing was tried yet.
  bool outputPipe = false;
};

// Where a child's standard input comes from.
enum class ChildInput : std::uint8_t {
  nullDevice,  // the null device: the child reads its end at once
  pipe,        // a pipe that the caller fills with `writeInputAsync`
};

struct ChildOptions {
  // Standard error beyond this many bytes is read and dropped.
  std::size_t errorLimit = std::size_t{1} << 20;
  // "NAME=value" entries; none: the proxy's own environment.
  std::optional<std::vector<std::string>> environment;
  ChildInput input = ChildInput::nullDevice;
};

// Whether the system takes `path` with the arguments `path, args...` and the environment
// (none: the proxy's own) without "Argument list too long": each string within the kernel's
// bound on one (its NUL included), and all of them, with a pointer each, within the bound
// on the whole list, which follows the stack limit, less a margin for what an interpreter
// line or a wrapper adds on the way. A text cut at a NUL byte is not looked for. On Windows:
// the command line that `start` builds, at most 32767 characters with its NUL; an argument
// that is not UTF-8 or holds a NUL byte never fits (it could not arrive exactly).
bool commandLineFits(std::string_view path, std::span<const std::string_view> args,
                     const std::optional<std::vector<std::string>>& environment = std::nullopt);

// Kills the group of every child not yet reaped, and of every child started from now on as
// soon as it starts: the proxy is stopping, and nothing it started may run on.
void stopEveryChild();

class Child {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point never = Clock::time_point::max();

  // Starts the program at the absolute `path` with the arguments `path, args...`, in the
  // proxy's working directory. Fails with a text naming the path and the reason.
  static std::expected<Child, StartError> start(const std::string& path, std::span<const std::string> args,
                                                const ChildOptions& options = {});

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child still running is killed and reaped (blocking: on a loop, `waitAsync` first).
  ~Child();

  // How writing the child's standard input ended. None of them is a failure of the child's:
  // a child may stop reading whenever it likes.
  enum class InputEnd : std::uint8_t {
    written,  // every byte went in and the input was closed, so the child reads its end
    refused,  // the child closed its input, or ended, before it had read every byte
    cut,      // the child was killed, or its end was seen, first: the input was closed
    failed,   // there is no input pipe, or it failed otherwise
  };

  enum class Event : std::uint8_t {
    data,      // `size` bytes of standard output were read
    end,       // standard output has ended (closed by the child, or the child is gone)
    watched,   // the watched descriptor fired; nothing was read
    timedOut,  // `deadline` passed; nothing was read
  };
  struct ReadResult {
    Event event = Event::end;
    std::size_t size = 0;
  };

  // Waits for standard output and reads at most `into.size()` (> 0) bytes of it, collecting
  // standard error meanwhile. The watched descriptor is reported before output, so a page
  // that went away is noticed even while the child floods its output.
  ReadResult read(std::span<char> into, Watch watch = {}, Clock::time_point deadline = never);
  // As `read` without a watch, on the calling coroutine's loop, which it never blocks. The
  // asynchronous calls of one child run on one loop, one at a time (but for the input's
  // writer, which runs beside them); the loop outlives it.
  Task<ReadResult> readAsync(std::span<char> into, Clock::time_point deadline = never);

  // Writes `bytes` to the child's piped standard input on the calling coroutine's loop, which
  // it never blocks however slowly the child reads, then closes the input. It may run beside
  // `readAsync` and `waitAsync` of the same child (one coroutine each); the child and `bytes`
  // outlive it. A kill, the child's end and its reap close the input, so the write never
  // waits for ever. Once only. A child that stops reading makes the write fail with EPIPE,
  // which needs SIGPIPE ignored in the writing process, as the proxy does from its start.
  Task<InputEnd> writeInputAsync(std::string_view bytes);

  // Kills the child's group with SIGKILL; its output then ends, and its input is closed.
  // Harmless when it has ended.
  void kill();

  // Closes standard output (output not read by then is dropped; a child still writing gets
  // a broken pipe), waits for the child to end while collecting the rest of standard error,
  // and reaps it. Kills first when `watch` fires or `deadline` passes. Once only.
  ExitStatus wait(Watch watch = {}, Clock::time_point deadline = never);
  // As `wait` without a watch, on the calling coroutine's loop, which it never blocks.
  Task<ExitStatus> waitAsync(Clock::time_point deadline = never);

  // Standard error collected so far; all of it (up to the limit) once `wait` has returned.
  [[nodiscard]] const std::string& errorOutput() const { return error_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // True when `kill` was called before the child was reaped.
  [[nodiscard]] bool killed() const { return killed_; }

 private:
  struct Doorbell;     // what the asynchronous calls sleep on; made by the first of them (on
                       // Windows made at the start, holding every handle of the child)
  struct InputWriter;  // the input pipe on the loop; made by `writeInputAsync`

  Child();
  void release();
  void forget(int& fd);
  void closeInput();
  void collectError();
  void noteExit();
  void markEnded();
  std::optional<ReadResult> readRound(std::span<char> into, Watch watch, Clock::time_point deadline,
                                      int timeoutMs);
  void exitRound(Watch& watch, Clock::time_point& deadline, int timeoutMs);
  bool drainRound(int timeoutMs);
  ExitStatus reap();
  [[nodiscard]] Clock::time_point wakeTime(Clock::time_point deadline) const;
  [[nodiscard]] int pollTimeout(Clock::time_point deadline) const;
  Task<void> sleepUntil(Clock::time_point until);

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int pidFd_ = -1;         // readable once the child has ended; -1 when the system has none
  int in_ = -1;            // our end of the input pipe until `writeInputAsync` takes it over
  bool inputCut_ = false;  // the input was closed before all of it was written
  bool exited_ = false;
  bool reaped_ = false;
  bool killed_ = false;
  Clock::time_point drainUntil_ = never;  // after the end: how long leftover writers may hold the pipes
  std::size_t errorLimit_ = 0;
  std::string error_;
  ExitStatus status_;
  std::unique_ptr<Doorbell> doorbell_;
  std::unique_ptr<InputWriter> input_;
};

}  // namespace vesk
