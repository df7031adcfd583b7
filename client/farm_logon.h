#pragma once

#include <string>
#include <string_view>

#include "client/farm_command_client.h"
#include "client/logon_account.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry.h"

namespace kavu::client {

// The farm logon check of the "Logon required" dialog, without the dialog: the relay's secret
// first when a relay is set, then the servers of the list in order until one says "1".
class FarmLogon {
 public:
  static constexpr std::string_view kWaiting = "Please wait, attempting to logon to Kavu";
  static constexpr std::string_view kNoServers = "No Kavu servers are defined";
  static constexpr std::string_view kBadCertStatus = "Invalid VPN relay certificate!";
  static constexpr std::string_view kBadCertError =
      "Your VPN relay returned an invalid name on it's certificate";
  static constexpr std::string_view kBadSecretStatus = "The VPN relay shared secret is invalid!";
  static constexpr std::string_view kBadSecretError = "The VPN relay shared secret does not match!";
  static constexpr std::string_view kRefusedStatus = "Invalid username credentials supplied";

  enum class Outcome { kAccepted, kBadCertificate, kBadSecret, kRefused };

  struct Result {
    Outcome outcome = Outcome::kRefused;
    std::string status;  // the dialog's status line
    std::string error;   // an error box, when one is shown
    std::string server;  // the server that accepted
  };

  FarmLogon(FarmCommandClient& client, platform::Registry& registry,
            const platform::Machine& machine, const ClientLog& log)
      : client_(client), registry_(registry), machine_(machine), log_(log) {}

  // As the dialog opens: the cache of the last logon is cleared and the boxes get the last
  // alternate user, else the process's user and the stored domain.
  Account Prepare();
  bool HasServers() const;
  // On success the domain and the credentials are saved. `password` is wiped before this
  // returns.
  Result Logon(std::string_view user, std::string_view domain, std::string& password);

 private:
  FarmCommandClient& client_;
  platform::Registry& registry_;
  const platform::Machine& machine_;
  const ClientLog& log_;
};

}  // namespace kavu::client
