#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/rwlock.h"

namespace {

using namespace std::chrono_literals;

// A lost wake-up leaves a thread blocked for good, so the test would hang:
// this aborts the whole run with a message instead once the limit passes.
class Watchdog {
 public:
  Watchdog(const char* what, std::chrono::seconds limit)
      : thread_([this, what, limit] {
          std::unique_lock lk(m_);
          if (!cv_.wait_for(lk, limit, [this] { return done_; })) {
            std::fprintf(stderr, "RwLock test '%s' still running after %llds: a thread never woke up\n", what,
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lk(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

TEST(RwLock, BlockedThreadsWakeWhenTheHolderLeaves) {
  Watchdog dog("BlockedThreadsWakeWhenTheHolderLeaves", 60s);
  core::RwLock lock;

  // Readers share the lock: a second reader gets in while one holds it.
  lock.lock_shared();
  std::atomic<bool> second_reader_in{false};
  std::thread([&] {
    core::ReadGuard g(lock);
    second_reader_in = true;
  }).join();
  EXPECT_TRUE(second_reader_in);

  // A writer waits for the reader, and wakes when it leaves.
  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    core::WriteGuard g(lock);
    writer_in = true;
  });
  std::this_thread::sleep_for(50ms);  // long enough for the writer to block
  EXPECT_FALSE(writer_in);
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(writer_in);

  // Several readers and a writer wait for a writer; all get in after it leaves.
  lock.lock();
  std::atomic<int> entered{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      if (i == 3) {
        core::WriteGuard g(lock);
        ++entered;
      } else {
        core::ReadGuard g(lock);
        ++entered;
      }
    });
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(entered.load(), 0);
  lock.unlock();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(entered.load(), 4);

  // The lock is free again for both kinds.
  std::atomic<bool> again{false};
  std::thread([&] {
    { core::WriteGuard g(lock); }
    { core::ReadGuard g(lock); }
    again = true;
  }).join();
  EXPECT_TRUE(again);
}

// Round after round a holder takes the lock, two threads queue up behind it
// and the holder lets go after a random pause, so the release lands at
// different points of their way into waiting, sleeping included. The holder
// then waits for both to get through before the next round; with no other
// traffic to wake a thread by chance, a single lost wake-up stops the test.
TEST(RwLock, EveryHandOffWakesTheQueuedThreads) {
  Watchdog dog("EveryHandOffWakesTheQueuedThreads", 120s);
  core::RwLock lock;
  constexpr int kRounds = 3000;
  // Per round: bit 0 the holder writes, bits 1 and 2 which queued thread writes.
  std::vector<unsigned> modes(kRounds);
  std::mt19937 rng(42);
  for (auto& m : modes) m = rng() % 8;
  std::atomic<int> round{-1};   // set by the holder once it holds the round's lock
  std::atomic<int> through{0};  // queued threads that got the lock this round
  std::atomic<int> violations{0};
  std::atomic<int> writers_inside{0};

  auto queued = [&](int id) {
    for (int r = 0; r < kRounds; ++r) {
      while (round.load() < r) std::this_thread::yield();
      if (modes[r] >> (1 + id) & 1) {
        core::WriteGuard g(lock);
        if (writers_inside.fetch_add(1) != 0) ++violations;
        writers_inside.fetch_sub(1);
      } else {
        core::ReadGuard g(lock);
        if (writers_inside.load() != 0) ++violations;
      }
      ++through;
    }
  };
  std::thread a(queued, 0), b(queued, 1);
  std::mt19937 pause_rng(7);
  for (int r = 0; r < kRounds; ++r) {
    const bool write = modes[r] & 1;
    if (write) {
      lock.lock();
      writers_inside.fetch_add(1);
    } else {
      lock.lock_shared();
    }
    round.store(r);
    // Mostly a spin of 0 to 20 microseconds, while the queued threads
    // announce themselves and spin; now and then a sleep of a millisecond or
    // more, which lets them go to sleep too.
    if (pause_rng() % 8 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(1000 + pause_rng() % 2000));
    } else {
      const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(pause_rng() % 20000);
      while (std::chrono::steady_clock::now() < until) {}
    }
    if (write) {
      writers_inside.fetch_sub(1);
      lock.unlock();
    } else {
      lock.unlock_shared();
    }
    while (through.load() < 2) std::this_thread::yield();
    through.store(0);
  }
  a.join();
  b.join();
  EXPECT_EQ(violations.load(), 0);
}

// Readers and writers hammer one lock. Writers bump two plain counters one
// after the other; readers must always see them equal and never going back.
// Short sleeps inside some critical sections make the others actually block,
// so the waiting and waking paths run many times over; a lost wake-up shows
// as a hang, which the watchdog turns into an abort.
TEST(RwLock, MixedReadersAndWritersKeepInvariantsAndNeverHang) {
  Watchdog dog("MixedReadersAndWritersKeepInvariantsAndNeverHang", 120s);
  core::RwLock lock;
  std::uint64_t first = 0, second = 0;  // guarded by lock
  std::atomic<int> readers_inside{0};
  std::atomic<int> writers_inside{0};
  std::atomic<int> violations{0};

  constexpr int kThreads = 8;
  constexpr int kOps = 20000;
  std::vector<int> writes(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
      // Threads differ in their mix: from mostly reading to mostly writing.
      const unsigned write_percent = 10u + 12u * static_cast<unsigned>(t);
      std::uint64_t last_seen = 0;
      for (int i = 0; i < kOps; ++i) {
        const bool write = rng() % 100 < write_percent;
        const bool linger = rng() % 256 == 0;
        if (write) {
          core::WriteGuard g(lock);
          if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) ++violations;
          ++first;
          if (linger) std::this_thread::sleep_for(50us);
          ++second;
          ++writes[t];
          writers_inside.fetch_sub(1);
        } else {
          core::ReadGuard g(lock);
          readers_inside.fetch_add(1);
          if (writers_inside.load() != 0) ++violations;
          const std::uint64_t a = first;
          if (linger) std::this_thread::sleep_for(50us);
          const std::uint64_t b = second;
          if (a != b || a < last_seen) ++violations;
          last_seen = a;
          readers_inside.fetch_sub(1);
        }
        if (rng() % 64 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& th : threads) th.join();

  std::uint64_t total = 0;
  for (int w : writes) total += static_cast<std::uint64_t>(w);
  EXPECT_EQ(violations.load(), 0);
  core::ReadGuard g(lock);
  EXPECT_EQ(first, total);
  EXPECT_EQ(second, total);
}

}  // namespace
