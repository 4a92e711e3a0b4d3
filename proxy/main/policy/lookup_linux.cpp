#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/descriptor_base.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <expected>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proxy/main/policy/lookup.h"
#include "proxy/main/policy/policy.h"
#include "proxy/main/transport/loops.h"

namespace vesk {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

constexpr const char* resolverConfiguration = "/etc/resolv.conf";

// The hosts file that c-ares reads: the one its variable names, else the system's.
const char* hostsFile() {
  const char* named = std::getenv("CARES_HOSTS");
  return named != nullptr && *named != '\0' ? named : "/etc/hosts";
}
// How long a loop goes on with its channel before it looks at the configuration again.
constexpr auto recheckAfter = std::chrono::seconds(1);
// How often a socket that still holds bytes after c-ares read it is read again at once,
// before the loop serves the others first.
constexpr int readRounds = 16;
constexpr std::string_view cancelledText = "the lookup was cancelled";

// The numeric text of an IPv4 or IPv6 socket address: getnameinfo's, a zone included.
std::optional<std::string> numericAddress(const sockaddr* address, socklen_t length) {
  if (address == nullptr || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) {
    return std::nullopt;
  }
  std::array<char, NI_MAXHOST> text{};
  if (getnameinfo(address, length, text.data(), text.size(), nullptr, 0, NI_NUMERICHOST) != 0) {
    return std::nullopt;
  }
  return std::string(text.data());
}

// What tells that a file changed: written in place (size, times) or replaced (device, inode).
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;
  std::int64_t changedSeconds = 0;
  std::int64_t changedNanoseconds = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const char* path) {
  struct stat status {};
  if (::stat(path, &status) != 0) {
    return {};
  }
  return {.exists = true,
          .device = status.st_dev,
          .inode = status.st_ino,
          .size = status.st_size,
          .modifiedSeconds = status.st_mtim.tv_sec,
          .modifiedNanoseconds = status.st_mtim.tv_nsec,
          .changedSeconds = status.st_ctim.tv_sec,
          .changedNanoseconds = status.st_ctim.tv_nsec};
}

// Names match whatever their case, as in the hosts file.
std::string lowered(std::string_view name) {
  std::string text(name);
  std::ranges::transform(text, text.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return text;
}

// The hosts file, read once for every change of it (looked at no more than once a second, as
// resolv.conf is), so that a lookup need not read it again. Only a name with exactly one
// address in it is answered from here; for any other name c-ares reads the file itself (and
// sorts several addresses), so that the answers are always c-ares's own.
class HostsTable {
 public:
  struct Entry {
    int count = 0;  // addresses given, or more than one when one could not be read
    std::string address;
  };

  // What the file says of `name`; nothing when it does not name it.
  [[nodiscard]] const Entry* find(std::string_view name) const {
    const auto found = names_.find(lowered(name));
    return found == names_.end() ? nullptr : &found->second;
  }

  void read(const char* path) {
    names_.clear();
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
      readLine(std::string_view(line).substr(0, line.find('#')));
    }
  }

 private:
  void readLine(std::string_view line) {
    constexpr std::string_view blanks = " \t\r";
    std::vector<std::string_view> words;
    while (true) {
      const std::size_t start = line.find_first_not_of(blanks);
      if (start == std::string_view::npos) {
        break;
      }
      line.remove_prefix(start);
      const std::size_t end = std::min(line.find_first_of(blanks), line.size());
      words.push_back(line.substr(0, end));
      line.remove_prefix(end);
    }
    if (words.size() < 2) {
      return;
    }
    const std::optional<std::string> address = canonical(std::string(words[0]));
    for (std::size_t i = 1; i < words.size(); ++i) {
      Entry& entry = names_[lowered(words[i])];
      // An address this side cannot read counts as a second one: c-ares decides that name.
      entry.count += address ? 1 : 2;
      if (address) {
        entry.address = *address;
      }
    }
  }

  // The text that c-ares's answer for the address would give, or nothing when the address is
  // not plainly one IPv4 or IPv6 address.
  static std::optional<std::string> canonical(const std::string& text) {
    sockaddr_in four{};
    if (::inet_pton(AF_INET, text.c_str(), &four.sin_addr) == 1) {
      four.sin_family = AF_INET;
      // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's own type
      return numericAddress(reinterpret_cast<const sockaddr*>(&four), sizeof four);
    }
    sockaddr_in6 six{};
    if (::inet_pton(AF_INET6, text.c_str(), &six.sin6_addr) == 1) {
      six.sin6_family = AF_INET6;
      // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's own type
      return numericAddress(reinterpret_cast<const sockaddr*>(&six), sizeof six);
    }
    return std::nullopt;
  }

  std::unordered_map<std::string, Entry> names_;
};

