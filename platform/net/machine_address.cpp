#include "platform/net/machine_address.h"

#include "platform/machine/machine.h"

namespace kavu::platform {

AddressRule AddressRule::ForMachine(const Machine& machine) {
  if (machine.config().host) return AddressRule();
  return AddressRule(machine.address());
}

std::string AddressRule::Map(std::string_view address) const {
  if (maps() && (address == "0.0.0.0" || address == "127.0.0.1")) return own_;
  return std::string(address);
}

std::string AddressRule::LocalFor(std::string_view target) const {
  if (maps() && target.starts_with("127.") && own_.starts_with("127.")) return own_;
  return "";
}

}  // namespace kavu::platform
