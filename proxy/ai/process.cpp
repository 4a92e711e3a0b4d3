/*
 * Runs a program through posix_spawn and follows it with poll until it is reaped. `start` makes
 * two pipes, spawns the program at the head of a new process group and keeps the reading ends.
 * `read` then hands out standard output while gathering standard error on the side; `wait` closes
 * the output, waits for the exit, drains standard error and reaps. Both watch for the exit through
 * `noteExit`, which sets `exited_` and `drainUntil_`, and from then on their polls are bounded by
 * the grace. A descriptor field of -1 means closed or absent.
 */
#include "proxy/ai/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>

extern char** environ;

namespace vesk {

namespace {

// Once the child has ended and its group is killed, the pipes close at once unless something
// outside the group holds them; such a straggler is waited for this long, no longer.
constexpr auto drainGrace = std::chrono::seconds(1);
// Without a process descriptor to poll, the end of the child is checked this often.
constexpr int exitCheckMs = 20;

// Resetting to -1 makes a second call harmless and keeps the descriptor out of later poll rounds.
void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

std::string reason(int error) {
  return std::system_category().message(error);
}

// poll reports hang-up and errors unasked. Counting them as fired leads the caller on to a read,
// which is where the end of a pipe shows.
bool fired(const pollfd& entry, short events) {
  return (entry.revents & (events | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// posix_spawn's inputs, released on every path out of `start`.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  // These record which init calls succeeded, because destroying an object that was not initialised
  // is undefined.
  bool actionsMade = false;
  bool attributesMade = false;

  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actionsMade) {
      posix_spawn_file_actions_destroy(&actions);
    }
    if (attributesMade) {
      posix_spawnattr_destroy(&attributes);
    }
  }

  // 0 or the failure's errno.
  int prepare(int outWrite, int errWrite) {
    if (const int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
      return rc;
    }
    actionsMade = true;
    if (const int rc = posix_spawnattr_init(&attributes); rc != 0) {
      return rc;
    }
    attributesMade = true;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);  // the proxy ignores it; the tool must not inherit that
    sigset_t noneBlocked;
    sigemptyset(&noneBlocked);
    // Each flag switches on one attribute set below; without its flag posix_spawn ignores the
    // value.
    const auto flags =
        static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // All these calls run before the first result is looked at. The child carries out the file
    // actions in the order added, so both dup2 steps must precede closefrom, which closes the
    // original pipe ends. Process group 0 means a new group with the child's own pid as its id.
    for (const int rc :
         {posix_spawn_file_actions_adddup2(&actions, outWrite, STDOUT_FILENO),
          posix_spawn_file_actions_adddup2(&actions, errWrite, STDERR_FILENO),
          posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
          // Descriptors opened without O_CLOEXEC elsewhere stay with the proxy.
          posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1),
          posix_spawnattr_setflags(&attributes, flags), posix_spawnattr_setpgroup(&attributes, 0),
          posix_spawnattr_setsigdefault(&attributes, &defaults),
          posix_spawnattr_setsigmask(&attributes, &noneBlocked)}) {
      if (rc != 0) {
        return rc;
      }
    }
    return 0;
  }
};

// The pointers lead into `texts`, which must stay alive and unchanged while they are used. Two
// texts give three entries, the last one null.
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
    return std::unexpected(StartError{"could not start \"" + path + "\": not an absolute path"});
  }
  const auto failure = [&path](int error, bool outputPipe = false) {
    return std::unexpected(StartError{"could not start " + path + ": " + reason(error), outputPipe});
  };
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  // Close-on-exec keeps these ends out of programs that other threads start meanwhile; the child's
  // dup2 copies do not carry the flag.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    return failure(errno, true);
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    // Saved first, because the closes may change errno.
    const int error = errno;
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return failure(error);
  }

  std::vector<std::string> argTexts{path};
  argTexts.insert(argTexts.end(), args.begin(), args.end());
  std::vector<char*> argv = pointers(argTexts);
  // An environment that is given but empty yields only the null entry, so the program starts
  // without variables; one that is not given passes `environ`.
  std::vector<std::string> envTexts = options.environment.value_or(std::vector<std::string>{});
  std::vector<char*> envp = pointers(envTexts);

  pid_t pid = -1;
  int rc = 0;
  {
    SpawnSetup setup;
    rc = setup.prepare(outPipe[1], errPipe[1]);
    if (rc == 0) {
      rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(),
                         options.environment ? envp.data() : environ);
    }
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // Both writing ends are closed by now, on success too: while the proxy held one, its reads would
  // not see the end of the output.
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return failure(rc);
  }

  Child child;
  child.pid_ = pid;
  child.out_ = outPipe[0];
  child.err_ = errPipe[0];
  child.errorLimit_ = options.errorLimit;
  // Our ends only: the child's ends stay blocking.
  ::fcntl(child.out_, F_SETFL, O_NONBLOCK);
  ::fcntl(child.err_, F_SETFL, O_NONBLOCK);
  // Through syscall: not every C library declares pidfd_open usably. Close-on-exec by nature.
  child.pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // If pidfd_open failed, `pidFd_` is -1 and the exit is found by checking every 20 ms instead.
  return child;
}

