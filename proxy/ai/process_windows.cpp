// Child processes on Windows. The child is started suspended with CreateProcessW, put in a Job
// object of its own that kills everything in it when its last handle closes, then resumed: the
// job is the child's group (a kill ends it whole, and whatever the child left running is ended
// with it when it ends), and since only the proxy holds the job, the system ends the tool when
// the proxy ends, killed outright included.
//
// Standard output and error come on overlapped named pipes, each with one read always pending
// into a buffer of its own and a manual-reset event that is set once that read is done: the
// event plays the part a readable descriptor plays on Linux, so the blocking calls wait on the
// events and the process handle together, and the calls on a loop wait on the same handles
// through Asio's object handles. The child inherits exactly its three standard handles.
//
// A child killed by this layer (`kill`, a deadline, `stopEveryChild`) is ended with exit code
// 137 (128 + SIGKILL, as shells write a killed program) and reads as "terminated by signal 9",
// as on Linux; any other end reads as its exit code.
//
// A `Watch` holds a socket. Windows has no call that waits on a socket and other handles at
// once without changing the socket's mode, which the loop that owns it relies on, so the
// blocking calls look at it with WSAPoll every `watchCheck` while they wait.
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>
#include <winsock2.h>

#include "proxy/ai/process.h"
#include "proxy/main/common/wide_text_windows.h"
#include "proxy/main/transport/loops.h"

namespace vesk {

namespace {

// As on Linux: once the child has ended and its job is killed, the pipes close at once unless
// something outside the job holds them; such a straggler is waited for this long, no longer.
constexpr auto drainGrace = std::chrono::seconds(1);
// How often a blocking call looks at its watched socket.
constexpr auto watchCheck = std::chrono::milliseconds(20);
// The exit code of a child this layer kills, and the signal it reads as.
constexpr UINT killCode = 137;
constexpr int killSignal = 9;
// What CreateProcessW takes as its command line, its NUL included.
constexpr std::size_t commandLineLimit = 32767;
// Each pipe's buffer in the system, and each read's.
constexpr DWORD pipeBuffer = 64 * 1024;

constexpr auto nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

std::string reason(DWORD error) {
  return std::system_category().message(static_cast<int>(error));
}

// The closing of a handle that may be missing.
void closeHandle(HANDLE& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
    ::CloseHandle(handle);
  }
  handle = nullptr;
}

// A job and whether this layer killed it; shared by the child and the list of live ones.
struct Job {
  HANDLE handle = nullptr;
  std::atomic<bool> killed{false};
};

void killJob(Job& job) {
  job.killed = true;
  ::TerminateJobObject(job.handle, killCode);
}

// Every job not yet closed, so that a stop of the proxy can kill them all at once. Never
// destroyed: detached threads may still use it at exit.
struct LiveJobs {
  std::mutex lock;
  std::vector<std::shared_ptr<Job>> jobs;
  bool closed = false;  // the proxy is stopping: a child started now is killed at once
};

LiveJobs& live() {
  static auto* jobs = new LiveJobs;
  return *jobs;
}

void enlist(const std::shared_ptr<Job>& job) {
  LiveJobs& jobs = live();
  const std::lock_guard guard(jobs.lock);
  jobs.jobs.push_back(job);
  if (jobs.closed) {
    killJob(*job);
  }
}

// Takes the job off the list and closes it, which ends whatever is still in it.
void closeJob(const std::shared_ptr<Job>& job) {
  LiveJobs& jobs = live();
  const std::lock_guard guard(jobs.lock);
  std::erase(jobs.jobs, job);
  closeHandle(job->handle);
}

// One pipe read from our side: a read always pending while the pipe is open and the buffer
// empty, its event set once it is done.
struct Reader {
  HANDLE pipe = nullptr;
  HANDLE event = nullptr;
  OVERLAPPED overlapped{};
  std::vector<char> buffer;
  std::size_t start = 0;  // the data not yet taken: [start, start + held)
  std::size_t held = 0;
  bool pending = false;
  bool ended = false;

  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { close(); }

