#pragma once

#include <string>
#include <string_view>

namespace kavu::platform {

class Machine;

// How the addresses in a machine's settings become the addresses its sockets use. The emulated
// machines of a farm share the host's loopback network, each on an address of its own, so there
// "0.0.0.0" (every address) and "127.0.0.1" (this machine) both stand for the machine's own
// address. A host machine, and a process that belongs to no machine, keep every address as it
// is written.
class AddressRule {
 public:
  // Maps nothing.
  AddressRule() = default;
  // An emulated machine on `own_address`.
  explicit AddressRule(std::string own_address) : own_(std::move(own_address)) {}
  static AddressRule ForMachine(const Machine& machine);

  // The address to bind to or connect to for `address` as the settings give it.
  std::string Map(std::string_view address) const;
  // The address an outgoing connection to `target` (numeric) is bound to first, so that the
  // peer sees this machine's own address; empty for any local address. Only the shared
  // loopback network routes the machines' own addresses.
  std::string LocalFor(std::string_view target) const;

  bool maps() const { return !own_.empty(); }
  const std::string& own_address() const { return own_; }

 private:
  std::string own_;
};

// The host's own address, for a machine that is a real installation: the first IPv4 address of
// an interface that is up and not the loopback, else "127.0.0.1".
std::string HostAddress();

}  // namespace kavu::platform