// How long a query waits for its first answer, and how often it is sent to each server; each
// round waits twice as long as the one before, as the C library's do.
struct TimeLimits {
  int firstWaitMs = 5000;
  int tries = 2;
};

// Reads "timeout:" and "attempts:" from the "options" of resolv.conf's text and of RES_OPTIONS
// (which comes last), with the C library's defaults and bounds (30 s, 5 tries). This c-ares
// reads neither, and without them would try four times from 5 s up: 75 s for a dead server.
void readTimeLimits(std::string_view options, TimeLimits& limits) {
  while (!options.empty()) {
    const std::size_t start = options.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
      break;
    }
    options.remove_prefix(start);
    const std::string_view word = options.substr(0, options.find_first_of(" \t"));
    options.remove_prefix(word.size());
    int* const field = word.starts_with("timeout:")    ? &limits.firstWaitMs
                       : word.starts_with("attempts:") ? &limits.tries
                                                       : nullptr;
    if (field == nullptr) {
      continue;
    }
    const std::string_view digits = word.substr(word.find(':') + 1);
    int value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end == digits.data() || value < 0) {
      continue;
    }
    // Nought waits are taken as the shortest that means anything.
    if (field == &limits.firstWaitMs) {
      limits.firstWaitMs = std::clamp(value, 1, 30) * 1000;
    } else {
      limits.tries = std::clamp(value, 1, 5);
    }
  }
}

TimeLimits timeLimits() {
  TimeLimits limits;
  std::ifstream file(resolverConfiguration);
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("options") && line.size() > 7 && (line[7] == ' ' || line[7] == '\t')) {
      readTimeLimits(std::string_view(line).substr(7), limits);
    }
  }
  if (const char* environment = std::getenv("RES_OPTIONS")) {
    readTimeLimits(environment, limits);
  }
  return limits;
}

using Completion = net::any_completion_handler<void(LookupAnswer)>;

// One lookup, from its start to its caller's answer. The completion is taken out when the
// caller is answered, by c-ares or by a cancel, whichever comes first.
// The caller's cancel slot keeps its handler after the answer: one that fires late finds the
// completion gone, and the slot is never touched again here, so the cancel may go first.
struct Pending {
  Completion completion;
  net::any_io_executor work;  // keeps the caller's loop running meanwhile
};

// Hands the caller its answer on its own executor; never from inside c-ares.
void answer(Pending& pending, LookupAnswer result) {
  // Moved out by construction only: this Boost's move assignment of a completion recurses.
  net::post(pending.work, [completion = std::move(pending.completion), result = std::move(result)]() mutable {
    std::move(completion)(std::move(result));
  });
  pending.work = {};
}

LookupAnswer answerFrom(int status, const ares_addrinfo* found) {
  if (status != ARES_SUCCESS) {
    return std::unexpected(std::string(ares_strerror(status)));
  }
  std::vector<std::string> addresses;
  for (const ares_addrinfo_node* node = found != nullptr ? found->nodes : nullptr; node != nullptr;
       node = node->ai_next) {
    if (auto text = numericAddress(node->ai_addr, node->ai_addrlen)) {
      addresses.push_back(std::move(*text));
    }
  }
  if (addresses.empty()) {
    return std::unexpected(std::string("no address"));
  }
  return addresses;
}

