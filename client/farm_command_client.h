/*
 * Builds the farm road for the workstation so that each line it logs goes to the client's log.
 */
#pragma once

#include <string>
#include <utility>

#include "client/client_log.h"
#include "platform/net/resolver.h"
#include "shared/farm_road.h"

namespace kavu::client {

using kavu::FarmClientSettings;
using kavu::ReadFarmClientSettings;

// The workstation's farm road, logging into the client's log.
class FarmCommandClient : public FarmRoad {
 public:
  // The line sink captures `log` by reference, so the log must live as long as this client.
  FarmCommandClient(const platform::Resolver& resolver, const ClientLog& log,
                    SecretReader shared_secret, FarmClientSettings settings = {})
      : FarmRoad(
            resolver, [&log](std::string_view line) { log.AddToLog(line); },
            std::move(shared_secret), std::move(settings)) {}
};

}  // namespace kavu::client
