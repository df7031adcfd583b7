/*
 * Checks VPN relay settings by sending the relay check line through a FarmRoad. RelayForm loads
 * the client's stored relay values, runs that check on request and turns the result into the
 * dialog's message text.
 */
#include "setup/relay_check.h"

#include "platform/protect/protected_value.h"

namespace kavu::setup {

RelayCheckResult CheckRelay(const std::string& address, const std::string& port,
                            const std::string& secret, const platform::Resolver& resolver,
                            FarmClientSettings settings) {
  // `settings` is a copy, so this cap does not change the caller's settings.
  settings.max_reply_bytes = kMaxRelayCheckReply;
  // The set-up program keeps no log.
  FarmRoad road(
      resolver, nullptr, [&secret] { return secret; }, settings);
  road.SetRelay(address, port);
  RelayCheckResult result;
  result.reply = road.SendCommandViaRelay(farm::RelayCheckLine(secret));
  // A connection or handshake that failed has no certificate name to match.
  if (result.reply == kErrConnecting) result.reply = kErrCert;
  result.ok = result.reply == farm::kAccepted;
  return result;
}

RelayForm::RelayForm(platform::Registry& registry, const platform::Machine& machine,
                     const platform::Resolver& resolver, FarmClientSettings settings)
    : resolver_(resolver), settings_(std::move(settings)) {
  // An absent value reads as an empty string.
  auto read = [&](std::string_view name) {
    return platform::ReadRegString(registry, platform::Hive::kLocalMachine, platform::kClientKey,
                                   name)
        .value_or("");
  };
  address = read("SSLRelayAddress");
  platform::ReadProtectedClientValue(registry, machine, platform::kSharedValue, &secret);
  port = read("SSLport");
}

// Only a passing check sets checked_, and nothing resets it. An empty reply becomes
// *ERR_NO_RESPONSE*, and kRefused becomes "Invalid shared key". Nothing is written back to the
// registry.
bool RelayForm::Check(std::string* message) {
  RelayCheckResult result = CheckRelay(address, port, secret, resolver_, settings_);
  if (result.ok) {
    checked_ = true;
    *message = "Relay configuration complete.";
    return true;
  }
  std::string reply = result.reply;
  if (reply.empty()) reply = "*ERR_NO_RESPONSE*";
  if (reply == farm::kRefused) reply = "Invalid shared key";
  *message =
      "The supplied VPN relay information is not valid\r\nThe server returned (" + reply + ")";
  return false;
}

}  // namespace kavu::setup
