/*
 * Stores client settings in the HKLM client key through the client-scope DataProtection. Writing
 * always seals the value; reading opens a sealed value and hands a plain one back unchanged.
 */
#include "platform/protect/protected_value.h"

namespace kavu::platform {

ProtectResult ReadProtectedClientValue(Registry& registry, const Machine& machine,
                                       std::string_view name, std::string* value) {
  value->clear();
  std::optional<std::string> stored =
      ReadRegString(registry, Hive::kLocalMachine, kClientKey, name);
  // A missing key or value is not a failure: the result is kOk with an empty value.
  if (!stored) return ProtectResult::kOk;
  ProtectResult result = ProtectResult::kOk;
  if (DataProtection::IsSealed(*stored)) {
    // Open clears `value` on any failure, so a value that does not open reads as empty.
    result = DataProtection(machine, ProtectScope::kClient).Open(*stored, value);
  } else {
    *value = *stored;
  }
  // The registry copy is wiped whether it was sealed or plain.
  WipeString(*stored);
  return result;
}

ProtectResult WriteProtectedClientValue(Registry& registry, const Machine& machine,
                                        std::string_view name, std::string_view plain) {
  std::string sealed;
  ProtectResult result = DataProtection(machine, ProtectScope::kClient).Seal(plain, &sealed);
  if (result != ProtectResult::kOk) return result;
  // A refused registry write is reported as kKeyFailed, as the header states.
  if (WriteRegString(registry, Hive::kLocalMachine, kClientKey, name, sealed) != kErrorSuccess) {
    return ProtectResult::kKeyFailed;
  }
  return ProtectResult::kOk;
}

}  // namespace kavu::platform
