#pragma once
// A four-byte reader-writer lock. Every shared record carries one, so it has
// to be small: std::shared_mutex would cost 56 bytes per cell.
#include <atomic>
#include <cstdint>

namespace core {

class RwLock {
 public:
  RwLock() noexcept = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock_shared() noexcept {
    std::int32_t v = state_.load(std::memory_order_relaxed);
    for (;;) {
      if (v >= 0) {
        if (state_.compare_exchange_weak(v, v + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed))
          return;
      } else {
        state_.wait(v, std::memory_order_relaxed);
        v = state_.load(std::memory_order_relaxed);
      }
    }
  }

  void unlock_shared() noexcept {
    if (state_.fetch_sub(1, std::memory_order_release) == 1) state_.notify_all();
  }

  void lock() noexcept {
    std::int32_t v = 0;
    while (!state_.compare_exchange_weak(v, kWriter, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
      if (v != 0) state_.wait(v, std::memory_order_relaxed);
      v = 0;
    }
  }

  void unlock() noexcept {
    state_.store(0, std::memory_order_release);
    state_.notify_all();
  }

 private:
  static constexpr std::int32_t kWriter = -1;
  // >0: that many readers; 0: free; -1: one writer.
  std::atomic<std::int32_t> state_{0};
};

class ReadGuard {
 public:
  explicit ReadGuard(const RwLock& l) noexcept : l_(const_cast<RwLock&>(l)) { l_.lock_shared(); }
  ~ReadGuard() { l_.unlock_shared(); }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;

 private:
  RwLock& l_;
};

class WriteGuard {
 public:
  explicit WriteGuard(const RwLock& l) noexcept : l_(const_cast<RwLock&>(l)) { l_.lock(); }
  ~WriteGuard() { l_.unlock(); }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;

 private:
  RwLock& l_;
};

}  // namespace core
