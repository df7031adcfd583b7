#pragma once

#include <string>

#include "loadbalancer/farm_context.h"
#include "platform/machine/machine.h"

namespace kavu::loadbalancer {

// The farm logon check against the machine's accounts (or its domain's).
class PlatformLogonVerifier final : public LogonVerifier {
 public:
  explicit PlatformLogonVerifier(const platform::Machine& machine) : machine_(machine) {}
  bool IsLogonValid(const std::string& user, const std::string& domain,
                    std::string password) override;

 private:
  const platform::Machine& machine_;
};

}  // namespace kavu::loadbalancer
