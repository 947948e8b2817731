/*
 * Replaces the global operator new and delete so that a block's bytes can be examined in the
 * moment before they go back to malloc. Every replaced delete ends in Look, which does nothing
 * until Arm, then either searches the block for the secret or appends it to a growing record that
 * Freed searches later. The watch's state is global, so only one watch can exist at a time.
 */
#include "FreedMemoryWatch.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::atomic<bool> g_armed{false};
std::atomic<bool> g_sawSecret{false};
const unsigned char* g_secret = nullptr;
size_t g_secretLength = 0;
// The recording watch's copies, one after another, in memory of malloc's own so that keeping
// them frees nothing that the watch would look at.
bool g_recording = false;
unsigned char* g_record = nullptr;
size_t g_recordLength = 0;

void Keep(const void* block, size_t size) {
    // The extra byte is for the separator: blocks of 16 and 8 bytes bring the record to 17, then
    // 26.
    auto* grown = static_cast<unsigned char*>(std::realloc(g_record, g_recordLength + size + 1));
    if (grown == nullptr) std::abort();
    g_record = grown;
    std::memcpy(g_record + g_recordLength, block, size);
    // A separator, so that two neighbouring blocks never make up a secret between them.
    g_record[g_recordLength + size] = 0xA5;
    g_recordLength += size + 1;
}

void Look(void* block, size_t size) {
    if (block == nullptr || !g_armed.load()) return;
    if (g_recording) {
        Keep(block, size);
        return;
    }
    // memmem finds an empty needle in any block, so without this check every free would count as a
    // hit.
    if (g_secretLength == 0) return;
    if (memmem(block, size, g_secret, g_secretLength) != nullptr) g_sawSecret = true;
}

void* Allocate(size_t size) {
    // malloc(0) may return null, which would be mistaken for exhausted memory.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

}  // namespace

FreedMemoryWatch::FreedMemoryWatch() { g_recording = true; }

FreedMemoryWatch::FreedMemoryWatch(ByteVector secret) : secret_(std::move(secret)) {
    // Points into secret_'s own buffer, so it is valid only while this object lives.
    g_secret = secret_.data();
    g_secretLength = secret_.size();
    g_sawSecret = false;
}

FreedMemoryWatch::~FreedMemoryWatch() {
    // Must come first: secret_ is freed after this body and would otherwise be found as a leak.
    Disarm();
    g_secret = nullptr;
    g_secretLength = 0;
    g_recording = false;
    std::free(g_record);
    g_record = nullptr;
    g_recordLength = 0;
}

void FreedMemoryWatch::Arm() { g_armed = true; }
void FreedMemoryWatch::Disarm() { g_armed = false; }
bool FreedMemoryWatch::SawSecret() const { return g_sawSecret.load(); }
bool FreedMemoryWatch::Freed(const ByteVector& secret) const {
    return !secret.empty() && g_record != nullptr &&
           memmem(g_record, g_recordLength, secret.data(), secret.size()) != nullptr;
}

// Remembers the earlier state, so a nested pause does not arm the watch again when it ends.
FreedMemoryWatch::Pause::Pause() : wasArmed_(g_armed.exchange(false)) {}
FreedMemoryWatch::Pause::~Pause() { g_armed = wasArmed_; }

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}

void operator delete(void* block) noexcept {
    // No size is passed here, so the whole usable block is examined, which can exceed the size
    // requested.
    if (block != nullptr) Look(block, malloc_usable_size(block));
    std::free(block);
}
void operator delete[](void* block) noexcept { operator delete(block); }
void operator delete(void* block, size_t size) noexcept {
    Look(block, size);
    std::free(block);
}
void operator delete[](void* block, size_t size) noexcept { operator delete(block, size); }
void operator delete(void* block, const std::nothrow_t&) noexcept { operator delete(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { operator delete(block); }
