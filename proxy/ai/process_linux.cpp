#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "proxy/ai/process.h"
#include "proxy/main/transport/loops.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VESK_THREAD_SANITIZER 1
#endif
#endif

#if defined(VESK_THREAD_SANITIZER)
// ThreadSanitizer takes every clone() for a fork and rebuilds its own state in the child,
// which here is the parent's memory. The C library's own entry is the same function without
// that, and the child below runs no instrumented code: to the sanitizer the starting thread
// merely waits in a system call until the child has called exec.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the C library's own name for it
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);
#define VESK_CHILD_CODE [[clang::disable_sanitizer_instrumentation]]
#else
#define VESK_CHILD_CODE [[gnu::no_sanitize_address]]
#endif

namespace vesk {

namespace {

// Once the child has ended and its group is killed, the pipes close at once unless something
// outside the group holds them; such a straggler is waited for this long, no longer.
constexpr auto drainGrace = std::chrono::seconds(1);
// Without a process descriptor to poll, the end of the child is checked this often.
constexpr auto exitCheck = std::chrono::milliseconds(20);

constexpr auto nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

std::string reason(int error) {
  return std::system_category().message(error);
}

bool fired(const pollfd& entry, short events) {
  return (entry.revents & (events | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// The descriptors of one poll round; a closed one (-1) is left out and never fires.
struct PollSet {
  static constexpr std::size_t none = 4;
  std::array<pollfd, none> fds{};
  nfds_t count = 0;

  std::size_t add(int fd, short events) {
    if (fd < 0) {
      return none;
    }
    fds[count] = {.fd = fd, .events = events, .revents = 0};
    return count++;
  }
  [[nodiscard]] bool has(std::size_t at) const { return at < count; }
  [[nodiscard]] bool firedAt(std::size_t at, short events) const { return has(at) && fired(fds[at], events); }
  int wait(int timeoutMs) { return ::poll(fds.data(), count, timeoutMs); }
};

// Every child not yet reaped, by its process group, so that a stop of the proxy can kill
// them all at once. Never destroyed: detached threads may still use it at exit.
struct LiveChildren {
  std::mutex lock;
  std::vector<pid_t> groups;
  bool closed = false;  // the proxy is stopping: a child started now is killed at once
};

LiveChildren& live() {
  static auto* children = new LiveChildren;
  return *children;
}

void enlist(pid_t pid) {
  LiveChildren& children = live();
  const std::lock_guard guard(children.lock);
  children.groups.push_back(pid);
  if (children.closed) {
    ::kill(-pid, SIGKILL);
  }
}

// Before the reap: until then the child's pid keeps its group id from naming anyone else.
void delist(pid_t pid) {
  LiveChildren& children = live();
  const std::lock_guard guard(children.lock);
  std::erase(children.groups, pid);
}

// The kernel's signal set, for the raw mask calls: the C library's calls leave its own
// internal signals unblocked, and none may run in the child before exec.
using KernelSigset = std::uint64_t;

VESK_CHILD_CODE void setMask(KernelSigset mask, KernelSigset* old) {
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, old, sizeof(KernelSigset));
}

constexpr long maskSize = sizeof(KernelSigset);

// The kernel's record of a signal's action. Only the handler is read or set; the rest stays
// zero, which every layout of the record takes as "no flags, empty mask".
struct KernelAction {
  void (*handler)(int) = nullptr;
  unsigned long flags = 0;
  void (*restorer)() = nullptr;
  KernelSigset mask = 0;
};

// The child's calls, straight to the kernel: the C library's wrappers are what sanitizers
// intercept, and their bookkeeping lives in the parent's memory, which the child shares.
VESK_CHILD_CODE long kernelCall(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  return ::syscall(number, a, b, c, d);
}
VESK_CHILD_CODE long address(const void* pointer) {
  return reinterpret_cast<long>(pointer);
}

// What the child needs between its creation and exec, made ready by the parent. The child
// shares the parent's memory and only reads this, but for `failure`.
struct Launch {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int input = -1;  // each of the three above 2, so that moving them never collides
  int output = -1;
  int error = -1;
  pid_t parent = -1;
  // The errno of the step that failed in the child; read only once the child has called exec
  // or ended, which the parent's thread waits for.
  int failure = 0;
};

VESK_CHILD_CODE [[noreturn]] void exitChild() {
  while (true) {
    kernelCall(SYS_exit_group, 127);
  }
}

VESK_CHILD_CODE [[noreturn]] void failInChild(Launch& launch) {
  launch.failure = errno != 0 ? errno : ECHILD;
  exitChild();
}

// The child's side, from its creation to exec. It runs on a stack of its own in the parent's
// memory while the parent's thread waits, so it makes system calls only: nothing that takes a
// lock, allocates, or touches state another thread could hold.
VESK_CHILD_CODE int launchChild(void* argument) {
  auto& launch = *static_cast<Launch*>(argument);
  // Handlers are the parent's code: each caught signal goes back to its default before the
  // mask is emptied, so none can run here. SIGPIPE as well: the proxy ignores it, the tool
  // must not inherit that.
  for (int signal = 1; signal < NSIG; ++signal) {
    KernelAction current;
    if (kernelCall(SYS_rt_sigaction, signal, 0, address(&current), maskSize) != 0) {
      continue;
    }
    if (signal == SIGPIPE || (current.handler != SIG_DFL && current.handler != SIG_IGN)) {
      const KernelAction reset{.handler = SIG_DFL};
      kernelCall(SYS_rt_sigaction, signal, address(&reset), 0, maskSize);
    }
  }
  if (kernelCall(SYS_setpgid, 0, 0) != 0) {
    failInChild(launch);
  }
  // The kernel kills the child when the thread that started it ends, the whole proxy with
  // it, even by SIGKILL. A proxy that died before this line would never send it: checked.
  if (kernelCall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) != 0) {
    failInChild(launch);
  }
  if (kernelCall(SYS_getppid) != launch.parent) {
    exitChild();
  }
  // Each of the three lies above 2, so dup3 never meets its own number.
  if (kernelCall(SYS_dup3, launch.input, STDIN_FILENO, 0) < 0 ||
      kernelCall(SYS_dup3, launch.output, STDOUT_FILENO, 0) < 0 ||
      kernelCall(SYS_dup3, launch.error, STDERR_FILENO, 0) < 0) {
    failInChild(launch);
  }
  // Descriptors opened without O_CLOEXEC elsewhere stay with the proxy.
  if (kernelCall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0) != 0) {
    // A kernel without close_range: one by one, up to the limit.
    rlimit files{};
    const rlim_t highest =
        kernelCall(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, address(&files)) == 0 ? files.rlim_cur : 65536;
    for (rlim_t fd = STDERR_FILENO + 1; fd < highest && fd <= INT_MAX; ++fd) {
      kernelCall(SYS_close, static_cast<long>(fd));
    }
  }
  setMask(0, nullptr);
  kernelCall(SYS_execve, address(launch.path), address(static_cast<const void*>(launch.argv)),
             address(static_cast<const void*>(launch.envp)));
  failInChild(launch);
}

// Moves a descriptor above 2 (when the proxy was started with a standard stream closed,
// a pipe may land there); -1 on failure, with `fd` closed either way when it was moved.
int aboveStandard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) {
    return fd;
  }
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error = errno;
  ::close(fd);
  errno = error;
  return moved;
}

