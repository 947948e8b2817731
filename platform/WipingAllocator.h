#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace platform {

// Overwrites n bytes with zero in a way the optimiser keeps.
inline void WipeMemory(void* p, std::size_t n) {
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = 0;
}

// An allocator that zeroes every block before it gives it back, so that neither a vector that
// goes away nor one that grows and moves its bytes leaves a copy of them in freed memory.
template <class T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept {
        WipeMemory(p, n * sizeof(T));
        ::operator delete(p);
    }

    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

// The byte buffer of the whole module: file contents, APDUs, keys and PINs alike.
using WipedBytes = std::vector<unsigned char, WipingAllocator<unsigned char>>;

}  // namespace platform