// With its pid and descriptors at -1, the moved-from object has nothing to kill, reap or close.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      pidFd_(std::exchange(other.pidFd_, -1)),
      exited_(other.exited_),
      reaped_(other.reaped_),
      killed_(other.killed_),
      drainUntil_(other.drainUntil_),
      errorLimit_(other.errorLimit_),
      error_(std::move(other.error_)),
      status_(other.status_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and reaped first; overwriting its fields would leave it
    // running and leak its descriptors.
    release();
    pid_ = std::exchange(other.pid_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    pidFd_ = std::exchange(other.pidFd_, -1);
    exited_ = other.exited_;
    reaped_ = other.reaped_;
    killed_ = other.killed_;
    drainUntil_ = other.drainUntil_;
    errorLimit_ = other.errorLimit_;
    error_ = std::move(other.error_);
    status_ = other.status_;
  }
  return *this;
}

Child::~Child() {
  release();
}

void Child::release() {
  // The kill comes first because `wait` without a deadline blocks for as long as the child runs.
  if (pid_ > 0 && !reaped_) {
    kill();
    wait();
  }
  closeFd(out_);
  closeFd(err_);
  closeFd(pidFd_);
  pid_ = -1;
}

void Child::kill() {
  // The guard matters: a `pid_` of -1 would be negated to 1, the id of another process.
  if (pid_ > 0 && !reaped_) {
    // Until it is reaped the child holds its pid, so the group id cannot name anyone else.
    ::kill(-pid_, SIGKILL);
    killed_ = true;
  }
}

// Does one read per call. Bytes past the limit are still read, so that the child does not block on
// a full pipe. With a limit of 1048576 and 1040000 bytes held, a chunk of 16384 adds 8576.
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
  // End of file or a lasting error: closing takes the pipe out of the poll rounds.
  closeFd(err_);
}

void Child::noteExit() {
  if (exited_) {
    return;
  }
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie: its pid, and with it the group id, stay reserved.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) {
      exited_ = true;  // reaped behind our back; the final wait reports it
      drainUntil_ = Clock::now() + drainGrace;
    }
    return;
  }
  // With WNOHANG, waitid also succeeds when the child is still running, and then `si_pid` stays 0.
  if (info.si_pid == 0) {
    return;
  }
  exited_ = true;
  ::kill(-pid_, SIGKILL);  // whatever it left running in its group
  drainUntil_ = Clock::now() + drainGrace;
  // The descriptor stays readable after the exit and would make each later poll return at once.
  closeFd(pidFd_);
}

// Gives poll's timeout in milliseconds, -1 for no limit. Without a process descriptor, a running
// child caps it at 20: `never` gives 20, a deadline 5 ms away gives 5.
int Child::pollTimeout(Clock::time_point deadline) const {
  const Clock::time_point until = exited_ ? std::min(deadline, drainUntil_) : deadline;
  const bool checkExit = pidFd_ < 0 && !exited_;
  long long ms = -1;
  if (until != never) {
    // Rounded up: 0.4 ms left gives 1, where 0 would spin until the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    ms = std::clamp<long long>(left, 0, INT_MAX);
  }
  if (checkExit && (ms < 0 || ms > exitCheckMs)) {
    ms = exitCheckMs;
  }
  return static_cast<int>(ms);
}

