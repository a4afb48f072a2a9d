// The platform's 32-bit atomic helpers, with its conventions: inc and dec return the value
// before the change; release_cas returns 0 when *addr held old_value and now holds new_value.
#pragma once

#include <cstdint>

inline int32_t android_atomic_inc(volatile int32_t* addr) {
  return __atomic_fetch_add(addr, 1, __ATOMIC_SEQ_CST);
}

inline int32_t android_atomic_dec(volatile int32_t* addr) {
  return __atomic_fetch_sub(addr, 1, __ATOMIC_SEQ_CST);
}

inline int android_atomic_release_cas(int32_t old_value, int32_t new_value,
                                      volatile int32_t* addr) {
  return __atomic_compare_exchange_n(addr, &old_value, new_value, false, __ATOMIC_RELEASE,
                                     __ATOMIC_RELAXED)
             ? 0
             : 1;
}
