#pragma once

#include <string>

#include "platform/machine/machine.h"
#include "platform/net/resolver.h"
#include "platform/registry/registry.h"
#include "shared/farm_road.h"

namespace kavu::setup {

// The longest reply the check takes: the relay answers a digit.
inline constexpr size_t kMaxRelayCheckReply = 256;

struct RelayCheckResult {
  bool ok = false;
  std::string reply;
};

// Sends the relay check line ("^" secret LF) once over the client's verified TLS road (the
// certificate must name `address`) and reads the answer with the road's read rule, which also
// bounds how long it takes; true exactly when the relay answers "1".
RelayCheckResult CheckRelay(const std::string& address, const std::string& port,
                            const std::string& secret, const platform::Resolver& resolver,
                            FarmClientSettings settings);

// The relay dialog without a display: prefilled from the client's values (the secret through
// the machine's protected reader), it stores nothing and can be left only after a good check.
class RelayForm {
 public:
  RelayForm(platform::Registry& registry, const platform::Machine& machine,
            const platform::Resolver& resolver, FarmClientSettings settings);

  std::string address;
  std::string secret;
  std::string port;

  // "&Ok": true when the check passed (`message` is then the completion text); otherwise
  // `message` is the error box's text.
  bool Check(std::string* message);
  bool may_close() const { return checked_; }

 private:
  const platform::Resolver& resolver_;
  FarmClientSettings settings_;
  bool checked_ = false;
};

}  // namespace kavu::setup
