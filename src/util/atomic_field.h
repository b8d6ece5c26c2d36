// Plain fields that threads read and write without a lock.  The records the
// plug-ins see keep plain types (the ABI), so the core reaches such a field
// through std::atomic_ref, with the order each use needs.
#pragma once

#include <atomic>
#include <type_traits>

namespace quib {

template <typename T> T load_relaxed(const T &field) {
    return std::atomic_ref<T>(const_cast<T &>(field)).load(std::memory_order_relaxed);
}
template <typename T> T load_acquire(const T &field) {
    return std::atomic_ref<T>(const_cast<T &>(field)).load(std::memory_order_acquire);
}
template <typename T> void store_relaxed(T &field, std::type_identity_t<T> value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
template <typename T> void store_release(T &field, std::type_identity_t<T> value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

}  // namespace quib
