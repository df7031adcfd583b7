#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sessions/session_program.h"

struct rdp_settings;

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

// Takes Client Info out of a server peer's settings; the settings' copy of the password is
// wiped and freed. `peer_address` is the socket's address: the client's own report of its
// address is used only when the socket has none.
void TakeClientInfo(rdp_settings* settings, std::string_view peer_address, ClientInfo* info);

}  // namespace kavu::platform
