#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/registry/registry.h"
#include "relay/key_pool.h"
#include "relay/relay_context.h"
#include "relay/relay_settings.h"
#include "relay/tcp_rdp_daemon.h"
#include "shared/tls_relay_copy.h"

namespace kavu::relay {

// The service module of Wendra: its start events and the listener.
class TKAVUTRANSEC {
 public:
  struct Options {
    // The machine's store, where the logon settings are created when missing; empty: none.
    std::string store_path;
    bool windows_xp = false;
    // How the machine's addresses map (see AddressRule).
    platform::AddressRule addresses;
    // Overrides of the listener's defaults, for tests.
    std::chrono::milliseconds accept_wait{1000};
    std::chrono::milliseconds bind_retry{10000};
    std::chrono::milliseconds handshake_timeout{30000};
    std::chrono::milliseconds pump_timeout{120000};
  };

  TKAVUTRANSEC(platform::Registry& registry, EventSink events, RelayLog log,
               std::function<std::string()> machine_name, Options options);
  TKAVUTRANSEC(platform::Registry& registry, EventSink events, RelayLog log,
               std::function<std::string()> machine_name)
      : TKAVUTRANSEC(registry, std::move(events), std::move(log), std::move(machine_name),
                     Options()) {}
  ~TKAVUTRANSEC();

  // The logon settings, the start events and the listener (read once: address, port, key pool
  // size and the limits of the handshakes).
  bool ServiceStart();
  // Ends the listener and its connections.
  void ServiceStop();

  TTCPRDPDaemon* daemon() { return daemon_.get(); }
  const ListenSettings& listen_settings() const { return listen_; }

 private:
  platform::Registry& registry_;
  EventSink events_;
  RelayLog log_;
  std::function<std::string()> machine_name_;
  Options options_;
  ListenSettings listen_;
  std::unique_ptr<KeyPool> keys_;
  std::unique_ptr<TTCPRDPDaemon> daemon_;
};

}  // namespace kavu::relay
