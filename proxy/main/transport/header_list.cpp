#include "proxy/main/transport/header_list.h"

#include <array>
#include <boost/beast/core/string.hpp>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

void HeaderList::add(std::string_view name, std::string_view value) {
  if (used_ < lines_.size()) {
    lines_[used_].first.assign(name);
    lines_[used_].second.assign(value);
  } else {
    lines_.emplace_back(name, value);
  }
  ++used_;
}

void HeaderList::set(std::string_view name, std::string_view value) {
  // The lines kept move up in their order; the ones dropped go behind them, as storage.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < used_; ++i) {
    if (boost::beast::iequals(lines_[i].first, name)) {
      continue;
    }
    if (kept != i) {
      std::swap(lines_[kept], lines_[i]);
    }
    ++kept;
  }
  used_ = kept;
  add(name, value);
}

std::string_view HeaderList::get(std::string_view name) const {
  for (const auto& [key, value] : *this) {
    if (boost::beast::iequals(key, name)) {
      return value;
    }
  }
  return {};
}

std::size_t HeaderList::held() const {
  std::size_t bytes = lines_.capacity() * sizeof(Line);
  for (const auto& [name, value] : lines_) {
    bytes += name.capacity() + value.capacity();
  }
  return bytes;
}

namespace {

// What a thread keeps: enough for the requests a loop has in flight at once, each list no
// larger than a browser's usual headers.
constexpr std::size_t spareLimit = 64;
constexpr std::size_t spareBytesLimit = 16UL * 1024UL;

// A fixed set of places: giving a list back never allocates.
struct Spares {
  std::array<HeaderList, spareLimit> lists;
  std::size_t count = 0;
};

Spares& spares() {
  thread_local Spares kept;
  return kept;
}

}  // namespace

HeaderList spareHeaders() {
  Spares& kept = spares();
  if (kept.count == 0) {
    return {};
  }
  return std::move(kept.lists[--kept.count]);
}

void recycleHeaders(HeaderList&& list) noexcept {
  list.clear();
  Spares& kept = spares();
  if (kept.count < spareLimit && list.held() <= spareBytesLimit) {
    kept.lists[kept.count++] = std::move(list);
  }
}

}  // namespace vesk
