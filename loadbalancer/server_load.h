#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "loadbalancer/command_context.h"
#include "loadbalancer/farm_server.h"
#include "loadbalancer/process_cmd.h"
#include "loadbalancer/service_log.h"
#include "shared/global_unit.h"

namespace kavu::loadbalancer {

inline constexpr const char* kServiceName = "ServerLoad";
inline constexpr const char* kServiceDisplayName = "Kavu Server Load Support Service v2.0";
// LocalParams values for the connection limits and their defaults.
inline constexpr std::string_view kMaxConnectionsValue = "MaxConnections";
inline constexpr size_t kDefaultMaxConnections = 512;
inline constexpr std::string_view kMaxPerAddressValue = "MaxConnectionsPerAddress";
inline constexpr size_t kDefaultMaxPerAddress = 64;

// The load balancing service: its start (own server name, logon settings, limits), the
// listener with its connections, and the stop. The service framework or a plain main drives it.
class TServerLoad {
 public:
  // `ctx` carries the store path, registry, machine, log, clock and group lookups; the own
  // server name and the Windows XP flag are filled in by ServiceStart.
  TServerLoad(CommandContext ctx, FarmServerOptions options,
              CommandHandlers handlers = CommandHandlers::Default());
  ~TServerLoad();

  // Sets the own server name, loads the logon settings (creating brax_default.cnf when
  // missing) and reads the connection limits from HKLM LocalParams.
  bool ServiceStart();
  // Opens the listener; false with `error` when the port cannot be opened.
  bool OpenListener(std::string* error);
  void ServiceStop();

  const CommandContext& context() const { return ctx_; }
  const LogonSettings& logon_settings() const { return settings_; }
  const FarmServerOptions& options() const { return options_; }
  uint16_t port() const { return server_ ? server_->port() : 0; }

  // The reply to one line from a connection (logs it, then ProcessCmd); none when the store
  // could not be read.
  std::optional<std::string> Process(const ClientConnection& connection,
                                     std::string_view line) const;

  // A positive number from LocalParams `name` (as DWORD or text), `fallback` otherwise.
  static size_t ReadLimit(platform::Registry& registry, std::string_view name, size_t fallback);

 private:
  CommandContext ctx_;
  FarmServerOptions options_;
  CommandHandlers handlers_;
  LogonSettings settings_;
  std::unique_ptr<FarmServer> server_;
};

}  // namespace kavu::loadbalancer
