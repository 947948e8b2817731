#pragma once

#include "pkcs11/Slot.h"

// A PC/SC transaction on a slot's card for the life of the guard: begun in the constructor
// (which throws when it cannot begin, and then leaves nothing to end), ended on every way out.
class CardTransaction {
  public:
    explicit CardTransaction(CSlot& slot) : slot_(slot) { slot_.BeginTransaction(); }
    ~CardTransaction() { slot_.EndTransaction(); }
    CardTransaction(const CardTransaction&) = delete;
    CardTransaction& operator=(const CardTransaction&) = delete;

  private:
    CSlot& slot_;
};
