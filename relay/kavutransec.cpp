/*
 * Runs the relay service: ServiceStart loads the logon settings when a store path is given,
 * reports the start events, reads the listen settings once and builds the key pool and the
 * listener around a RelayContext, and ServiceStop tears them down. The context holds plain
 * pointers to this object's registry, log and key pool, so all three must outlive the listener.
 */
#include "relay/kavutransec.h"

#include "relay/relay_settings.h"
#include "shared/global_unit.h"

namespace kavu::relay {

TKAVUTRANSEC::TKAVUTRANSEC(platform::Registry& registry, EventSink events, RelayLog log,
                           std::function<std::string()> machine_name, Options options)
    : registry_(registry),
      events_(std::move(events)),
      log_(std::move(log)),
      machine_name_(std::move(machine_name)),
      options_(options) {}

TKAVUTRANSEC::~TKAVUTRANSEC() { ServiceStop(); }

bool TKAVUTRANSEC::ServiceStart() {
  auto event = [this](const std::string& text) {
    if (events_) events_(text, false);
  };
  // As the other services of the server do: the file is created when missing; the relay
  // itself acts on none of the settings.
  if (!options_.store_path.empty()) {
    (void)LoadLogonSettings(options_.store_path, registry_, options_.windows_xp);
  }
  event("Kavu RDP SSL/TLS service startup");
  bool relay_mode =
      ReadRegString(registry_, "HKLM", platform::kLocalParamsKey, kRelayEnableValue) == "1";
  event(relay_mode ? "SSL Relay mode enabled" : "Relay mode not enabled");

  listen_ = ReadListenSettings(registry_);
  // The pool size may be 0, in which case keys are made on each connection's own thread, at most
  // keys_made_at_once together.
  keys_ = std::make_unique<KeyPool>(listen_.key_pool_size, GenerateRelayKey,
                                    std::chrono::seconds(1), listen_.keys_made_at_once);
  RelayContext context;
  context.registry = &registry_;
  context.log = &log_;
  context.keys = keys_.get();
  context.machine_name = machine_name_;
  context.addresses = options_.addresses;
  context.hello_timeout = listen_.hello_timeout;
  context.handshake_timeout = options_.handshake_timeout;
  context.pump_timeout = options_.pump_timeout;
  DaemonOptions daemon_options{listen_.bind_ip, listen_.port, options_.accept_wait,
                               options_.bind_retry, listen_.gate};
  daemon_ = std::make_unique<TTCPRDPDaemon>(daemon_options, context, events_);
  daemon_->Start();
  event(relay_mode ? "Start relay main thread" : "Start SSL/TLS main thread");
  return true;
}

void TKAVUTRANSEC::ServiceStop() {
  // The listener goes first, while the key pool its connections point into still exists.
  if (daemon_) daemon_->Stop();
  daemon_.reset();
  keys_.reset();
}

}  // namespace kavu::relay