  [[nodiscard]] bool open() const { return pipe != nullptr; }
  // Whether its event is worth waiting on: a read is pending.
  [[nodiscard]] bool waiting() const { return open() && pending; }

  // Starts the next read when there is room and none is pending.
  void arm() {
    if (!open() || ended || pending || held > 0) {
      return;
    }
    ::ResetEvent(event);
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event;
    if (::ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &overlapped) != 0 ||
        ::GetLastError() == ERROR_IO_PENDING) {
      pending = true;  // done or not, the result is taken by `take`
      return;
    }
    ended = true;  // ERROR_BROKEN_PIPE: every writer has closed its end; any other failure ends it too
  }

  // Takes the result of the pending read, if it is done.
  void take() {
    if (!pending) {
      return;
    }
    DWORD got = 0;
    if (::GetOverlappedResult(pipe, &overlapped, &got, FALSE) != 0) {
      pending = false;
      start = 0;
      held = got;
      return;
    }
    if (::GetLastError() == ERROR_IO_INCOMPLETE) {
      return;
    }
    pending = false;
    ended = true;
  }

  // Done and nothing left: the pipe may go.
  [[nodiscard]] bool finished() const { return !open() || (ended && held == 0); }

  std::string_view give(std::size_t most) {
    const std::size_t size = std::min(most, held);
    const std::string_view piece(buffer.data() + start, size);
    start += size;
    held -= size;
    return piece;
  }

  void close() {
    if (!open()) {
      return;
    }
    if (pending) {
      // The buffer and the record must stay until the system is done with them.
      ::CancelIoEx(pipe, &overlapped);
      DWORD ignored = 0;
      ::GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
      pending = false;
    }
    closeHandle(pipe);
    closeHandle(event);
    held = 0;
    ended = true;
  }
};