// The stack the child runs on until exec; the parent waits meanwhile, so one per start.
constexpr std::size_t launchStackSize = std::size_t{256} * 1024;

// Starts the child; its pid, or the errno of what failed (in the parent or in the child).
std::expected<pid_t, int> launch(Launch& plan) {
  void* stack = ::mmap(nullptr, launchStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (stack == MAP_FAILED) {
    return std::unexpected(errno);
  }
  plan.parent = ::getpid();
  KernelSigset old = 0;
  setMask(~KernelSigset{0}, &old);
  // Like vfork: the child shares the memory and this thread waits until it has called exec
  // or ended, so nothing of a threaded process is copied and nothing runs meanwhile.
#if defined(VESK_THREAD_SANITIZER)
  const pid_t pid = ::__clone(launchChild, static_cast<char*>(stack) + launchStackSize,
                              CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
#else
  const pid_t pid = ::clone(launchChild, static_cast<char*>(stack) + launchStackSize,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
#endif
  const int cloneError = errno;
  setMask(old, nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // Whatever the child's calls marked on its stack must not stay marked for the next user
  // of these pages.
  ASAN_UNPOISON_MEMORY_REGION(stack, launchStackSize);
#endif
  ::munmap(stack, launchStackSize);
  if (pid < 0) {
    return std::unexpected(cloneError);
  }
  if (const int failure = plan.failure; failure != 0) {
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(failure);
  }
  return pid;
}

// The kernel's bound on one string of the argument list or the environment, its NUL
// included (MAX_ARG_STRLEN: 32 pages).
std::size_t longestString() {
  const long page = ::sysconf(_SC_PAGESIZE);
  return std::size_t{32} * static_cast<std::size_t>(page > 0 ? page : 4096);
}

// The kernel's bound on the argument list and the environment together, pointers included:
// a quarter of the stack limit, which is what sysconf reports, yet never more than three
// quarters of the kernel's default stack limit of 8 MiB (an unlimited stack reports far more).
std::size_t wholeListLimit() {
  constexpr std::size_t floor = std::size_t{128} * 1024;  // what the kernel always allows
  constexpr std::size_t ceiling = std::size_t{6} * 1024 * 1024;
  const long reported = ::sysconf(_SC_ARG_MAX);
  return reported <= 0 ? floor : std::min(static_cast<std::size_t>(reported), ceiling);
}

// Room left in the whole list for what comes on the way to the program: an interpreter line
// ("#!") adds the interpreter, its argument and the script's path again, and a wrapper
// script a few options or variables of its own.
constexpr std::size_t commandLineMargin = std::size_t{32} * 1024;

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& text : texts) {
    out.push_back(text.data());
  }
  out.push_back(nullptr);
  return out;
}

}  // namespace

void stopEveryChild() {
  LiveChildren& children = live();
  const std::lock_guard guard(children.lock);
  children.closed = true;
  for (const pid_t group : children.groups) {
    ::kill(-group, SIGKILL);
  }
}

bool commandLineFits(std::string_view path, std::span<const std::string_view> args,
                     const std::optional<std::vector<std::string>>& environment) {
  const std::size_t longest = longestString();
  std::size_t total = sizeof(void*);  // the kernel starts the strings one pointer below the stack's top
  bool each = true;
  const auto take = [&](std::size_t length) {
    each = each && length < longest;
    total += length + 1 + sizeof(void*);
  };
  take(path.size());  // the path goes in twice: as the program's name and as argv[0]
  take(path.size());
  for (const std::string_view arg : args) {
    take(arg.size());
  }
  if (environment) {
    for (const std::string& entry : *environment) {
      take(entry.size());
    }
  } else {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      take(std::string_view(*entry).size());
    }
  }
  return each && total + commandLineMargin <= wholeListLimit();
}

