#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/machine/machine.h"
#include "platform/registry/registry.h"

namespace kavu {

// The farm key: 32 random bytes that every server of a farm holds, sealed for the machine in
// HKLM LocalParams FarmKey. A server joins a farm only with an ADDSVR line signed under it.
inline constexpr std::string_view kFarmKeyValue = "FarmKey";
inline constexpr size_t kFarmKeyBytes = 32;
// How far the time of an ADDSVR line may stand from the receiver's clock.
inline constexpr int64_t kAddServerWindowSeconds = 300;

enum class FarmKeyResult { kOk, kMissing, kAccessDenied, kUnreadable, kWriteFailed };

// Reads and opens the key (binary, kFarmKeyBytes long) into `key`; `key` is empty unless kOk.
FarmKeyResult ReadFarmKey(platform::Registry& registry, const platform::Machine& machine,
                          std::string* key);
FarmKeyResult WriteFarmKey(platform::Registry& registry, const platform::Machine& machine,
                           std::string_view key);
// A new random key.
std::string MakeFarmKey();
std::string DescribeFarmKeyResult(FarmKeyResult result);

// Lower-case hex, and back: exactly 64 hex digits of either case, else false.
std::string FarmKeyToHex(std::string_view key);
bool FarmKeyFromHex(std::string_view hex, std::string* key);

// What follows "ADDSVR": name "|" time (decimal Unix seconds) "|" lower-case hex
// HMAC-SHA256("ADDSVR|" name "|" time) under the key.
struct AddServerRequest {
  std::string name;
  int64_t time = 0;
  std::string mac;
};
std::string AddServerMac(std::string_view key, std::string_view name, int64_t time);
std::string BuildAddServerLine(std::string_view key, std::string_view name, int64_t time);
// Splits the argument at its last two "|"; false without a name, without them or without a
// canonical decimal time.
bool ParseAddServerArgument(std::string_view argument, AddServerRequest* request);
// True when the MAC is the one the key gives (compared in constant time).
bool AddServerMacValid(std::string_view key, const AddServerRequest& request);

}  // namespace kavu
