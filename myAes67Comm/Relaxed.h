// Relaxed atomic access to words that the period step, the receive handler and
// the control requests share without locks. Each word is written whole; the
// atomics only make that defined behaviour (and visible to ThreadSanitizer).
#pragma once

#include <atomic>

namespace sonvex {

template <typename T>
inline T ld(const T& word) {
  return std::atomic_ref<T>(const_cast<T&>(word)).load(std::memory_order_relaxed);
}

template <typename T, typename V>
inline void st(T& word, V value) {
  std::atomic_ref<T>(word).store(static_cast<T>(value), std::memory_order_relaxed);
}

}  // namespace sonvex
