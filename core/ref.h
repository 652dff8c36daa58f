#pragma once
// Shared records: an intrusive atomic reference count plus a reader-writer
// lock. Ref<T> is the owning smart pointer used by handles and containers.
#include <atomic>
#include <cstdint>
#include <utility>

#include "core/rwlock.h"

namespace core {

// Number of live records of every kind. Counted only in builds configured
// with VORKA_DEBUG_RECORDS, where tests check that it returns to its
// starting value once the objects that held records are gone; otherwise
// the count is not kept and live_records() returns -1.
#ifdef VORKA_DEBUG_RECORDS
inline std::atomic<std::int64_t> g_live_records{0};
inline std::int64_t live_records() noexcept { return g_live_records.load(std::memory_order_relaxed); }
#else
inline std::int64_t live_records() noexcept { return -1; }
#endif

class Record {
 public:
#ifdef VORKA_DEBUG_RECORDS
  Record() noexcept { g_live_records.fetch_add(1, std::memory_order_relaxed); }
  ~Record() { g_live_records.fetch_sub(1, std::memory_order_relaxed); }
#else
  Record() noexcept = default;
#endif
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  void retain() const noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  // retain() for a record that no other thread can reach yet, such as one
  // just made: a plain store, not an atomic read-modify-write.
  void retain_unshared() const noexcept {
    refs_.store(refs_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  // True when the caller dropped the last reference and must destroy.
  bool release() const noexcept { return refs_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  std::uint32_t use_count() const noexcept { return refs_.load(std::memory_order_relaxed); }

  RwLock& lock() const noexcept { return lock_; }

 private:
  mutable std::atomic<std::uint32_t> refs_{1};
  mutable RwLock lock_;
};

// Owning pointer to a Record-derived T. A new record starts with count 1,
// which Ref::adopt takes over.
template <class T>
class Ref {
 public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}
  static Ref adopt(T* p) noexcept {
    Ref r;
    r.p_ = p;
    return r;
  }
  static Ref share(T* p) noexcept {
    if (p) p->retain();
    return adopt(p);
  }
  template <class... A>
  static Ref make(A&&... a) {
    return adopt(new T(std::forward<A>(a)...));
  }

  Ref(const Ref& o) noexcept : p_(o.p_) {
    if (p_) p_->retain();
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(const Ref& o) noexcept {
    Ref(o).swap(*this);
    return *this;
  }
  Ref& operator=(Ref&& o) noexcept {
    Ref(std::move(o)).swap(*this);
    return *this;
  }
  ~Ref() { reset(); }

  void reset() noexcept {
    if (p_ && p_->release()) delete p_;
    p_ = nullptr;
  }
  // Gives up ownership without touching the count.
  T* leak() noexcept { return std::exchange(p_, nullptr); }
  void swap(Ref& o) noexcept { std::swap(p_, o.p_); }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  bool operator==(const Ref& o) const noexcept { return p_ == o.p_; }

 private:
  T* p_ = nullptr;
};

}  // namespace core
