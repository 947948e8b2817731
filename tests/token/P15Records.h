#pragma once

// The simulator's directory-record builders under the tests' short names.

#include "cardsim/P15Records.h"

namespace p15test {

namespace der = cardsim::der;
using namespace cardsim::p15;

}  // namespace p15test
