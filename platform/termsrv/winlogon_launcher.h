#pragma once

#include <filesystem>
#include <memory>

#include "platform/machine/machine.h"
#include "platform/termsrv/session_logon.h"
#include "platform/termsrv/session_resources.h"

namespace kavu::platform {

// Starts `kavu-winlogon` for a session, in the session's process group marker, on its
// Winlogon desktop, with a private SOCK_SEQPACKET pair to the terminal server (PROTOCOL.md).
// The host's output goes to the terminal server's own standard error.
class WinlogonLauncher final : public SessionLogon {
 public:
  // Each host and its home are kept in `resources` (when given) while the host runs.
  WinlogonLauncher(const Machine& machine, std::filesystem::path program,
                   std::shared_ptr<SessionResources> resources = nullptr)
      : machine_(machine), program_(std::move(program)), resources_(std::move(resources)) {}
  std::unique_ptr<LogonHost> Start(const LogonHostLaunch& launch, ClientInfo& client,
                                   LogonHostEvents* events, std::string* error) override;

 private:
  Machine machine_;
  std::filesystem::path program_;
  std::shared_ptr<SessionResources> resources_;
};

// kavu-winlogon beside the running program.
std::filesystem::path WinlogonProgramPath();

}  // namespace kavu::platform
