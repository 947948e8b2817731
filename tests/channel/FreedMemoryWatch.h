#pragma once

#include <cstddef>

#include "channel/ByteVector.h"

// Looks into every heap block the test program frees while the watch is armed, for a secret
// that was left in it. The program's operator new and delete are replaced for this (in
// FreedMemoryWatch.cpp); unarmed they only pass to malloc and free.
// Without a secret it keeps a copy of every block freed while armed instead, for secrets that
// are only known afterwards (the keys of a secure channel once it is open).
class FreedMemoryWatch {
  public:
    FreedMemoryWatch();
    explicit FreedMemoryWatch(ByteVector secret);
    ~FreedMemoryWatch();
    FreedMemoryWatch(const FreedMemoryWatch&) = delete;
    FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

    void Arm();
    void Disarm();
    // Whether a block freed while armed still held the secret.
    bool SawSecret() const;
    // Recording watch: whether a block freed while armed held the given bytes.
    bool Freed(const ByteVector& secret) const;

    // Disarms the watch for one scope: for code whose copies are not the module's (the
    // simulated readers and card keep the commands they receive).
    class Pause {
      public:
        Pause();
        ~Pause();
        Pause(const Pause&) = delete;
        Pause& operator=(const Pause&) = delete;

      private:
        bool wasArmed_;
    };

  private:
    ByteVector secret_;
};
