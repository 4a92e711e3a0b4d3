// Test support: a signal that does nothing, sent to one thread every so often, so that its
// blocking system calls fail with EINTR the way libFuzzer's timer makes them fail now and then.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <stop_token>
#include <thread>

namespace vesk::test {

class SignalNoise {
 public:
  static constexpr int signal = SIGUSR1;

  // Sends `signal` to `target` every `every` until destroyed.
  SignalNoise(std::chrono::microseconds every, pthread_t target) {
    struct sigaction quiet {};
    quiet.sa_handler = [](int) { landed_.fetch_add(1, std::memory_order_relaxed); };
    sigemptyset(&quiet.sa_mask);
    quiet.sa_flags = 0;  // no SA_RESTART: an interrupted call answers EINTR
    ::sigaction(signal, &quiet, &before_);
    sender_ = std::jthread([every, target](const std::stop_token& stop) {
      while (!stop.stop_requested()) {
        std::this_thread::sleep_for(every);
        ::pthread_kill(target, signal);
      }
    });
  }
  // The sender stops before the handler goes: the signal's own default would end the process.
  ~SignalNoise() {
    sender_.request_stop();
    sender_.join();
    ::sigaction(signal, &before_, nullptr);
  }
  SignalNoise(const SignalNoise&) = delete;
  SignalNoise& operator=(const SignalNoise&) = delete;
  SignalNoise(SignalNoise&&) = delete;
  SignalNoise& operator=(SignalNoise&&) = delete;

  // How many signals the handler has taken in this process: a check that the noise landed.
  static std::size_t landed() { return landed_.load(std::memory_order_relaxed); }

 private:
  static_assert(std::atomic<std::size_t>::is_always_lock_free, "the handler's counter must be signal-safe");
  static inline std::atomic<std::size_t> landed_{0};
  struct sigaction before_ {};
  std::jthread sender_;
};

}  // namespace vesk::test