std::string ExitStatus::text() const {
  switch (how) {
    case How::exited: return "exit status " + std::to_string(value);
    case How::signalled: return "terminated by signal " + std::to_string(value);
    case How::lost: break;
  }
  return "wait failed: " + reason(value);
}

std::expected<Child, StartError> Child::start(const std::string& path, std::span<const std::string> args,
                                              const ChildOptions& options) {
  if (!path.starts_with('/')) {
    return std::unexpected(StartError{.message = "could not start \"" + path + "\": not an absolute path"});
  }
  const auto failure = [&path](int error, bool outputPipe = false) {
    return std::unexpected(
        StartError{.message = "could not start " + path + ": " + reason(error), .outputPipe = outputPipe});
  };
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  int inPipe[2] = {-1, -1};
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    return failure(errno, true);
  }
  // Close-on-exec on both ends: the child gets the reading end as its descriptor 0 alone,
  // and no other child, started meanwhile from another loop, gets either end.
  if (::pipe2(errPipe, O_CLOEXEC) != 0 ||
      (options.input == ChildInput::pipe && ::pipe2(inPipe, O_CLOEXEC) != 0)) {
    const int error = errno;
    for (const int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
    return failure(error);
  }

  std::vector<std::string> argTexts{path};
  argTexts.insert(argTexts.end(), args.begin(), args.end());
  std::vector<char*> argv = pointers(argTexts);
  std::vector<std::string> envTexts = options.environment.value_or(std::vector<std::string>{});
  std::vector<char*> envp = pointers(envTexts);

  Launch plan;
  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = options.environment ? envp.data() : environ;
  int setupError = 0;
  const auto prepared = [&setupError](int fd) {
    const int moved = aboveStandard(fd);
    if (moved < 0 && setupError == 0) {
      setupError = errno;
    }
    return moved;
  };
  plan.input =
      prepared(options.input == ChildInput::pipe ? inPipe[0] : ::open("/dev/null", O_RDONLY | O_CLOEXEC));
  plan.output = prepared(outPipe[1]);
  plan.error = prepared(errPipe[1]);
  const std::expected<pid_t, int> started =
      setupError == 0 ? launch(plan) : std::expected<pid_t, int>(std::unexpect, setupError);
  for (const int fd : {plan.input, plan.output, plan.error}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  if (!started) {
    for (const int fd : {outPipe[0], errPipe[0], inPipe[1]}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
    return failure(started.error());
  }
  const pid_t pid = *started;
  enlist(pid);

  Child child;
  child.pid_ = pid;
  child.out_ = outPipe[0];
  child.err_ = errPipe[0];
  child.in_ = inPipe[1];
  child.errorLimit_ = options.errorLimit;
  // Our ends only: the child's ends stay blocking.
  ::fcntl(child.out_, F_SETFL, O_NONBLOCK);
  ::fcntl(child.err_, F_SETFL, O_NONBLOCK);
  if (child.in_ >= 0) {
    ::fcntl(child.in_, F_SETFL, O_NONBLOCK);
  }
  // Through syscall: not every C library declares pidfd_open usably. Close-on-exec by nature.
  child.pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return child;
}

// What the asynchronous calls sleep on: an epoll set over the child's open pipes and its
// process descriptor, readable as soon as any of them is, so that one wait on the loop
// covers them all; and a timer for the next deadline. The pipes stay owned by the child.
struct Child::Doorbell {
  Doorbell(const boost::asio::any_io_executor& executor, std::initializer_list<int> fds)
      : ring(executor), timer(executor) {
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) {
      return;  // without a set, the caller looks again at short intervals
    }
    for (const int fd : fds) {
      epoll_event interest{};
      interest.events = EPOLLIN;
      interest.data.fd = fd;
      if (fd >= 0 && ::epoll_ctl(set, EPOLL_CTL_ADD, fd, &interest) != 0) {
        ::close(set);
        return;
      }
    }
    boost::system::error_code failed;
    ring.assign(set, failed);
    if (failed) {
      ::close(set);
    }
  }

  // Takes `fd` out of the set before it is closed.
  void drop(int fd) {
    if (ring.is_open()) {
      ::epoll_ctl(ring.native_handle(), EPOLL_CTL_DEL, fd, nullptr);
    }
  }

  boost::asio::posix::stream_descriptor ring;
  boost::asio::steady_timer timer;
};

// Our end of the input pipe, written on the loop.
struct Child::InputWriter {
  explicit InputWriter(const boost::asio::any_io_executor& executor) : pipe(executor) {}
  boost::asio::posix::stream_descriptor pipe;
};

Child::Child() = default;

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      pidFd_(std::exchange(other.pidFd_, -1)),
      in_(std::exchange(other.in_, -1)),
      inputCut_(other.inputCut_),
      exited_(other.exited_),
      reaped_(other.reaped_),
      killed_(other.killed_),
      drainUntil_(other.drainUntil_),
      errorLimit_(other.errorLimit_),
      error_(std::move(other.error_)),
      status_(other.status_),
      doorbell_(std::move(other.doorbell_)),
      input_(std::move(other.input_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    pidFd_ = std::exchange(other.pidFd_, -1);
    in_ = std::exchange(other.in_, -1);
    inputCut_ = other.inputCut_;
    exited_ = other.exited_;
    reaped_ = other.reaped_;
    killed_ = other.killed_;
    drainUntil_ = other.drainUntil_;
    errorLimit_ = other.errorLimit_;
    error_ = std::move(other.error_);
    status_ = other.status_;
    doorbell_ = std::move(other.doorbell_);
    input_ = std::move(other.input_);
  }
  return *this;
}

Child::~Child() {
  release();
}

void Child::release() {
  if (pid_ > 0 && !reaped_) {
    kill();
    wait();
  }
  closeInput();
  forget(out_);
  forget(err_);
  forget(pidFd_);
  doorbell_.reset();
  input_.reset();
  pid_ = -1;
}

void Child::forget(int& fd) {
  if (fd < 0) {
    return;
  }
  if (doorbell_) {
    doorbell_->drop(fd);
  }
  ::close(fd);
  fd = -1;
}

// Ends a write that waits on the input: what the child did not take by now, it never will.
void Child::closeInput() {
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
    inputCut_ = true;
  }
  if (input_ && input_->pipe.is_open()) {
    boost::system::error_code ignored;
    input_->pipe.close(ignored);  // a pending write completes with operation_aborted
    inputCut_ = true;
  }
}

