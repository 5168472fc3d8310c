// Numbered events (R lines), data records (D lines) and sealed values of the diagnostic log.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "bootrelay/log/event_ids.h"
#include "platform/sealing.h"

namespace bootrelay {

// Queues "R,T,L,M,F,S,C"; flushed when `level` is kLevelError or above. Any thread.
void LogEvent(std::uint8_t level, EventSource source, std::uint32_t step, std::int64_t code = 0);

// Queues "D,T,L,M,F,K,Y,V" with `value` as it stands. Any thread.
void LogData(std::uint8_t level, EventSource source, std::uint32_t key, char16_t type, bool flush,
             std::u16string_view value);

// The sealed form of a value: Base64 of a sealed box to the build's sealing key over the value's
// UTF-8 bytes, 4 * ceil((n + 48) / 3) characters. Empty for an empty value (and for invalid
// UTF-16); "---" is sealed instead while the sealing library is not ready; "ERROR(1)" when sealing
// fails and "ERROR(2)" when Base64 fails. Any thread.
std::string SealText(std::u16string_view text);
std::string SealBytes(std::span<const std::uint8_t> bytes);

// Runs at every log open: initialises the sealing library unless that already succeeded. A failed
// initialisation is tried again at the next open.
void InitialiseSealing();

// The public key that values are sealed to (a build setting).
const platform::SealingPublicKey& SealingKey();

// True when SealingKey() is the test key, whose secret half is in the repository (Linux and test
// builds; a deliverable build refuses it at configure time unless explicitly allowed).
bool SealingKeyIsTestKey();

namespace internal {
// Test hooks. REQUIRES: the log is closed.
using SealingInitialiser = int (*)();
void SetSealingInitialiserForTest(SealingInitialiser initialiser);  // null: the real library
void ResetSealingStateForTest();
}  // namespace internal

}  // namespace bootrelay
