#pragma once

// Counts the heap a program holds: replaces the global operator new and
// delete with ones that count, for each allocation, the bytes malloc hands
// out with their chunk header. The replacements are definitions: include this
// in exactly one source file of a program, which then has every allocation
// made through new counted (its libraries' too).

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace testing_support::heap {

inline std::atomic<long long> inUseBytes{0};
inline std::atomic<long long> peakBytes{0};

// The bytes held now, and the most held since the last resetPeak.
inline long long inUse() {
    return inUseBytes.load();
}
inline long long peak() {
    return peakBytes.load();
}
inline void resetPeak() {
    peakBytes.store(inUseBytes.load());
}

inline long long chunkOf(void* p) {
    return static_cast<long long>(malloc_usable_size(p) + sizeof(std::size_t));
}

// Null when malloc has nothing left.
inline void* allocate(std::size_t size) noexcept {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) return nullptr;
    const long long bytes = chunkOf(p);
    const long long now = inUseBytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    long long peak = peakBytes.load(std::memory_order_relaxed);
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return p;
}

inline void release(void* p) noexcept {
    if (p == nullptr) return;
    inUseBytes.fetch_sub(chunkOf(p), std::memory_order_relaxed);
    std::free(p);
}

inline void* allocateOrThrow(std::size_t size) {
    void* p = allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace testing_support::heap

void* operator new(std::size_t size) {
    return testing_support::heap::allocateOrThrow(size);
}
void* operator new[](std::size_t size) {
    return testing_support::heap::allocateOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return testing_support::heap::allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return testing_support::heap::allocate(size);
}
void operator delete(void* p) noexcept {
    testing_support::heap::release(p);
}
void operator delete[](void* p) noexcept {
    testing_support::heap::release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    testing_support::heap::release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    testing_support::heap::release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    testing_support::heap::release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    testing_support::heap::release(p);
}
