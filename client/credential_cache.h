#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/client_log.h"
#include "client/logon_account.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry.h"

namespace kavu::client {

inline constexpr std::string_view kCacheKey = "SOFTWARE\\Brennholt\\Kavu\\Client\\Cache";

// The cache encoding: Blowfish (CBC, no IV, PKCS#7 padding) under the RIPEMD-256 of the key
// text followed by the machine's name, as upper-case hex. It names the cache record, so it must
// give the same text for the same input.
std::string EncryptCacheText(std::string_view data, std::string_view key_text,
                             std::string_view machine_name);
std::optional<std::string> DecryptCacheText(std::string_view hex, std::string_view key_text,
                                            std::string_view machine_name);

// The cache record's value name for an account (letter case does not matter).
std::string CacheRecordName(const Account& account, std::string_view machine_name);

// Writes `user` and `dom`, then the one cache record: its data is the password sealed with the
// user's key. Registry failures go to the log; the password is not kept.
bool SaveCredentials(platform::Registry& registry, const platform::Machine& machine,
                     const Account& account, std::string_view password, const ClientLog& log);

// The cached password of an account, in the sealed form or the older cache encoding; nullopt
// when there is none or it does not open.
std::optional<std::string> ReadCachedPassword(platform::Registry& registry,
                                              const platform::Machine& machine,
                                              const Account& account);

// Removes the cache records of the alternate hive's `Cache` key; session markers and start
// requests that share the key stay.
void ClearCredentialCache(platform::Registry& registry);

}  // namespace kavu::client