// A c-ares channel with its sockets waited on by the loop and its time limits on a timer of
// the loop. c-ares owns the sockets: the loop only watches them, and lets go of one before
// c-ares closes it.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  explicit Channel(const net::any_io_executor& loop) : loop_(loop), timer_(loop) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Every lookup still waiting is answered (with ARES_EDESTRUCTION), every socket closed.
  ~Channel() {
    if (channel_ != nullptr) {
      ares_destroy(channel_);
    }
    for (const auto& watch : watches_) {
      watch->closed = true;
      watch->descriptor.release();
    }
  }

  // Reads the system's configuration; why not, when it cannot. A channel for the name servers
  // alone leaves the hosts file to its caller.
  std::optional<std::string> open(bool nameServersOnly) {
    const TimeLimits limits = timeLimits();
    ares_options options{};
    options.sock_state_cb = &Channel::onSocketState;
    options.sock_state_cb_data = this;
    options.timeout = limits.firstWaitMs;
    options.tries = limits.tries;
    int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    std::string dnsOnly = "b";
    if (nameServersOnly) {
      options.lookups = dnsOnly.data();
      mask |= ARES_OPT_LOOKUPS;
    }
    const int status = ares_init_options(&channel_, &options, mask);
    if (status != ARES_SUCCESS) {
      channel_ = nullptr;
      return std::string("the resolver could not start: ") + ares_strerror(status);
    }
    ares_options chosen{};
    int chosenMask = 0;
    if (ares_save_options(channel_, &chosen, &chosenMask) == ARES_SUCCESS) {
      lookups_ = chosen.lookups != nullptr ? chosen.lookups : "";
      ares_destroy_options(&chosen);
    }
    return std::nullopt;
  }

  // The order of the sources this channel asks: "f" the hosts file, "b" the name servers.
  [[nodiscard]] const std::string& lookups() const { return lookups_; }

  void start(const std::string& host, std::shared_ptr<Pending> pending) {
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ++waiting_;
    // The hosts file may answer at once, inside this call.
    ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &Channel::onAnswer,
                     new Query{.channel = this, .pending = std::move(pending)});
    scheduleTimeout();
  }

  // Lookups that c-ares has not answered yet, those whose callers left included.
  [[nodiscard]] std::size_t waiting() const { return waiting_; }

 private:
  struct Query {
    Channel* channel;
    std::shared_ptr<Pending> pending;
  };

  struct Watch {
    Watch(const net::any_io_executor& loop, int socket) : descriptor(loop), fd(socket) {}
    net::posix::stream_descriptor descriptor;  // released, never closed, by this side
    int fd;
    bool wantRead = false;
    bool wantWrite = false;
    bool reading = false;  // a wait (or a read again) is queued
    bool writing = false;
    bool closed = false;  // c-ares is done with the socket: nothing touches it again
  };

  static void onAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* found) {
    const std::unique_ptr<Query> query(static_cast<Query*>(arg));
    const std::unique_ptr<ares_addrinfo, decltype(&ares_freeaddrinfo)> list(found, &ares_freeaddrinfo);
    --query->channel->waiting_;
    Pending& pending = *query->pending;
    if (pending.completion) {
      answer(pending, answerFrom(status, list.get()));
    }
  }

  static void onSocketState(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<Channel*>(data)->socketState(fd, readable != 0, writable != 0);
  }

  void socketState(int fd, bool readable, bool writable) {
    const auto found = std::ranges::find_if(watches_, [fd](const auto& watch) { return watch->fd == fd; });
    if (!readable && !writable) {
      // c-ares closes the socket right after this: out of the loop's sight first.
      if (found != watches_.end()) {
        (*found)->closed = true;
        (*found)->descriptor.release();
        watches_.erase(found);
      }
      return;
    }
    std::shared_ptr<Watch> watch;
    if (found != watches_.end()) {
      watch = *found;
    } else {
      watch = std::make_shared<Watch>(loop_, fd);
      error_code failed;
      watch->descriptor.assign(fd, failed);
      if (failed) {
        // Unwatched, the query still ends by its time limit.
        return;
      }
      watches_.push_back(watch);
    }
    watch->wantRead = readable;
    watch->wantWrite = writable;
    arm(watch);
  }

  void arm(const std::shared_ptr<Watch>& watch) {
    if (watch->closed) {
      return;
    }
    if (watch->wantRead && !watch->reading) {
      watch->reading = true;
      watch->descriptor.async_wait(net::posix::descriptor_base::wait_read,
                                   [self = weak_from_this(), watch](const error_code& ec) {
                                     watch->reading = false;
                                     const auto channel = self.lock();
                                     if (watch->closed || ec == net::error::operation_aborted || !channel) {
                                       return;
                                     }
                                     channel->readable(watch);
                                   });
    }
    if (watch->wantWrite && !watch->writing) {
      watch->writing = true;
      watch->descriptor.async_wait(net::posix::descriptor_base::wait_write,
                                   [self = weak_from_this(), watch](const error_code& ec) {
                                     watch->writing = false;
                                     const auto channel = self.lock();
                                     if (watch->closed || ec == net::error::operation_aborted || !channel) {
                                       return;
                                     }
                                     ares_process_fd(channel->channel_, ARES_SOCKET_BAD, watch->fd);
                                     channel->arm(watch);
                                     channel->scheduleTimeout();
                                   });
    }
  }

  // The loop tells a socket's change to readable; c-ares reads as if asked whether it is
  // readable now. It may leave bytes behind (a TCP answer is read in two steps, a datagram
  // from a stranger stops the reading), which would bring the loop no new change, so it is
  // asked again while the socket still holds some.
  void readable(const std::shared_ptr<Watch>& watch) {
    for (int round = 0;; ++round) {
      ares_process_fd(channel_, watch->fd, ARES_SOCKET_BAD);
      if (watch->closed || !watch->wantRead || !stillReadable(watch->fd)) {
        break;
      }
      if (round + 1 == readRounds) {
        watch->reading = true;
        net::post(loop_, [self = weak_from_this(), watch] {
          watch->reading = false;
          const auto channel = self.lock();
          if (!watch->closed && channel) {
            channel->readable(watch);
          }
        });
        break;
      }
    }
    arm(watch);
    scheduleTimeout();
  }

  static bool stillReadable(int fd) {
    pollfd probe{.fd = fd, .events = POLLIN, .revents = 0};
    return ::poll(&probe, 1, 0) > 0 && probe.revents != 0;
  }

  // The timer runs to the earliest time limit of a waiting query, if one is sooner than it;
  // once none waits, it stops, so that a loop with nothing else to do may end.
  void scheduleTimeout() {
    timeval room{};
    if (ares_timeout(channel_, nullptr, &room) == nullptr) {
      if (timerSet_) {
        timerSet_ = false;
        timer_.cancel();
      }
      return;
    }
    const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(room.tv_sec) +
                     std::chrono::microseconds(room.tv_usec);
    if (timerSet_ && due >= timerDue_) {
      return;
    }
    timerSet_ = true;
    timerDue_ = due;
    timer_.expires_at(due);
    timer_.async_wait([self = weak_from_this()](const error_code& ec) {
      const auto channel = self.lock();
      if (ec == net::error::operation_aborted || !channel) {
        return;
      }
      channel->timerSet_ = false;
      ares_process_fd(channel->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      channel->scheduleTimeout();
    });
  }

  net::any_io_executor loop_;
  ares_channel channel_ = nullptr;
  std::string lookups_;
  std::vector<std::shared_ptr<Watch>> watches_;
  net::steady_timer timer_;
  bool timerSet_ = false;
  std::chrono::steady_clock::time_point timerDue_;
  std::size_t waiting_ = 0;
};

