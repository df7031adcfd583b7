/*
 * Keeps the farm key sealed for this machine in the registry, and signs and checks ADDSVR join
 * arguments with it. ReadFarmKey and WriteFarmKey move the 32-byte key between the caller and the
 * sealed value, and report each outcome as a FarmKeyResult that DescribeFarmKeyResult turns into
 * text. FarmKeyToHex and FarmKeyFromHex carry the key as 64 hex digits. The sender builds its line
 * with BuildAddServerLine. The receiver splits it with ParseAddServerArgument, and
 * AddServerMacValid recomputes the MAC through AddServerMac, so both ends hash the same message.
 */
#include "shared/farm_key.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "platform/base/hex.h"
#include "platform/base/number.h"
#include "platform/protect/data_protection.h"
#include "shared/farm_protocol.h"

namespace kavu {

using platform::DataProtection;
using platform::ProtectResult;

FarmKeyResult ReadFarmKey(platform::Registry& registry, const platform::Machine& machine,
                          std::string* key) {
  // Cleared first, so a missing value returns with `key` empty.
  key->clear();
  std::optional<std::string> sealed = platform::ReadRegString(
      registry, platform::Hive::kLocalMachine, platform::kLocalParamsKey, kFarmKeyValue);
  // An empty stored value counts as missing, the same as no value at all.
  if (!sealed || sealed->empty()) return FarmKeyResult::kMissing;
  // Only a sealed key counts: a value written in the clear by hand is refused.
  ProtectResult opened = DataProtection(machine).Open(*sealed, key);
  if (opened == ProtectResult::kAccessDenied) return FarmKeyResult::kAccessDenied;
  // An open that succeeds but yields other than 32 bytes is treated as damaged, and whatever was
  // opened is wiped.
  if (opened != ProtectResult::kOk || key->size() != kFarmKeyBytes) {
    platform::WipeString(*key);
    return FarmKeyResult::kUnreadable;
  }
  return FarmKeyResult::kOk;
}

FarmKeyResult WriteFarmKey(platform::Registry& registry, const platform::Machine& machine,
                           std::string_view key) {
  // A key of the wrong length is refused before sealing, so the empty string from a failed
  // MakeFarmKey ends here as kWriteFailed.
  if (key.size() != kFarmKeyBytes) return FarmKeyResult::kWriteFailed;
  std::string sealed;
  ProtectResult result = DataProtection(machine).Seal(key, &sealed);
  if (result == ProtectResult::kAccessDenied) return FarmKeyResult::kAccessDenied;
  if (result != ProtectResult::kOk) return FarmKeyResult::kWriteFailed;
  platform::RegResult r = platform::WriteRegString(
      registry, platform::Hive::kLocalMachine, platform::kLocalParamsKey, kFarmKeyValue, sealed);
  if (r == platform::kErrorAccessDenied) return FarmKeyResult::kAccessDenied;
  return r == platform::kErrorSuccess ? FarmKeyResult::kOk : FarmKeyResult::kWriteFailed;
}

std::string MakeFarmKey() {
  std::string key(kFarmKeyBytes, '\0');
  // Any result but 1 returns the empty string rather than a partly filled key.
  if (RAND_priv_bytes(reinterpret_cast<unsigned char*>(key.data()), kFarmKeyBytes) != 1) {
    return {};
  }
  return key;
}

std::string DescribeFarmKeyResult(FarmKeyResult result) {
  switch (result) {
    case FarmKeyResult::kOk:
      return "done";
    case FarmKeyResult::kMissing:
      return "no farm key is set";
    case FarmKeyResult::kAccessDenied:
      return "access denied: only the machine's administrator may read or set the farm key";
    case FarmKeyResult::kUnreadable:
      return "the farm key cannot be opened (damaged, or sealed on another machine)";
    case FarmKeyResult::kWriteFailed:
      return "the farm key cannot be stored";
  }
  return "unknown failure";
}

std::string FarmKeyToHex(std::string_view key) {
  return platform::HexFromBytes(key, platform::HexCase::kLower);
}

bool FarmKeyFromHex(std::string_view hex, std::string* key) {
  key->clear();
  // The length is checked first, so decoding always fills exactly 32 bytes; 63 or 65 digits fail
  // without decoding.
  if (hex.size() != kFarmKeyBytes * 2) return false;
  std::string out(kFarmKeyBytes, '\0');
  if (!platform::DecodeHex(hex, std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()))) {
    // Wiped before the failure returns, whatever the decode left in it.
    platform::WipeString(out);
    return false;
  }
  *key = std::move(out);  // a 32-byte string owns its buffer: the move leaves no copy
  return true;
}

std::string AddServerMac(std::string_view key, std::string_view name, int64_t time) {
  // The MAC covers the command word as well: name "s1" and time 42 give the message
  // "ADDSVR|s1|42".
  std::string message =
      std::string(farm::kAddSvr) + "|" + std::string(name) + "|" + std::to_string(time);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
           &size) == nullptr) {
    // An HMAC failure yields the empty string, which AddServerMacValid never accepts.
    return {};
  }
  return FarmKeyToHex(std::string_view(reinterpret_cast<const char*>(mac), size));
}

std::string BuildAddServerLine(std::string_view key, std::string_view name, int64_t time) {
  // WordAnd puts no space after the word, so name "s1" and time 42 give "ADDSVRs1|42|" followed by
  // 64 hex digits.
  return farm::AddSvrRequest(std::string(name) + "|" + std::to_string(time) + "|" +
                             AddServerMac(key, name, time));
}

bool ParseAddServerArgument(std::string_view argument, AddServerRequest* request) {
  size_t mac_bar = argument.rfind('|');
  // mac_bar of 0 is refused because mac_bar - 1 would wrap to npos and the second search would
  // find that same bar again.
  if (mac_bar == std::string_view::npos || mac_bar == 0) return false;
  // Searching back from before the last bar finds the one before it, so a name may hold bars:
  // "a|b|42|ff" gives name "a|b", time 42 and MAC "ff".
  size_t time_bar = argument.rfind('|', mac_bar - 1);
  if (time_bar == std::string_view::npos) return false;
  if (time_bar == 0) return false;  // no name
  std::string_view time = argument.substr(time_bar + 1, mac_bar - time_bar - 1);
  std::optional<int64_t> value = platform::ParseNumber<int64_t>(time);
  // Only the canonical form, since the MAC covers the time as written.
  if (!value || *value < 0 || std::to_string(*value) != time) return false;
  request->name = std::string(argument.substr(0, time_bar));
  request->time = *value;
  request->mac = std::string(argument.substr(mac_bar + 1));
  return true;
}

bool AddServerMacValid(std::string_view key, const AddServerRequest& request) {
  if (key.empty()) return false;
  std::string expected = AddServerMac(key, request.name, request.time);
  // Lengths are compared first because CRYPTO_memcmp reads expected.size() bytes from both; the
  // text compared is hex, so an upper-case MAC does not match.
  return !expected.empty() && request.mac.size() == expected.size() &&
         CRYPTO_memcmp(expected.data(), request.mac.data(), expected.size()) == 0;
}

}  // namespace kavu
