/*
 * Turns the addresses in a machine's settings into the ones its sockets use and picks the local
 * address bound for outgoing loopback connections. An empty own address turns both mappings off.
 * It also finds the host's first IPv4 address that is up and not loopback.
 */
#include "platform/net/machine_address.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "platform/machine/machine.h"
#include "platform/net/socket_address.h"

namespace kavu::platform {

AddressRule AddressRule::ForMachine(const Machine& machine) {
  // A host machine gets an empty rule, so Map returns every address unchanged and LocalFor returns
  // empty.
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

std::string HostAddress() {
  // This default is also the result when getifaddrs fails or no interface qualifies.
  std::string found = "127.0.0.1";
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    found = AddressText(i->ifa_addr);
    break;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace kavu::platform
