// The header lines of one request or one reply, and their reuse by the next request on the
// same loop: a list that goes back to its loop keeps its lines' storage, so a request whose
// headers are like the last one's allocates nothing for them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

// Name and value pairs in the order added; names compare without regard to case.
class HeaderList {
 public:
  using Line = std::pair<std::string, std::string>;
  using Iterator = std::vector<Line>::const_iterator;

  HeaderList() = default;
  HeaderList(const HeaderList&) = default;
  HeaderList& operator=(const HeaderList&) = default;
  // What a list was moved from is empty.
  HeaderList(HeaderList&& other) noexcept
      : lines_(std::move(other.lines_)), used_(std::exchange(other.used_, 0)) {}
  HeaderList& operator=(HeaderList&& other) noexcept {
    lines_ = std::move(other.lines_);
    used_ = std::exchange(other.used_, 0);
    other.lines_.clear();
    return *this;
  }
  ~HeaderList() = default;

  void add(std::string_view name, std::string_view value);
  // Replaces every line of `name` by one line at the end.
  void set(std::string_view name, std::string_view value);
  // The value of the first line of `name`; empty when there is none.
  [[nodiscard]] std::string_view get(std::string_view name) const;

  [[nodiscard]] Iterator begin() const { return lines_.begin(); }
  [[nodiscard]] Iterator end() const { return lines_.begin() + static_cast<std::ptrdiff_t>(used_); }
  [[nodiscard]] std::size_t size() const { return used_; }
  [[nodiscard]] bool empty() const { return used_ == 0; }

  // No lines; their storage stays for the next ones.
  void clear() { used_ = 0; }
  // Bytes of storage held, lines in use or not.
  [[nodiscard]] std::size_t held() const;

 private:
  std::vector<Line> lines_;  // the first `used_` are the list; the rest are storage
  std::size_t used_ = 0;
};

// A list from the calling thread's spares, or a new one when it has none. Each loop is one
// thread, so its requests share its spares.
HeaderList spareHeaders();
// Gives `list` back to the calling thread's spares, cleared. One that grew large (a page's
// huge cookie) is freed instead of kept.
void recycleHeaders(HeaderList&& list) noexcept;

// A spare list for as long as it lives.
class HeaderLease {
 public:
  HeaderLease() : list_(spareHeaders()) {}
  ~HeaderLease() { recycleHeaders(std::move(list_)); }
  HeaderLease(const HeaderLease&) = delete;
  HeaderLease& operator=(const HeaderLease&) = delete;
  HeaderLease(HeaderLease&&) = delete;
  HeaderLease& operator=(HeaderLease&&) = delete;

  HeaderList& operator*() { return list_; }
  const HeaderList& operator*() const { return list_; }
  HeaderList* operator->() { return &list_; }
  const HeaderList* operator->() const { return &list_; }

 private:
  HeaderList list_;
};

}  // namespace vesk