// The characters that make CommandLineToArgvW and the C runtime split an argument.
bool needsQuotes(std::string_view arg) {
  return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

// One argument as the C runtime's rules read it back: backslashes are literal but before a
// quote, where each pair is one backslash and an odd one makes the quote literal.
void appendQuoted(std::string& line, std::string_view arg) {
  if (!needsQuotes(arg)) {
    line += arg;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      line.append(2 * backslashes + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, '\\');  // they come before the closing quote
  line += '"';
}

// The program's name comes first and is read by other rules: up to the next blank, or in
// quotes up to the next quote, backslashes literal. A Windows path holds no quote.
std::string commandLine(std::string_view path, std::span<const std::string_view> args) {
  std::string line;
  if (path.find_first_of(" \t") != std::string_view::npos) {
    line = "\"" + std::string(path) + "\"";
  } else {
    line = path;
  }
  for (const std::string_view arg : args) {
    line += ' ';
    appendQuoted(line, arg);
  }
  return line;
}

// "C:\dir\file" or "\\server\share\file".
bool absolutePath(std::string_view path) {
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
      path[1] == ':' && separator(path[2])) {
    return true;
  }
  return path.size() >= 3 && separator(path[0]) && separator(path[1]) && !separator(path[2]);
}

bool endsWithNoCase(std::string_view text, std::string_view tail) {
  if (text.size() < tail.size()) {
    return false;
  }
  return std::ranges::equal(text.substr(text.size() - tail.size()), tail, [](char a, char b) {
    const auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return low(a) == low(b);
  });
}

// The environment block: UTF-16 "NAME=value" entries, each ended by a NUL, sorted by name
// without regard to case as the system requires, and a NUL after the last.
std::optional<std::wstring> environmentBlock(const std::vector<std::string>& entries) {
  std::vector<std::wstring> wide;
  wide.reserve(entries.size());
  for (const std::string& entry : entries) {
    auto text = wideText(entry.substr(0, entry.find('\0')));
    if (!text) {
      return std::nullopt;
    }
    wide.push_back(std::move(*text));
  }
  // A name may begin with "=" (the system's per-drive folders): its end is the next one.
  const auto name = [](const std::wstring& entry) {
    return std::wstring_view(entry).substr(0, entry.find(L'=', 1));
  };
  std::ranges::stable_sort(wide, [&name](const std::wstring& a, const std::wstring& b) {
    const std::wstring_view left = name(a);
    const std::wstring_view right = name(b);
    return ::CompareStringOrdinal(left.data(), static_cast<int>(left.size()), right.data(),
                                  static_cast<int>(right.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& entry : wide) {
    block += entry;
    block += L'\0';
  }
  if (wide.empty()) {
    block += L'\0';  // an empty block is two NULs
  }
  block += L'\0';
  return block;
}

// A pipe with a unique name: our end overlapped and not inherited, the child's end blocking
// and inheritable. `inbound`: the child writes, we read.
struct PipePair {
  HANDLE ours = nullptr;
  HANDLE theirs = nullptr;
};

std::expected<PipePair, DWORD> makePipe(bool inbound) {
  static std::atomic<std::uint64_t> count{0};
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::wstring name = L"\\\\.\\pipe\\vesk-proxy-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++count) + L"-" + std::to_wstring(::GetTickCount64());
    PipePair pair;
    // The first instance, or the name is someone else's: then another name is tried.
    pair.ours =
        ::CreateNamedPipeW(name.c_str(),
                           (inbound ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
                               FILE_FLAG_FIRST_PIPE_INSTANCE,
                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                           pipeBuffer, pipeBuffer, 0, nullptr);
    if (pair.ours == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) {
        continue;
      }
      return std::unexpected(error);
    }
    SECURITY_ATTRIBUTES inherited{
        .nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
    pair.theirs = ::CreateFileW(name.c_str(), inbound ? GENERIC_WRITE : GENERIC_READ, 0, &inherited,
                                OPEN_EXISTING, 0, nullptr);
    if (pair.theirs == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      ::CloseHandle(pair.ours);
      if (error == ERROR_PIPE_BUSY) {
        continue;  // someone else connected first: that instance is dropped unused
      }
      return std::unexpected(error);
    }
    return pair;
  }
  return std::unexpected(DWORD{ERROR_PIPE_BUSY});
}

std::expected<HANDLE, DWORD> nullInput() {
  SECURITY_ATTRIBUTES inherited{
      .nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
  const HANDLE handle = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                      OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return std::unexpected(::GetLastError());
  }
  return handle;
}

std::expected<HANDLE, DWORD> killingJob() {
  const HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) {
    return std::unexpected(::GetLastError());
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) == 0) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(job);
    return std::unexpected(error);
  }
  return job;
}

// CreateProcessW with exactly `handles` inherited, suspended; its process and thread.
std::expected<PROCESS_INFORMATION, DWORD> createSuspended(const std::wstring& path, std::wstring& line,
                                                          std::wstring* environment, HANDLE input,
                                                          HANDLE output, HANDLE error) {
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (::InitializeProcThreadAttributeList(attributes, 1, 0, &size) == 0) {
    return std::unexpected(::GetLastError());
  }
  std::array<HANDLE, 3> handles{input, output, error};
  if (::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                  sizeof(HANDLE) * handles.size(), nullptr, nullptr) == 0) {
    const DWORD failed = ::GetLastError();
    ::DeleteProcThreadAttributeList(attributes);
    return std::unexpected(failed);
  }
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = input;
  info.StartupInfo.hStdOutput = output;
  info.StartupInfo.hStdError = error;
  info.lpAttributeList = attributes;
  PROCESS_INFORMATION process{};
  // A group of its own, so that a console's Ctrl+C reaches the proxy alone; no console window.
  const DWORD flags = CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT |
                      CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW;
  const BOOL created = ::CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                                        environment != nullptr ? environment->data() : nullptr, nullptr,
                                        &info.StartupInfo, &process);
  const DWORD failed = ::GetLastError();
  ::DeleteProcThreadAttributeList(attributes);
  if (created == 0) {
    return std::unexpected(failed);
  }
  return process;
}

