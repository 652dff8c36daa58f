#pragma once
// A four-byte reader-writer lock. Every shared record carries one, so it has
// to be small: std::shared_mutex would cost 56 bytes per cell.
#include <atomic>
#include <cstdint>

namespace core {

// State word: the reader count in the low 30 bits, kWriter while a writer
// holds the lock, kWaiters while a thread may be blocked in wait().
//
// A thread that has to block first sets kWaiters (with a compare-exchange on
// the value it saw) and then waits for the word to change from that value.
// An unlock that finds kWaiters set clears it and wakes every waiter; the
// ones that still cannot proceed set it again before blocking again. Unlocks
// that find it clear skip the notification, which is the common case. No
// wake-up is lost: setting kWaiters and every unlock are read-modify-writes
// of the same word, so either the unlock sees the bit (and notifies), or it
// changed the word first, the waiter's compare-exchange fails and it looks at
// the new state instead of blocking. A waiter that set the bit blocks only
// while the word still holds the value it saw, which includes a holder whose
// unlock is still to come.
class RwLock {
 public:
  RwLock() noexcept = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock_shared() noexcept {
    std::uint32_t v = state_.load(std::memory_order_relaxed);
    for (;;) {
      if ((v & kWriter) == 0) {
        if (state_.compare_exchange_weak(v, v + 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
      } else {
        v = block(v);
      }
    }
  }

  void unlock_shared() noexcept {
    // The last reader wakes the writers that wait for the readers to leave.
    if (state_.fetch_sub(1, std::memory_order_release) == (kWaiters | 1)) wake();
  }

  void lock() noexcept {
    std::uint32_t v = state_.load(std::memory_order_relaxed);
    for (;;) {
      if ((v & ~kWaiters) == 0) {
        if (state_.compare_exchange_weak(v, v | kWriter, std::memory_order_acquire, std::memory_order_relaxed)) return;
      } else {
        v = block(v);
      }
    }
  }

  void unlock() noexcept {
    // No reader can enter while kWriter is set, so the word is kWriter,
    // possibly with kWaiters; exchanging clears both at once.
    if (state_.exchange(0, std::memory_order_release) & kWaiters) state_.notify_all();
  }

 private:
  static constexpr std::uint32_t kWriter = 1u << 30;
  static constexpr std::uint32_t kWaiters = 1u << 31;

  // Waits until the word moves away from v (with kWaiters set), then returns
  // the current word for the caller to look at again.
  std::uint32_t block(std::uint32_t v) noexcept {
    if ((v & kWaiters) == 0 &&
        !state_.compare_exchange_weak(v, v | kWaiters, std::memory_order_relaxed, std::memory_order_relaxed))
      return v;  // the word changed: look again before blocking
    state_.wait(v | kWaiters, std::memory_order_relaxed);
    return state_.load(std::memory_order_relaxed);
  }

  // Clears kWaiters and wakes all waiters. A waiter that still has to block
  // sets the bit again, so clearing it here never strands one.
  void wake() noexcept {
    state_.fetch_and(~kWaiters, std::memory_order_relaxed);
    state_.notify_all();
  }

  std::atomic<std::uint32_t> state_{0};
};

static_assert(sizeof(RwLock) == 4);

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
