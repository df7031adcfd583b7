#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "logon/debug_output.h"
#include "platform/loader/library.h"
#include "platform/machine/machine.h"
#include "platform/winlogon/wlx.h"

namespace kavu::logon {

inline constexpr std::string_view kNextGinaFile = "BRAX.CNF";
inline constexpr std::string_view kDefaultNextGina = "MSGINA.DLL";
inline constexpr uint32_t kHighestVersion = WLX_VERSION_1_4;

// The exports handed on to the next library, in the order of the interface's table.
enum class WlxExport {
  kInitialize,
  kDisplaySASNotice,
  kLoggedOutSAS,
  kActivateUserShell,
  kLoggedOnSAS,
  kDisplayLockedNotice,
  kIsLockOk,
  kWkstaLockedSAS,
  kIsLogoffOk,
  kLogoff,
  kShutdown,
  kScreenSaverNotify,
  kStartApplication,
  kNetworkProviderLoad,
  kDisplayStatusMessage,
  kGetStatusMessage,
  kRemoveStatusMessage,
  kGetConsoleSwitchCredentials,
  kQueryClientCredentials,
  kQueryInetConnectorCredentials,
  kQueryTerminalServicesData,
  kQueryTSLogonCredentials,
};
inline constexpr size_t kForwardedExports = 22;

// The export's name as the next library spells it.
std::string_view ExportName(WlxExport e);

// A bare library name: letters, digits, "_", "-" and "." only, so that it can only name a file
// of the system directory.
bool IsBareLibraryName(std::string_view name);

// The next library: which one, its version and its bound entries. Loaded once and never freed.
class NextGina {
 public:
  // "MSGINA.DLL" unless BRAX.CNF holds a bare name in line 0; logs what it read.
  static std::string GetNextGinaName(const std::string& store_path, const DebugOutput& log);

  // Loads the library by `name` from the machine's system directory, offers it the smaller of
  // Winlogon's version and 1.4, and binds what the answered version allows. False when the
  // library is missing, has no WlxNegotiate, refuses, or lacks a required function; nothing
  // is bound then.
  bool Negotiate(const platform::Machine& machine, std::string_view name, uint32_t winlogon_version,
                 uint32_t* dll_version, std::string* error);
  // Looks the functions up as version `v` allows; false (and nothing bound) when a required
  // one is missing.
  bool BindNextGina(const platform::Library& library, uint32_t v);

  void* entry(WlxExport e) const { return entries_[static_cast<size_t>(e)]; }
  template <typename F>
  F Get(WlxExport e) const {
    return reinterpret_cast<F>(entry(e));
  }
  uint32_t version() const { return version_; }

  // The next library's context, from its WlxInitialize.
  void* context = nullptr;

 private:
  platform::Library library_;
  std::array<void*, kForwardedExports> entries_{};
  uint32_t version_ = 0;
};

// Calls the bound entry with the arguments unchanged; an unbound entry gives `no` without a call.
template <typename F, typename R, typename... Args>
R Forward(const NextGina& next, WlxExport e, R no, Args... args) {
  F f = next.Get<F>(e);
  return f != nullptr ? f(args...) : no;
}
template <typename F, typename... Args>
void ForwardVoid(const NextGina& next, WlxExport e, Args... args) {
  if (F f = next.Get<F>(e)) f(args...);
}

}  // namespace kavu::logon