// Whether the watched socket reports one of its events, or a hang-up or error.
bool watchFired(Watch watch) {
  if (watch.fd < 0) {
    return false;
  }
  // Only these may be asked of WSAPoll; it fails on any other.
  constexpr short asked = POLLRDNORM | POLLRDBAND | POLLWRNORM | POLLWRBAND;
  WSAPOLLFD entry{
      .fd = static_cast<SOCKET>(watch.fd), .events = static_cast<short>(watch.events & asked), .revents = 0};
  const int ready = ::WSAPoll(&entry, 1, 0);
  if (ready < 0) {
    return true;  // as a poll on Linux reports a descriptor it cannot poll
  }
  return (entry.revents & (watch.events | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

DWORD waitMs(int timeoutMs) {
  return timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
}

}  // namespace

// Everything a child holds on Windows, in one place that does not move when the child does:
// the pipes with their pending reads, the process and its job, and, once a call on a loop has
// come, the object handles and the timer that call sleeps on.
struct Child::Doorbell {
  HANDLE process = nullptr;
  std::shared_ptr<Job> job;
  Reader out;
  Reader err;
  HANDLE input = nullptr;  // our end of the input pipe until the writer takes it over

  // What the loop waits on: copies of the events and the process handle. Each sleep arms a
  // wait on those worth it, which rings the sleeper's timer, and cancels them when it wakes; a
  // wait that completes late finds a later generation and rings nothing.
  struct Ring {
    explicit Ring(const boost::asio::any_io_executor& executor) : timer(executor) {}
    boost::asio::steady_timer timer;
    std::uint64_t generation = 0;
  };
  std::optional<std::array<boost::asio::windows::object_handle, 3>> sources;
  std::shared_ptr<Ring> ring;

  Doorbell() = default;
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;
  ~Doorbell() {
    sources.reset();  // their waits end aborted; the ring they would ring is gone by then
    ring.reset();
    out.close();
    err.close();
    closeHandle(input);
    closeHandle(process);
    if (job) {
      closeJob(job);
    }
  }
};

// Our end of the input pipe, written on the loop, with its one pending write.
struct Child::InputWriter {
  HANDLE pipe = nullptr;
  OVERLAPPED overlapped{};
  bool pending = false;
  std::optional<boost::asio::windows::object_handle> done;  // the write's event, as the loop waits on it

  InputWriter() = default;
  InputWriter(const InputWriter&) = delete;
  InputWriter& operator=(const InputWriter&) = delete;
  ~InputWriter() {
    cancel();
    if (pending) {
      DWORD ignored = 0;
      ::GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
    }
    closeHandle(pipe);
  }
  void cancel() {
    if (pending) {
      ::CancelIoEx(pipe, &overlapped);
    }
  }
};

bool commandLineFits(std::string_view path, std::span<const std::string_view> args,
                     const std::optional<std::vector<std::string>>&) {
  // A text that cannot reach the child exactly (not UTF-8, or cut at a NUL) does not fit.
  for (const std::string_view arg : args) {
    if (arg.find('\0') != std::string_view::npos || !wideText(arg)) {
      return false;
    }
  }
  const std::optional<std::wstring> line = wideText(commandLine(path, args));
  return line && line->size() + 1 <= commandLineLimit;
}

void stopEveryChild() {
  LiveJobs& jobs = live();
  const std::lock_guard guard(jobs.lock);
  jobs.closed = true;
  for (const std::shared_ptr<Job>& job : jobs.jobs) {
    killJob(*job);
  }
}

std::string ExitStatus::text() const {
  switch (how) {
    case How::exited: return "exit status " + std::to_string(value);
    case How::signalled: return "terminated by signal " + std::to_string(value);
    case How::lost: break;
  }
  return "wait failed: " + reason(static_cast<DWORD>(value));
}

std::expected<Child, StartError> Child::start(const std::string& path, std::span<const std::string> args,
                                              const ChildOptions& options) {
  if (!absolutePath(path)) {
    return std::unexpected(StartError{.message = "could not start \"" + path + "\": not an absolute path"});
  }
  // A colon past the drive names a stream of the file, which hides what the file is.
  if (path.find(':', 2) != std::string::npos) {
    return std::unexpected(
        StartError{.message = "could not start " + path + ": a stream of a file is never run"});
  }
  // CreateProcessW would hand a batch file to cmd.exe, which reads its arguments as commands. The
  // system drops trailing dots and blanks from a name.
  const std::string_view named = std::string_view(path).substr(0, path.find_last_not_of(". ") + 1);
  if (endsWithNoCase(named, ".cmd") || endsWithNoCase(named, ".bat")) {
    return std::unexpected(
        StartError{.message = "could not start " + path +
                              ": a batch file is never run, its arguments would reach cmd.exe"});
  }
  const auto failure = [&path](DWORD error, bool outputPipe = false) {
    return std::unexpected(
        StartError{.message = "could not start " + path + ": " + reason(error), .outputPipe = outputPipe});
  };
  const auto notText = [&path](std::string_view what) {
    return std::unexpected(
        StartError{.message = "could not start " + path + ": " + std::string(what) + " is not valid UTF-8"});
  };
  // As exec does on Linux, each argument ends at its first NUL.
  std::vector<std::string_view> cut;
  cut.reserve(args.size());
  for (const std::string& arg : args) {
    cut.push_back(std::string_view(arg).substr(0, arg.find('\0')));
  }
  const std::optional<std::wstring> widePath = wideText(path);
  if (!widePath) {
    return notText("the path");
  }
  std::optional<std::wstring> line = wideText(commandLine(path, cut));
  if (!line) {
    return notText("an argument");
  }
  if (line->size() + 1 > commandLineLimit) {
    return failure(ERROR_FILENAME_EXCED_RANGE);
  }
  std::optional<std::wstring> environment;
  if (options.environment) {
    environment = environmentBlock(*options.environment);
    if (!environment) {
      return notText("the environment");
    }
  }

  auto state = std::make_unique<Doorbell>();
  auto outPipe = makePipe(true);
  if (!outPipe) {
    return failure(outPipe.error(), true);
  }
  state->out.pipe = outPipe->ours;
  HANDLE childOut = outPipe->theirs;
  HANDLE childErr = nullptr;
  HANDLE childIn = nullptr;
  const auto closeTheirs = [&] {
    closeHandle(childOut);
    closeHandle(childErr);
    closeHandle(childIn);
  };
  auto errPipe = makePipe(true);
  if (!errPipe) {
    closeTheirs();
    return failure(errPipe.error());
  }
  state->err.pipe = errPipe->ours;
  childErr = errPipe->theirs;
  if (options.input == ChildInput::pipe) {
    auto inPipe = makePipe(false);
    if (!inPipe) {
      closeTheirs();
      return failure(inPipe.error());
    }
    state->input = inPipe->ours;
    childIn = inPipe->theirs;
  } else {
    auto null = nullInput();
    if (!null) {
      closeTheirs();
      return failure(null.error());
    }
    childIn = *null;
  }
  for (Reader* reader : {&state->out, &state->err}) {
    reader->event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (reader->event == nullptr) {
      const DWORD error = ::GetLastError();
      closeTheirs();
      return failure(error);
    }
  }
  state->out.buffer.resize(pipeBuffer);
  state->err.buffer.resize(16 * 1024);

  auto job = killingJob();
  if (!job) {
    closeTheirs();
    return failure(job.error());
  }
  state->job = std::make_shared<Job>();
  state->job->handle = *job;

  auto process =
      createSuspended(*widePath, *line, environment ? &*environment : nullptr, childIn, childOut, childErr);
  closeTheirs();  // the child has its own copies now, and only it may hold the writing ends
  if (!process) {
    return failure(process.error());
  }
  state->process = process->hProcess;
  if (::AssignProcessToJobObject(state->job->handle, process->hProcess) == 0) {
    const DWORD error = ::GetLastError();
    ::TerminateProcess(process->hProcess, killCode);
    ::WaitForSingleObject(process->hProcess, INFINITE);
    ::CloseHandle(process->hThread);
    return failure(error);
  }
  enlist(state->job);
  ::ResumeThread(process->hThread);
  ::CloseHandle(process->hThread);
  state->out.arm();
  state->err.arm();

  Child child;
  child.pid_ = static_cast<pid_t>(process->dwProcessId);
  child.errorLimit_ = options.errorLimit;
  child.doorbell_ = std::move(state);
  return child;
}

Child::Child() = default;

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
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
  input_.reset();
  doorbell_.reset();
  pid_ = -1;
}

// Ends a write that waits on the input: what the child did not take by now, it never will.
void Child::closeInput() {
  if (doorbell_ && doorbell_->input != nullptr) {
    closeHandle(doorbell_->input);
    inputCut_ = true;
  }
  if (input_ && input_->pending) {
    input_->cancel();  // the write completes aborted; the writer closes the pipe then
    inputCut_ = true;
  }
}

void Child::kill() {
  if (pid_ > 0 && !reaped_ && doorbell_) {
    killJob(*doorbell_->job);
    killed_ = true;
    closeInput();
  }
}

void Child::collectError() {
  Reader& err = doorbell_->err;
  err.take();
  const std::string_view piece = err.give(err.held);
  if (error_.size() < errorLimit_) {
    error_.append(piece.substr(0, errorLimit_ - error_.size()));
  }
  if (err.finished()) {
    err.close();
  } else {
    err.arm();
  }
}

void Child::markEnded() {
  exited_ = true;
  closeInput();  // a leftover that still holds the input must not keep a write waiting
  drainUntil_ = Clock::now() + drainGrace;
}

void Child::noteExit() {
  if (exited_ || ::WaitForSingleObject(doorbell_->process, 0) != WAIT_OBJECT_0) {
    return;
  }
  // Whatever it left running in its job; not a kill of the child, whose code stays its own.
  ::TerminateJobObject(doorbell_->job->handle, killCode);
  markEnded();
}

Child::Clock::time_point Child::wakeTime(Clock::time_point deadline) const {
  return exited_ ? std::min(deadline, drainUntil_) : deadline;
}

int Child::pollTimeout(Clock::time_point deadline) const {
  const Clock::time_point until = wakeTime(deadline);
  if (until == never) {
    return -1;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

namespace {

// Waits up to `timeoutMs` (-1: no limit) for one of `handles`, looking at the watch every
// `watchCheck` meanwhile when there is one.
void waitForAny(std::span<const HANDLE> handles, int timeoutMs, Watch watch) {
  if (watch.fd >= 0) {
    const auto check = static_cast<int>(watchCheck.count());
    timeoutMs = timeoutMs < 0 ? check : std::min(timeoutMs, check);
  }
  if (handles.empty()) {
    ::Sleep(waitMs(timeoutMs));
    return;
  }
  ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, waitMs(timeoutMs));
}

}  // namespace

std::optional<Child::ReadResult> Child::readRound(std::span<char> into, Watch watch,
                                                  Clock::time_point deadline, int timeoutMs) {
  Doorbell& state = *doorbell_;
  if (state.out.finished()) {
    state.out.close();
    return ReadResult{.event = Event::end, .size = 0};
  }
  if (timeoutMs != 0 && state.out.held == 0) {
    std::vector<HANDLE> handles;
    for (const Reader* reader : {&state.out, &state.err}) {
      if (reader->waiting()) {
        handles.push_back(reader->event);
      }
    }
    if (!exited_) {
      handles.push_back(state.process);
    }
    waitForAny(handles, timeoutMs, watch);
  }
  if (state.err.open()) {
    collectError();
  }
  noteExit();
  if (watchFired(watch)) {
    return ReadResult{.event = Event::watched, .size = 0};
  }
  state.out.take();
  if (state.out.held > 0) {
    const std::string_view piece = state.out.give(into.size());
    std::copy(piece.begin(), piece.end(), into.begin());
    state.out.arm();
    return ReadResult{.event = Event::data, .size = piece.size()};
  }
  if (state.out.finished()) {
    state.out.close();
    return ReadResult{.event = Event::end, .size = 0};
  }
  state.out.arm();
  const auto now = Clock::now();
  if (exited_ && now >= drainUntil_) {
    state.out.close();
    return ReadResult{.event = Event::end, .size = 0};
  }
  if (now >= deadline) {
    return ReadResult{.event = Event::timedOut, .size = 0};
  }
  return std::nullopt;
}

void Child::exitRound(Watch& watch, Clock::time_point& deadline, int timeoutMs) {
  Doorbell& state = *doorbell_;
  if (timeoutMs != 0) {
    std::vector<HANDLE> handles{state.process};
    if (state.err.waiting()) {
      handles.push_back(state.err.event);
    }
    waitForAny(handles, timeoutMs, watch);
  }
  if (state.err.open()) {
    collectError();
  }
  noteExit();
  if (!exited_ && (watchFired(watch) || Clock::now() >= deadline)) {
    kill();
    watch = {};
    deadline = never;
  }
}

bool Child::drainRound(int timeoutMs) {
  Doorbell& state = *doorbell_;
  if (!state.err.open()) {
    return false;
  }
  if (timeoutMs != 0 && state.err.waiting()) {
    const HANDLE event = state.err.event;
    waitForAny(std::span(&event, 1), timeoutMs, {});
  }
  collectError();
  if (state.err.open() && Clock::now() >= drainUntil_) {
    state.err.close();  // nothing more within the grace
  }
  return state.err.open();
}

ExitStatus Child::reap() {
  Doorbell& state = *doorbell_;
  state.err.close();
  state.out.close();
  DWORD code = 0;
  const bool got = ::WaitForSingleObject(state.process, INFINITE) == WAIT_OBJECT_0 &&
                   ::GetExitCodeProcess(state.process, &code) != 0;
  const DWORD error = ::GetLastError();
  reaped_ = true;
  closeInput();
  if (!got) {
    status_ = {.how = ExitStatus::How::lost, .value = static_cast<int>(error)};
  } else if (code == killCode && state.job->killed) {
    status_ = {.how = ExitStatus::How::signalled, .value = killSignal};
  } else {
    status_ = {.how = ExitStatus::How::exited, .value = static_cast<int>(code)};
  }
  // The job closes with the child's handles; what is still in it ends now.
  state.sources.reset();
  state.ring.reset();
  closeHandle(state.process);
  closeJob(state.job);
  return status_;
}

// Sleeps on the loop until an output pipe has something, the process ends, or `until`.
Task<void> Child::sleepUntil(Clock::time_point until) {
  Doorbell& state = *doorbell_;
  if (!state.ring) {
    const auto executor = co_await boost::asio::this_coro::executor;
    state.ring = std::make_shared<Doorbell::Ring>(executor);
    state.sources.emplace(std::array<boost::asio::windows::object_handle, 3>{
        boost::asio::windows::object_handle(executor), boost::asio::windows::object_handle(executor),
        boost::asio::windows::object_handle(executor)});
    const std::array<HANDLE, 3> originals{state.out.event, state.err.event, state.process};
    for (std::size_t i = 0; i < originals.size(); ++i) {
      HANDLE copy = nullptr;
      if (::DuplicateHandle(::GetCurrentProcess(), originals[i], ::GetCurrentProcess(), &copy, 0, FALSE,
                            DUPLICATE_SAME_ACCESS) != 0) {
        boost::system::error_code ignored;
        (*state.sources)[i].assign(copy, ignored);
      }
    }
  }
  const std::array<bool, 3> worth{state.out.waiting(), state.err.waiting(), !exited_};
  const std::shared_ptr<Doorbell::Ring> ring = state.ring;
  const std::uint64_t generation = ++ring->generation;
  const std::weak_ptr<Doorbell::Ring> weak = ring;
  bool any = false;
  for (std::size_t i = 0; i < worth.size(); ++i) {
    auto& source = (*state.sources)[i];
    if (!worth[i] || !source.is_open()) {
      continue;
    }
    any = true;
    source.async_wait([weak, generation](const boost::system::error_code& failed) {
      const std::shared_ptr<Doorbell::Ring> ringing = weak.lock();
      if (!failed && ringing && ringing->generation == generation) {
        ringing->timer.cancel();
      }
    });
  }
  // Without any source the rounds look again at short intervals, as on Linux without a set.
  ring->timer.expires_at(any ? until : std::min(until, Clock::now() + watchCheck));
  co_await ring->timer.async_wait(nothrow);
  ++ring->generation;
  if (state.sources) {
    for (auto& source : *state.sources) {
      boost::system::error_code ignored;
      source.cancel(ignored);
    }
  }
}

Task<Child::InputEnd> Child::writeInputAsync(std::string_view bytes) {
  if (!doorbell_ || doorbell_->input == nullptr) {
    co_return inputCut_ ? InputEnd::cut : InputEnd::failed;
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  input_ = std::make_unique<InputWriter>();
  InputWriter& writer = *input_;
  writer.pipe = std::exchange(doorbell_->input, nullptr);  // the writer owns it now
  const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE copy = nullptr;
  if (event == nullptr || ::DuplicateHandle(::GetCurrentProcess(), event, ::GetCurrentProcess(), &copy, 0,
                                            FALSE, DUPLICATE_SAME_ACCESS) == 0) {
    HANDLE unused = event;
    closeHandle(unused);
    closeHandle(writer.pipe);
    co_return InputEnd::failed;
  }
  writer.done.emplace(executor, copy);
  // The whole of it in pieces, each as the pipe takes it; the loop runs on meanwhile.
  std::size_t written = 0;
  DWORD error = ERROR_SUCCESS;
  while (written < bytes.size() && !inputCut_) {
    const auto piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, pipeBuffer));
    ::ResetEvent(event);
    writer.overlapped = OVERLAPPED{};
    writer.overlapped.hEvent = event;
    if (::WriteFile(writer.pipe, bytes.data() + written, piece, nullptr, &writer.overlapped) == 0 &&
        ::GetLastError() != ERROR_IO_PENDING) {
      error = ::GetLastError();
      break;
    }
    writer.pending = true;
    if (::WaitForSingleObject(event, 0) != WAIT_OBJECT_0) {
      co_await writer.done->async_wait(nothrow);
    }
    DWORD done = 0;
    const BOOL finished = ::GetOverlappedResult(writer.pipe, &writer.overlapped, &done, TRUE);
    writer.pending = false;
    if (finished == 0) {
      error = ::GetLastError();
      break;
    }
    written += done;
  }
  writer.done.reset();
  ::CloseHandle(event);
  closeHandle(writer.pipe);
  if (written == bytes.size() && error == ERROR_SUCCESS) {
    co_return InputEnd::written;
  }
  if (inputCut_) {
    co_return InputEnd::cut;
  }
  // The child closed its end, or ended: ERROR_NO_DATA or ERROR_BROKEN_PIPE.
  co_return error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE ? InputEnd::refused : InputEnd::failed;
}

Child::ReadResult Child::read(std::span<char> into, Watch watch, Clock::time_point deadline) {
  if (!doorbell_ || reaped_) {
    return ReadResult{.event = Event::end, .size = 0};
  }
  while (true) {
    if (const std::optional<ReadResult> got = readRound(into, watch, deadline, pollTimeout(deadline))) {
      return *got;
    }
  }
}

Task<Child::ReadResult> Child::readAsync(std::span<char> into, Clock::time_point deadline) {
  if (!doorbell_ || reaped_) {
    co_return ReadResult{.event = Event::end, .size = 0};
  }
  while (true) {
    if (const std::optional<ReadResult> got = readRound(into, {}, deadline, 0)) {
      co_return *got;
    }
    co_await sleepUntil(wakeTime(deadline));
  }
}

ExitStatus Child::wait(Watch watch, Clock::time_point deadline) {
  if (pid_ <= 0 || reaped_) {
    return status_;
  }
  doorbell_->out.close();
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
  doorbell_->out.close();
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