void Child::kill() {
  if (pid_ > 0 && !reaped_) {
    // Until it is reaped the child holds its pid, so the group id cannot name anyone else.
    ::kill(-pid_, SIGKILL);
    killed_ = true;
    closeInput();
  }
}

void Child::collectError() {
  char chunk[16384];
  const ssize_t got = ::read(err_, chunk, sizeof chunk);
  if (got > 0) {
    const auto size = static_cast<std::size_t>(got);
    if (error_.size() < errorLimit_) {
      error_.append(chunk, std::min(size, errorLimit_ - error_.size()));
    }
    return;
  }
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
    return;
  }
  forget(err_);
}

void Child::markEnded() {
  exited_ = true;
  closeInput();  // a leftover that still holds the input must not keep a write waiting
  drainUntil_ = Clock::now() + drainGrace;
  forget(pidFd_);  // stays readable from now on: it would only ring again and again
}

void Child::noteExit() {
  if (exited_) {
    return;
  }
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie: its pid, and with it the group id, stay reserved.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) {
      markEnded();  // reaped behind our back; the final wait reports it
    }
    return;
  }
  if (info.si_pid == 0) {
    return;
  }
  ::kill(-pid_, SIGKILL);  // whatever it left running in its group
  markEnded();
}

// The next moment a round must look again even when nothing fires: the deadline, the end of
// the grace for stragglers, or the next check for the end when there is no process descriptor.
Child::Clock::time_point Child::wakeTime(Clock::time_point deadline) const {
  Clock::time_point until = exited_ ? std::min(deadline, drainUntil_) : deadline;
  if (pidFd_ < 0 && !exited_) {
    until = std::min(until, Clock::now() + exitCheck);
  }
  return until;
}

