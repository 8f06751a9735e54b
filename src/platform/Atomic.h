// Relaxed and sequentially consistent access to plain record fields that more
// than one thread reads or writes (flags, sockets, statistics). The records are
// plain memory handed over by the host, so the fields are plain integers and the
// atomic access is made here, not by the field's type.
#pragma once

#include <cstdint>

template <typename T>
inline T AtomicLoad(const T &field) {
  return __atomic_load_n(&field, __ATOMIC_SEQ_CST);
}
template <typename T>
inline void AtomicStore(T &field, T value) {
  __atomic_store_n(&field, value, __ATOMIC_SEQ_CST);
}
template <typename T>
inline T AtomicExchange(T &field, T value) {
  return __atomic_exchange_n(&field, value, __ATOMIC_SEQ_CST);
}
template <typename T>
inline T AtomicAdd(T &field, T value) {
  return __atomic_add_fetch(&field, value, __ATOMIC_SEQ_CST);
}
template <typename T>
inline T RelaxedLoad(const T &field) {
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
}
template <typename T>
inline void RelaxedStore(T &field, T value) {
  __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}
template <typename T>
inline void RelaxedAdd(T &field, T value) {
  __atomic_fetch_add(&field, value, __ATOMIC_RELAXED);
}
