#pragma once

#include <cstdint>

// The status words the simulated card answers. The card keeps its own list, apart from the
// module's, so that a wrong constant on one side shows up as a failing exchange.
namespace cardsim::sw {

constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kBytesAvailable = 0x6100;  // | count, T=0 data waiting for GET RESPONSE
constexpr uint16_t kFileDeactivated = 0x6283;
constexpr uint16_t kVerifyFailed = 0x63C0;  // | tries left
constexpr uint16_t kNoInformation = 0x6300;
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kSecurityNotSatisfied = 0x6982;
constexpr uint16_t kAuthBlocked = 0x6983;
constexpr uint16_t kConditionsNotSatisfied = 0x6985;
constexpr uint16_t kNoCurrentEf = 0x6986;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kFileNotFound = 0x6A82;
constexpr uint16_t kNotEnoughMemory = 0x6A84;
constexpr uint16_t kWrongP1P2 = 0x6A86;
constexpr uint16_t kReferenceNotFound = 0x6A88;
constexpr uint16_t kFileExists = 0x6A89;
constexpr uint16_t kWrongOffset = 0x6B00;
constexpr uint16_t kWrongLe = 0x6C00;  // | exact length
constexpr uint16_t kInsNotSupported = 0x6D00;
constexpr uint16_t kClaNotSupported = 0x6E00;

}  // namespace cardsim::sw
