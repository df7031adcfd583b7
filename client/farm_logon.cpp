/*
 * Runs the farm logon behind the logon dialog. Prepare clears the credential cache and picks the
 * names to show. Logon checks the relay's shared secret when a relay is set, then offers the
 * credentials to each server in the list in turn. Only an accepted logon stores the domain and
 * caches the password.
 */
#include "client/farm_logon.h"

#include "client/credential_cache.h"
#include "client/server_list.h"
#include "platform/protect/data_protection.h"
#include "shared/farm_protocol.h"

namespace kavu::client {

namespace {
constexpr std::string_view kDomainValue = "Domain";
}  // namespace

// The alternate user is used only when both its user and its domain are set; otherwise the calling
// user's name is paired with the stored domain, or with an empty one.
Account FarmLogon::Prepare() {
  ClearCredentialCache(registry_);
  Account account = GetAlternateUser(registry_);
  if (!account.user.empty() && !account.domain.empty()) return account;
  return {platform::CallingUserName(), platform::ReadRegString(registry_, AlternateHive(registry_),
                                                               platform::kClientKey, kDomainValue)
                                           .value_or("")};
}

bool FarmLogon::HasServers() const { return !ReadServerListText(registry_).empty(); }

FarmLogon::Result FarmLogon::Logon(std::string_view user, std::string_view domain,
                                   std::string& password) {
  Result result;
  std::string servers = ReadServerListText(registry_);
  // A single entry without a comma gets one, so "srv1" becomes "srv1,".
  if (servers.find(',') == std::string::npos) servers += ',';
  // The relay check runs only when both the relay address and the relay port are set.
  if (!client_.relay_address().empty() && !client_.relay_port().empty()) {
    std::string secret = client_.GetSharedSecret();
    std::string check = farm::WorkstationLine(farm::RelayCheckLine(secret));
    platform::WipeString(secret);
    std::string reply = client_.SendCommandViaRelay(check);
    platform::WipeString(check);
    if (reply != farm::kAccepted) {
      // Nothing of the credentials goes to a relay that failed its check.
      platform::WipeString(password);
      // Only the certificate error reply maps to a bad certificate; any other reply that is not
      // acceptance counts as a bad secret.
      bool cert = reply == kErrCert;
      result.outcome = cert ? Outcome::kBadCertificate : Outcome::kBadSecret;
      result.status = cert ? kBadCertStatus : kBadSecretStatus;
      result.error = cert ? kBadCertError : kBadSecretError;
      return result;
    }
  }
  std::string command = farm::DoAppRequest(user, domain, password);
  size_t start = 0;
  // Entries are tried in list order, and the first acceptance stops the loop. For "a:80,,b" the
  // tries are "a" and then "b", and the empty entry is skipped.
  while (start < servers.size()) {
    size_t comma = servers.find(',', start);
    if (comma == std::string::npos) comma = servers.size();
    std::string entry = servers.substr(start, comma - start);
    start = comma + 1;
    // A port after the name is no part of the server's name.
    entry = entry.substr(0, entry.find(':'));
    if (entry.empty()) continue;
    if (client_.SendRequest(entry, command) == farm::kAccepted) {
      result.outcome = Outcome::kAccepted;
      result.server = entry;
      break;
    }
  }
  platform::WipeString(command);
  // A failed domain write is only logged, and SaveCredentials logs its own failures; neither
  // changes the accepted outcome.
  if (result.outcome == Outcome::kAccepted) {
    platform::RegResult written = platform::WriteRegString(
        registry_, AlternateHive(registry_), platform::kClientKey, kDomainValue, domain);
    if (written != platform::kErrorSuccess) {
      log_.AddToLog("Cannot write the logon domain, error " + std::to_string(written));
    }
    SaveCredentials(registry_, machine_, {std::string(user), std::string(domain)}, password, log_);
  } else {
    // A refusal sets only the status; the error stays empty, so the dialog shows no error box.
    result.status = kRefusedStatus;
  }
  platform::WipeString(password);
  return result;
}

}  // namespace kavu::client