Child::ReadResult Child::read(std::span<char> into, Watch watch, Clock::time_point deadline) {
  while (out_ >= 0) {
    pollfd fds[4];
    nfds_t count = 0;
    const nfds_t outAt = count;
    fds[count++] = {out_, POLLIN, 0};
    // An index of 4, the array's size, marks an absent entry: `count` is at most 4, so the tests
    // against it fail.
    const nfds_t errAt = err_ >= 0 ? count : 4;
    if (err_ >= 0) {
      fds[count++] = {err_, POLLIN, 0};
    }
    const nfds_t pidAt = pidFd_ >= 0 ? count : 4;
    if (pidFd_ >= 0) {
      fds[count++] = {pidFd_, POLLIN, 0};
    }
    const nfds_t watchAt = watch.fd >= 0 ? count : 4;
    if (watch.fd >= 0) {
      fds[count++] = {watch.fd, watch.events, 0};
    }
    if (::poll(fds, count, pollTimeout(deadline)) < 0) {
      if (errno == EINTR) {
        continue;
      }
      closeFd(out_);
      break;
    }
    if (errAt < count && fired(fds[errAt], POLLIN)) {
      collectError();
    }
    // Without a process descriptor nothing signals the exit, so each round asks until it is noted.
    if (pidAt < count ? fired(fds[pidAt], POLLIN) : !exited_) {
      noteExit();
    }
    if (watchAt < count && fired(fds[watchAt], watch.events)) {
      return {Event::watched, 0};
    }
    if (fired(fds[outAt], POLLIN)) {
      // `into` must not be empty: a read of zero bytes is taken below as the end.
      const ssize_t got = ::read(out_, into.data(), into.size());
      if (got > 0) {
        return {Event::data, static_cast<std::size_t>(got)};
      }
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        continue;
      }
      closeFd(out_);
      break;
    }
    const auto now = Clock::now();
    // Checked only when the output had nothing ready, so data left in the pipe after the exit is
    // handed out first.
    if (exited_ && now >= drainUntil_) {
      closeFd(out_);
      break;
    }
    if (now >= deadline) {
      return {Event::timedOut, 0};
    }
  }
  return {Event::end, 0};
}

ExitStatus Child::wait(Watch watch, Clock::time_point deadline) {
  if (pid_ <= 0 || reaped_) {
    return status_;
  }
  closeFd(out_);
  while (!exited_) {
    pollfd fds[3];
    nfds_t count = 0;
    const nfds_t errAt = err_ >= 0 ? count : 3;
    if (err_ >= 0) {
      fds[count++] = {err_, POLLIN, 0};
    }
    const nfds_t pidAt = pidFd_ >= 0 ? count : 3;
    if (pidFd_ >= 0) {
      fds[count++] = {pidFd_, POLLIN, 0};
    }
    const nfds_t watchAt = watch.fd >= 0 ? count : 3;
    if (watch.fd >= 0) {
      fds[count++] = {watch.fd, watch.events, 0};
    }
    // After EINTR the round simply goes on: `revents` is still 0 in each entry, so none counts as
    // fired.
    if (::poll(fds, count, pollTimeout(deadline)) < 0 && errno != EINTR) {
      kill();  // cannot watch it any more: end it, the blocking reap below then returns
      break;
    }
    if (errAt < count && fired(fds[errAt], POLLIN)) {
      collectError();
    }
    if (pidAt < count ? fired(fds[pidAt], POLLIN) : true) {
      noteExit();
    }
    if (!exited_ && ((watchAt < count && fired(fds[watchAt], watch.events)) || Clock::now() >= deadline)) {
      kill();
      // Clearing both keeps the kill from being repeated each round; the loop then runs on until
      // the exit is noted.
      watch = {};
      deadline = never;
    }
  }
  // Reached without a noted exit only when poll failed; the drain below needs the grace period
  // set.
  if (!exited_) {
    exited_ = true;
    drainUntil_ = Clock::now() + drainGrace;
  }
  while (err_ >= 0) {
    pollfd entry{err_, POLLIN, 0};
    // The timeout counts down to one fixed moment: a chunk arriving 0.6 s after the exit leaves
    // 0.4 s, not a fresh second.
    const int ready = ::poll(&entry, 1, pollTimeout(never));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      break;  // nothing more within the grace, or polling failed
    }
    collectError();
  }
  closeFd(err_);
  int raw = 0;
  pid_t done = -1;
  do {
    done = ::waitpid(pid_, &raw, 0);
  } while (done < 0 && errno == EINTR);
  // After the reap the pid may be given to another process; this flag stops `kill` and `release`
  // from using it.
  reaped_ = true;
  closeFd(pidFd_);
  if (done != pid_) {
    status_ = {ExitStatus::How::lost, errno};
  } else if (WIFEXITED(raw)) {
    status_ = {ExitStatus::How::exited, WEXITSTATUS(raw)};
  } else {
    status_ = {ExitStatus::How::signalled, WTERMSIG(raw)};
  }
  return status_;
}

}  // namespace vesk