int Child::pollTimeout(Clock::time_point deadline) const {
  const Clock::time_point until = wakeTime(deadline);
  if (until == never) {
    return -1;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// One round of reading: waits up to `timeoutMs` for anything to happen, then takes what did.
// Nothing when the caller must go on waiting.
std::optional<Child::ReadResult> Child::readRound(std::span<char> into, Watch watch,
                                                  Clock::time_point deadline, int timeoutMs) {
  if (out_ < 0) {
    return ReadResult{.event = Event::end, .size = 0};
  }
  PollSet set;
  const std::size_t outAt = set.add(out_, POLLIN);
  const std::size_t errAt = set.add(err_, POLLIN);
  const std::size_t pidAt = set.add(pidFd_, POLLIN);
  const std::size_t watchAt = set.add(watch.fd, watch.events);
  if (set.wait(timeoutMs) < 0) {
    if (errno == EINTR) {
      return std::nullopt;
    }
    forget(out_);
    return ReadResult{.event = Event::end, .size = 0};
  }
  if (set.firedAt(errAt, POLLIN)) {
    collectError();
  }
  if (set.has(pidAt) ? set.firedAt(pidAt, POLLIN) : !exited_) {
    noteExit();
  }
  if (set.firedAt(watchAt, watch.events)) {
    return ReadResult{.event = Event::watched, .size = 0};
  }
  if (set.firedAt(outAt, POLLIN)) {
    const ssize_t got = ::read(out_, into.data(), into.size());
    if (got > 0) {
      return ReadResult{.event = Event::data, .size = static_cast<std::size_t>(got)};
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
      return std::nullopt;
    }
    forget(out_);
    return ReadResult{.event = Event::end, .size = 0};
  }
  const auto now = Clock::now();
  if (exited_ && now >= drainUntil_) {
    forget(out_);
    return ReadResult{.event = Event::end, .size = 0};
  }
  if (now >= deadline) {
    return ReadResult{.event = Event::timedOut, .size = 0};
  }
  return std::nullopt;
}

// One round of waiting for the end: collects standard error and notes the exit; kills once
// the watch fired or the deadline passed (and then stops watching either).
void Child::exitRound(Watch& watch, Clock::time_point& deadline, int timeoutMs) {
  PollSet set;
  const std::size_t errAt = set.add(err_, POLLIN);
  const std::size_t pidAt = set.add(pidFd_, POLLIN);
  const std::size_t watchAt = set.add(watch.fd, watch.events);
  if (set.wait(timeoutMs) < 0) {
    if (errno != EINTR) {
      kill();  // cannot watch it any more: end it, the blocking reap then returns
      markEnded();
    }
    return;
  }
  if (set.firedAt(errAt, POLLIN)) {
    collectError();
  }
  if (set.has(pidAt) ? set.firedAt(pidAt, POLLIN) : true) {
    noteExit();
  }
  if (!exited_ && (set.firedAt(watchAt, watch.events) || Clock::now() >= deadline)) {
    kill();
    watch = {};
    deadline = never;
  }
}

// One round of collecting standard error after the end, up to `timeoutMs`; false once there
// is nothing more to wait for: it ended, or the grace for stragglers is over.
bool Child::drainRound(int timeoutMs) {
  if (err_ < 0) {
    return false;
  }
  pollfd entry{.fd = err_, .events = POLLIN, .revents = 0};
  const int ready = ::poll(&entry, 1, timeoutMs);
  if (ready < 0 && errno == EINTR) {
    return true;
  }
  if (ready == 0 && Clock::now() < drainUntil_) {
    return true;
  }
  if (ready <= 0) {
    forget(err_);  // nothing more within the grace, or polling failed
    return false;
  }
  collectError();
  return err_ >= 0;
}

ExitStatus Child::reap() {
  forget(err_);
  delist(pid_);
  int raw = 0;
  pid_t done = -1;
  do {
    done = ::waitpid(pid_, &raw, 0);
  } while (done < 0 && errno == EINTR);
  const int error = errno;
  reaped_ = true;
  closeInput();
  forget(pidFd_);
  doorbell_.reset();
  if (done != pid_) {
    status_ = {.how = ExitStatus::How::lost, .value = error};
  } else if (WIFEXITED(raw)) {
    status_ = {.how = ExitStatus::How::exited, .value = WEXITSTATUS(raw)};
  } else {
    status_ = {.how = ExitStatus::How::signalled, .value = WTERMSIG(raw)};
  }
  return status_;
}

// Sleeps on the loop until the pipes or the process descriptor have something, or `until`.
Task<void> Child::sleepUntil(Clock::time_point until) {
  if (!doorbell_) {
    const auto executor = co_await boost::asio::this_coro::executor;
    doorbell_ = std::make_unique<Doorbell>(executor, std::initializer_list<int>{out_, err_, pidFd_});
  }
  Doorbell& bell = *doorbell_;
  if (!bell.ring.is_open()) {
    bell.timer.expires_at(std::min(until, Clock::now() + exitCheck));
    co_await bell.timer.async_wait(nothrow);
    co_return;
  }
  boost::system::error_code failed;
  if (until == never) {
    std::tie(failed) =
        co_await bell.ring.async_wait(boost::asio::posix::stream_descriptor::wait_read, nothrow);
  } else {
    bell.timer.expires_at(until);
    const auto [order, ringFailed, timerFailed] =
        co_await boost::asio::experimental::make_parallel_group(
            bell.ring.async_wait(boost::asio::posix::stream_descriptor::wait_read, boost::asio::deferred),
            bell.timer.async_wait(boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_one(), nothrow);
    failed = order[0] == 0 ? ringFailed : boost::system::error_code{};
  }
  if (failed) {
    bell.ring.close();  // a set that cannot be waited on would ring at once for ever
  }
}

Task<Child::InputEnd> Child::writeInputAsync(std::string_view bytes) {
  if (in_ < 0) {
    co_return inputCut_ ? InputEnd::cut : InputEnd::failed;
  }
  input_ = std::make_unique<InputWriter>(co_await boost::asio::this_coro::executor);
  boost::system::error_code failed;
  input_->pipe.assign(in_, failed);
  if (failed) {
    closeInput();
    co_return InputEnd::failed;
  }
  in_ = -1;  // the writer owns it now
  // The whole of it in pieces, each as the pipe takes it; the loop runs on meanwhile.
  const auto [error, written] = co_await boost::asio::async_write(
      input_->pipe, boost::asio::buffer(bytes.data(), bytes.size()), nothrow);
  if (error && inputCut_) {
    co_return InputEnd::cut;
  }
  boost::system::error_code ignored;
  input_->pipe.close(ignored);
  if (!error) {
    co_return InputEnd::written;
  }
  co_return error == boost::asio::error::broken_pipe ? InputEnd::refused : InputEnd::failed;
}

Child::ReadResult Child::read(std::span<char> into, Watch watch, Clock::time_point deadline) {
  while (true) {
    if (const std::optional<ReadResult> got = readRound(into, watch, deadline, pollTimeout(deadline))) {
      return *got;
    }
  }
}

Task<Child::ReadResult> Child::readAsync(std::span<char> into, Clock::time_point deadline) {
  // While the output flows, each piece costs one read: the output is tried first, and the
  // whole round over all three descriptors runs only once that finds nothing. A call that
  // follows a piece and finds nothing sleeps at once: the doorbell rings straight away for
  // standard error, the exit or an end that is already there, and the round after the ring
  // takes them.
  bool afterRing = !doorbell_ || !doorbell_->ring.is_open();
  while (true) {
    if (out_ >= 0 && !into.empty()) {
      const ssize_t got = ::read(out_, into.data(), into.size());
      if (got > 0) {
        co_return ReadResult{.event = Event::data, .size = static_cast<std::size_t>(got)};
      }
      afterRing = afterRing || got == 0 || (errno != EAGAIN && errno != EINTR);
    }
    if (afterRing || out_ < 0) {
      if (const std::optional<ReadResult> got = readRound(into, {}, deadline, 0)) {
        co_return *got;
      }
    }
    co_await sleepUntil(wakeTime(deadline));
    afterRing = true;
  }
}

ExitStatus Child::wait(Watch watch, Clock::time_point deadline) {
  if (pid_ <= 0 || reaped_) {
    return status_;
  }
  forget(out_);
  while (!exited_) {
    exitRound(watch, deadline, pollTimeout(deadline));
  }
  while (drainRound(pollTimeout(never))) {
  }
  return reap();
}

Task<ExitStatus> Child::waitAsync(Clock::time_point deadline) {
  if (pid_ <= 0 || reaped_) {
    co_return status_;
  }
  forget(out_);
  Watch none;
  while (true) {
    exitRound(none, deadline, 0);
    if (exited_) {
      break;
    }
    co_await sleepUntil(wakeTime(deadline));
  }
  while (drainRound(0)) {
    co_await sleepUntil(wakeTime(never));
  }
  co_return reap();
}

}  // namespace vesk
