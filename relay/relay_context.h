#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/net/machine_address.h"
#include "platform/registry/registry.h"
#include "relay/key_pool.h"
#include "shared/tls_relay_copy.h"

namespace kavu::relay {

// What every connection of the relay is given; all of it outlives the connections.
struct RelayContext {
  platform::Registry* registry = nullptr;
  const RelayLog* log = nullptr;
  KeyPool* keys = nullptr;
  std::function<std::string()> machine_name;
  platform::AddressRule addresses;
  int stop_fd = -1;  // readable when the service stops
  // From the accept to the whole ClientHello (the listener's wait), and to the end of the
  // handshake.
  std::chrono::milliseconds hello_timeout{10000};
  std::chrono::milliseconds handshake_timeout{30000};
  std::chrono::milliseconds pump_timeout{120000};
};

// Reports an event of the service (source KAVUTRANSEC).
using EventSink = std::function<void(const std::string& text, bool is_error)>;

}  // namespace kavu::relay
