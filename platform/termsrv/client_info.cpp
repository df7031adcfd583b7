#include "platform/termsrv/client_info.h"

#include <freerdp/settings.h>
#include <winpr/stream.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

#include "platform/accounts/password_hash.h"
#include "platform/base/process_secrets.h"
#include "platform/base/text.h"

namespace kavu::platform {

namespace {

std::string Text(const char* s) { return s == nullptr ? std::string() : std::string(s); }

void WipeAndFree(char** text, size_t size) {
  if (*text == nullptr) return;
  explicit_bzero(*text, size);
  std::free(*text);
  *text = nullptr;
}
void WipeAndFree(char** text) { WipeAndFree(text, *text == nullptr ? 0 : std::strlen(*text)); }

void AppendLe16(std::string& out, size_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void AppendUtf16(std::string& out, std::u16string_view text) {
  for (char16_t unit : text) AppendLe16(out, unit);
}

// Below this the packet's lengths and texts are too common a run of bytes to search for.
constexpr size_t kShortestPacketPattern = 24;

}  // namespace

void ClientInfo::WipePassword() { WipeSecret(password); }

void WipeSettingsSecrets(rdp_settings* settings) {
  WipeAndFree(&settings->Password);
  WipeAndFree(&settings->PasswordHash);
  WipeAndFree(reinterpret_cast<char**>(&settings->Password51), settings->Password51Length);
  settings->Password51Length = 0;
  WipeAndFree(reinterpret_cast<char**>(&settings->RedirectionPassword),
              settings->RedirectionPasswordLength);
  settings->RedirectionPasswordLength = 0;
}

void WipeClientInfoBuffers(const rdp_settings* settings, wStream* received) {
  if (settings->Password == nullptr || *settings->Password == '\0') return;
  const std::u16string domain = Utf16FromUtf8(Text(settings->Domain));
  const std::u16string user = Utf16FromUtf8(Text(settings->Username));
  const std::u16string shell = Utf16FromUtf8(Text(settings->AlternateShell));
  const std::u16string directory = Utf16FromUtf8(Text(settings->ShellWorkingDirectory));
  std::u16string password = Utf16FromUtf8(settings->Password);
  // The packet from cbDomain to the password's end: five lengths in bytes, then each text
  // ended by a UTF-16 NUL. Room for it all at once, so that no copy is left behind.
  std::string pattern;
  pattern.reserve(10 + 2 * (domain.size() + user.size() + password.size() + 3));
  for (size_t length :
       {domain.size(), user.size(), password.size(), shell.size(), directory.size()})
    AppendLe16(pattern, 2 * length);
  AppendUtf16(pattern, domain);
  AppendLe16(pattern, 0);
  AppendUtf16(pattern, user);
  AppendLe16(pattern, 0);
  const size_t offset = pattern.size();
  AppendUtf16(pattern, password);
  AppendLe16(pattern, 0);
  if (pattern.size() >= kShortestPacketPattern) {
    // The packet the library holds now, then everything else out of the logon's way.
    if (received != nullptr) {
      char* begin = reinterpret_cast<char*>(Stream_Buffer(received));
      char* end = begin + Stream_Capacity(received);
      const std::boyer_moore_horspool_searcher search(pattern.begin(), pattern.end());
      for (char* hit = std::search(begin, end, search); hit != end;
           hit = std::search(hit + 1, end, search))
        explicit_bzero(hit + offset, 2 * password.size());
    }
    // The TLS record it came in, before the next one can take its place in part.
    WipeCopiesInThisThreadsHeap(pattern, offset, 2 * password.size(),
                                received != nullptr ? Stream_Buffer(received) : nullptr);
    WipeCopiesInMemoryLater(pattern, offset, 2 * password.size());
  }
  explicit_bzero(password.data(), 2 * password.size());
  explicit_bzero(pattern.data(), pattern.size());
}

void TakeClientInfo(rdp_settings* settings, std::string_view peer_address, ClientInfo* info) {
  info->user = Text(settings->Username);
  info->domain = Text(settings->Domain);
  WipeSecret(info->password);
  if (settings->Password != nullptr) {
    // On the heap from the start, so that moving it on leaves no copy behind in a small-string
    // buffer.
    info->password.reserve(std::max<size_t>(64, std::strlen(settings->Password)));
    info->password.assign(settings->Password);
  }
  WipeSettingsSecrets(settings);
  info->initial_program = Text(settings->AlternateShell);
  info->working_directory = Text(settings->ShellWorkingDirectory);
  info->client_name = Text(settings->ClientHostname);
  info->client_address =
      peer_address.empty() ? Text(settings->ClientAddress) : std::string(peer_address);
  info->desktop_width = settings->DesktopWidth;
  info->desktop_height = settings->DesktopHeight;
}

}  // namespace kavu::platform