// The lookups of one loop: its current channel, and those that a change of the configuration
// retired until their last query ends. Touched by the loop's thread only.
class LookupService final : public net::execution_context::service {
 public:
  static inline net::execution_context::id id;

  explicit LookupService(net::execution_context& owner) : net::execution_context::service(owner) {
    // Does nothing on Linux, but c-ares asks for it before the first channel.
    static const int initialised = ares_library_init(ARES_LIB_INIT_ALL);
    static_cast<void>(initialised);
  }

  void begin(Completion completion, const net::any_io_executor& loop, const std::string& host) {
    auto pending = std::make_shared<Pending>();
    pending->work = net::prefer(loop, net::execution::outstanding_work.tracked);
    auto slot = net::get_associated_cancellation_slot(completion);
    pending->completion.swap(completion);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Pending>(pending)](net::cancellation_type) {
        const auto waiting = weak.lock();
        if (waiting && waiting->completion) {
          answer(*waiting, std::unexpected(std::string(cancelledText)));
        }
      });
    }
    if (stopped_) {
      answer(*pending, std::unexpected(std::string("the loop has stopped")));
      return;
    }
    Channel* const channel = current(loop);
    if (channel == nullptr) {
      answer(*pending, std::unexpected(openFailure_));
      return;
    }
    // Where the hosts file comes first, what it says of a name is known here already: the
    // name's one address, or that the name servers alone would be asked. A name with a dot at
    // its end, or one that c-ares answers itself when the file lacks it, goes the whole way.
    if (hostsFirst_ && !host.ends_with('.')) {
      const HostsTable::Entry* listed = hosts_.find(host);
      if (listed != nullptr && listed->count == 1) {
        answer(*pending, std::vector<std::string>{listed->address});
        return;
      }
      if (listed == nullptr && nameServers_ && !namesLocalhost(host)) {
        nameServers_->start(host, std::move(pending));
        return;
      }
    }
    channel->start(host, std::move(pending));
  }

 private:
  // Destroying the channels answers their waiting lookups; the loop, which is going, drops
  // those answers unrun.
  void shutdown() override {
    stopped_ = true;
    retired_.clear();
    current_.reset();
    nameServers_.reset();
  }

  static bool namesLocalhost(std::string_view host) {
    return lowered(host).find("localhost") != std::string::npos;
  }

  // The channel for a new lookup: made again when /etc/resolv.conf has changed, so that a
  // network that changed under a long-running proxy is followed; and the hosts file read again
  // when it has changed.
  Channel* current(const net::any_io_executor& loop) {
    const auto now = std::chrono::steady_clock::now();
    if (checked_ && now - lastCheck_ < recheckAfter) {
      return current_.get();
    }
    checked_ = true;
    lastCheck_ = now;
    std::erase_if(retired_, [](const auto& channel) { return channel->waiting() == 0; });
    // Stamped before it is read, so that a change while reading shows at the next look.
    if (const FileStamp hosts = stampOf(hostsFile()); hosts != hostsStamp_) {
      hostsStamp_ = hosts;
      hosts_.read(hostsFile());
    }
    const FileStamp stamp = stampOf(resolverConfiguration);
    if (current_ && stamp == stamp_) {
      return current_.get();
    }
    stamp_ = stamp;
    for (std::shared_ptr<Channel>* old : {&current_, &nameServers_}) {
      if (*old && (*old)->waiting() > 0) {
        retired_.push_back(std::move(*old));
      }
      old->reset();
    }
    hostsFirst_ = false;
    auto fresh = std::make_shared<Channel>(loop);
    if (auto failure = fresh->open(false)) {
      openFailure_ = std::move(*failure);
      return nullptr;
    }
    current_ = std::move(fresh);
    // The usual order, the file and then the name servers: a name the file lacks needs the
    // name servers alone.
    hostsFirst_ = current_->lookups().starts_with('f');
    if (current_->lookups() == "fb") {
      auto servers = std::make_shared<Channel>(loop);
      if (!servers->open(true) && servers->lookups() == "b") {
        nameServers_ = std::move(servers);
      }
    }
    return current_.get();
  }

  std::shared_ptr<Channel> current_;
  std::shared_ptr<Channel> nameServers_;  // asks no hosts file; only with the usual order
  std::vector<std::shared_ptr<Channel>> retired_;
  FileStamp stamp_;
  HostsTable hosts_;
  FileStamp hostsStamp_;
  bool hostsFirst_ = false;
  bool checked_ = false;
  std::chrono::steady_clock::time_point lastCheck_;
  std::string openFailure_;
  bool stopped_ = false;
};

