// What every target does when a property fails: it says which one, and what the target saw
// where it keeps that, then aborts, which makes the input a finding.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <source_location>

namespace vesk::fuzz {

// Set by a target that has more to show with a failed property (what came back, say).
inline void (*showOnFailure)() = nullptr;

[[noreturn]] inline void fail(std::source_location where = std::source_location::current()) {
  (void)std::fprintf(stderr, "property failed at %s:%u\n", where.file_name(), where.line());
  if (showOnFailure != nullptr) {
    showOnFailure();
  }
  std::abort();
}

inline void require(bool holds, std::source_location where = std::source_location::current()) {
  if (!holds) {
    fail(where);
  }
}

}  // namespace vesk::fuzz
