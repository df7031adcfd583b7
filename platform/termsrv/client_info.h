#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sessions/session_program.h"

struct rdp_settings;
typedef struct _wStream wStream;

namespace kavu::platform {

// What a client sends about itself and its user in Client Info. The password is wiped when the
// object goes and by WipePassword; it is never copied into logs or the session table.
struct ClientInfo {
  std::string user;
  std::string domain;
  std::string password;
  std::string initial_program;  // the alternate shell
  std::string working_directory;
  std::string client_name;
  std::string client_address;
  uint32_t desktop_width = 0;
  uint32_t desktop_height = 0;

  ClientInfo() = default;
  ClientInfo(const ClientInfo&) = delete;
  ClientInfo& operator=(const ClientInfo&) = delete;
  ~ClientInfo() { WipePassword(); }
  void WipePassword();
};

// Takes Client Info out of a server peer's settings; the settings' secrets are wiped and freed
// (WipeSettingsSecrets). `peer_address` is the socket's address: the client's own report of its
// address is used only when the socket has none.
void TakeClientInfo(rdp_settings* settings, std::string_view peer_address, ClientInfo* info);

// Wipes and frees the passwords a peer's settings may hold.
void WipeSettingsSecrets(rdp_settings* settings);

// Wipes the password of every copy of the Client Info packet that the settings were read from:
// the RDP library keeps the TLS record and the received packet in buffers of its own, as the
// client sent them (UTF-16, after the lengths of the texts). For the moment right after Client
// Info, while the settings still hold the password: the packet `received` at once, the rest of
// the process's memory soon after, on a thread of its own (WipeCopiesInMemoryLater). A password
// too short to tell its packet from other memory is left.
void WipeClientInfoBuffers(const rdp_settings* settings, wStream* received);

}  // namespace kavu::platform
