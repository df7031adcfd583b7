#include "platform/termsrv/client_info.h"

#include <freerdp/settings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/accounts/password_hash.h"

namespace kavu::platform {

namespace {

std::string Text(const char* s) { return s == nullptr ? std::string() : std::string(s); }

}  // namespace

void ClientInfo::WipePassword() { WipeSecret(password); }

void TakeClientInfo(rdp_settings* settings, std::string_view peer_address, ClientInfo* info) {
  info->user = Text(settings->Username);
  info->domain = Text(settings->Domain);
  WipeSecret(info->password);
  if (settings->Password != nullptr) {
    // On the heap from the start, so that moving it on leaves no copy behind in a small-string
    // buffer.
    info->password.reserve(std::max<size_t>(64, std::strlen(settings->Password)));
    info->password.assign(settings->Password);
    volatile char* p = settings->Password;
    for (size_t i = 0, n = std::strlen(settings->Password); i < n; ++i) p[i] = 0;
    std::free(settings->Password);
    settings->Password = nullptr;
  }
  info->initial_program = Text(settings->AlternateShell);
  info->working_directory = Text(settings->ShellWorkingDirectory);
  info->client_name = Text(settings->ClientHostname);
  info->client_address =
      peer_address.empty() ? Text(settings->ClientAddress) : std::string(peer_address);
  info->desktop_width = settings->DesktopWidth;
  info->desktop_height = settings->DesktopHeight;
}

}  // namespace kavu::platform