template <class Token>
auto asyncLookUp(LookupService& service, const net::any_io_executor& loop, std::string host, Token&& token) {
  return net::async_initiate<Token, void(LookupAnswer)>(
      [](Completion completion, LookupService* on, const net::any_io_executor& at, const std::string& name) {
        on->begin(std::move(completion), at, name);
      },
      token, &service, loop, std::move(host));
}

}  // namespace

Task<LookupAnswer> lookUp(std::string_view host, LookupCancel& cancel) {
  if (host.empty() || host.find('\0') != std::string_view::npos) {
    co_return std::unexpected(std::string("no host name"));
  }
  if (cancel.cancelled()) {
    co_return std::unexpected(std::string(cancelledText));
  }
  const net::any_io_executor loop = co_await net::this_coro::executor;
  auto& service = net::use_service<LookupService>(net::query(loop, net::execution::context));
  co_return co_await asyncLookUp(service, loop, std::string(host),
                                 net::bind_cancellation_slot(cancel.slot(), net::use_awaitable));
}

LookupAnswer systemResolver(std::string_view host) {
  if (host.empty() || host.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("no host name"));
  }
  const std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* found = nullptr;
  const int status = getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    return std::unexpected(std::string(gai_strerror(status)));
  }
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
  std::vector<std::string> addresses;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (auto text = numericAddress(entry->ai_addr, entry->ai_addrlen)) {
      addresses.push_back(std::move(*text));
    }
  }
  if (addresses.empty()) {
    return std::unexpected(std::string("no address"));
  }
  return addresses;
}

}  // namespace vesk
