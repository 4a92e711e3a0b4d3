// Name lookups on Windows: the system's own resolver (its hosts file, its DNS client and that
// client's cache), asked with GetAddrInfoExW's overlapped form. The system answers on a thread
// of its own pool; the answer is posted back to the caller's loop, which never waits for it.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "proxy/main/common/wide_text_windows.h"
#include "proxy/main/policy/lookup.h"
#include "proxy/main/policy/policy.h"
#include "proxy/main/transport/loops.h"

// mingw-w64 10 exports it but does not declare it.
extern "C" int WSAAPI GetAddrInfoExCancel(LPHANDLE lpHandle);

namespace vesk {

namespace net = boost::asio;

namespace {

constexpr std::string_view cancelledText = "the lookup was cancelled";

using Completion = net::any_completion_handler<void(LookupAnswer)>;

// The numeric text of an IPv4 or IPv6 socket address, a zone included.
std::optional<std::string> numericAddress(const sockaddr* address, std::size_t length) {
  if (address == nullptr || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) {
    return std::nullopt;
  }
  std::array<char, NI_MAXHOST> text{};
  if (::getnameinfo(address, static_cast<socklen_t>(length), text.data(), static_cast<DWORD>(text.size()),
                    nullptr, 0, NI_NUMERICHOST) != 0) {
    return std::nullopt;
  }
  return std::string(text.data());
}

LookupAnswer failure(int code) {
  return std::unexpected(std::system_category().message(code));
}

LookupAnswer answerOf(const ADDRINFOEXW* list) {
  std::vector<std::string> addresses;
  // mingw-w64 10 declares ai_next as a pointer to a struct of another spelling ("addrinfoexW"),
  // never defined: the same entry by layout.
  for (const ADDRINFOEXW* entry = list; entry != nullptr;
       entry = reinterpret_cast<const ADDRINFOEXW*>(entry->ai_next)) {
    if (auto text = numericAddress(entry->ai_addr, entry->ai_addrlen)) {
      addresses.push_back(std::move(*text));
    }
  }
  if (addresses.empty()) {
    return std::unexpected(std::string("no address"));
  }
  return addresses;
}

// One lookup, from its start to its caller's answer, shared by the caller's loop and the
// system's thread that completes it. Only the loop touches `completion`: the system's thread
// posts the answer there, and a cancel runs there too; whichever comes first answers.
struct Pending {
  OVERLAPPED overlapped{};  // first: the completion routine finds the lookup by it
  std::wstring name;
  ADDRINFOEXW* result = nullptr;
  HANDLE cancelHandle = nullptr;
  bool running = false;  // the system still works on it: a cancel may still reach it
  std::optional<Completion> completion;
  net::any_io_executor work;      // keeps the caller's loop running until the system answered
  std::shared_ptr<Pending> self;  // the system's reference, dropped once its answer is posted
};

void answer(Pending& pending, LookupAnswer result) {
  if (!pending.completion) {
    return;  // cancelled first: the late answer is dropped
  }
  Completion completion = std::move(*pending.completion);
  pending.completion.reset();
  std::move(completion)(std::move(result));
}

void CALLBACK completed(DWORD error, DWORD, LPWSAOVERLAPPED overlapped) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the OVERLAPPED is Pending's first member
  Pending* const pending = reinterpret_cast<Pending*>(overlapped);
  LookupAnswer result = error == NO_ERROR ? answerOf(pending->result) : failure(static_cast<int>(error));
  if (pending->result != nullptr) {
    ::FreeAddrInfoExW(pending->result);
    pending->result = nullptr;
  }
  std::shared_ptr<Pending> keep = std::move(pending->self);
  const net::any_io_executor loop = keep->work;
  net::post(loop, [keep = std::move(keep), result = std::move(result)]() mutable {
    keep->running = false;
    answer(*keep, std::move(result));
    keep->work = nullptr;
  });
}

void begin(Completion completion, const net::any_io_executor& loop, std::wstring name) {
  auto pending = std::make_shared<Pending>();
  pending->name = std::move(name);
  pending->work = net::prefer(loop, net::execution::outstanding_work.tracked);
  auto slot = net::get_associated_cancellation_slot(completion);
  pending->completion.emplace(std::move(completion));

  ADDRINFOEXW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  pending->self = pending;
  const int status =
      ::GetAddrInfoExW(pending->name.c_str(), nullptr, NS_ALL, nullptr, &hints, &pending->result, nullptr,
                       &pending->overlapped, reinterpret_cast<LPLOOKUPSERVICE_COMPLETION_ROUTINE>(&completed),
                       &pending->cancelHandle);
  if (status != WSA_IO_PENDING) {
    // Answered at once, or refused: the routine will not run.
    pending->self.reset();
    LookupAnswer result = status == NO_ERROR ? answerOf(pending->result) : failure(status);
    if (pending->result != nullptr) {
      ::FreeAddrInfoExW(pending->result);
      pending->result = nullptr;
    }
    net::post(pending->work, [pending, result = std::move(result)]() mutable {
      answer(*pending, std::move(result));
      pending->work = nullptr;
    });
    return;
  }
  pending->running = true;
  if (slot.is_connected()) {
    // The caller's slot outlives nothing of ours: a late cancel finds the answer given.
    slot.assign([weak = std::weak_ptr<Pending>(pending)](net::cancellation_type) {
      const auto waiting = weak.lock();
      if (!waiting) {
        return;
      }
      if (waiting->running) {
        // The routine still runs, with WSA_E_CANCELLED, and its answer is dropped.
        HANDLE handle = waiting->cancelHandle;
        static_cast<void>(::GetAddrInfoExCancel(&handle));
      }
      answer(*waiting, std::unexpected(std::string(cancelledText)));
    });
  }
}

template <class Token>
auto asyncLookUp(const net::any_io_executor& loop, std::wstring name, Token&& token) {
  return net::async_initiate<Token, void(LookupAnswer)>(
      [](Completion completion, const net::any_io_executor& at, std::wstring host) {
        begin(std::move(completion), at, std::move(host));
      },
      token, loop, std::move(name));
}

}  // namespace

Task<LookupAnswer> lookUp(std::string_view host, LookupCancel& cancel) {
  if (host.empty() || host.find('\0') != std::string_view::npos) {
    co_return std::unexpected(std::string("no host name"));
  }
  if (cancel.cancelled()) {
    co_return std::unexpected(std::string(cancelledText));
  }
  auto name = wideText(host);
  if (!name) {
    co_return std::unexpected(std::string("no host name"));
  }
  const net::any_io_executor loop = co_await net::this_coro::executor;
  co_return co_await asyncLookUp(loop, std::move(*name),
                                 net::bind_cancellation_slot(cancel.slot(), net::use_awaitable));
}

LookupAnswer systemResolver(std::string_view host) {
  if (host.empty() || host.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("no host name"));
  }
  const auto name = wideText(host);
  if (!name) {
    return std::unexpected(std::string("no host name"));
  }
  ADDRINFOEXW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOEXW* found = nullptr;
  const int status = ::GetAddrInfoExW(name->c_str(), nullptr, NS_ALL, nullptr, &hints, &found, nullptr,
                                      nullptr, nullptr, nullptr);
  if (status != NO_ERROR) {
    return failure(status);
  }
  LookupAnswer result = answerOf(found);
  ::FreeAddrInfoExW(found);
  return result;
}

}  // namespace vesk
