#pragma once

#include <cstddef>

#include "channel/ByteVector.h"

// Looks into every heap block the test program frees while the watch is armed, for a secret
// that was left in it. The program's operator new and delete are replaced for this (in
// FreedMemoryWatch.cpp); unarmed they only pass to malloc and free.
class FreedMemoryWatch {
  public:
    explicit FreedMemoryWatch(ByteVector secret);
    ~FreedMemoryWatch();
    FreedMemoryWatch(const FreedMemoryWatch&) = delete;
    FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

    void Arm();
    void Disarm();
    // Whether a block freed while armed still held the secret.
    bool SawSecret() const;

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
