// The exports of libkavu.so ("kavu.dll"), by the names Winlogon looks up. Those with work of
// their own go to the process's KavuGina; the others hand the call on to the next library with
// their arguments unchanged and answer "no" when it lacks the function.
#include "logon/information_window.h"
#include "logon/kavu_gina.h"

// Gives each function C linkage and default visibility whatever the build's default, so it is
// found under its plain name.
#define KAVU_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using kavu::logon::Forward;
using kavu::logon::ForwardVoid;
using kavu::logon::KavuGina;
using kavu::logon::WlxExport;

// Made on first use and never freed: the library is never unloaded and its reporting thread
// lives as long as the process.
KavuGina* Gina() {
  // Initialised once, even under concurrent first calls, as for any function-local static; if
  // FromEnvironment gives null, gina stays null and every export returns its "no" value.
  static KavuGina* gina = KavuGina::FromEnvironment(kavu::logon::ShowInformationWindow).release();
  return gina;
}

// F, the next library's function type, cannot be deduced and so comes first; R and A are deduced
// from no and args. That is why the call sites pass no as WLX_BOOL{...} or int32_t{...}: R must
// match the export's return type.
template <typename F, typename R, typename... A>
R Next(WlxExport e, R no, A... args) {
  KavuGina* gina = Gina();
  // Without a KavuGina the call is answered with no and never forwarded.
  return gina != nullptr ? Forward<F>(gina->next(), e, no, args...) : no;
}

template <typename F, typename... A>
void NextVoid(WlxExport e, A... args) {
  // Void exports have no answer to give, so without a KavuGina they do nothing.
  if (KavuGina* gina = Gina()) ForwardVoid<F>(gina->next(), e, args...);
}

}  // namespace

// Handled by KavuGina itself, not forwarded; WLX_FALSE without one.
KAVU_EXPORT WLX_BOOL WlxNegotiate(uint32_t winlogon_version, uint32_t* dll_version) {
  KavuGina* gina = Gina();
  return gina != nullptr ? gina->WlxNegotiate(winlogon_version, dll_version) : WLX_FALSE;
}

// Handled by KavuGina with all five arguments; WLX_FALSE without one.
KAVU_EXPORT WLX_BOOL WlxInitialize(const char16_t* winsta, WLX_HANDLE wlx, void* reserved,
                                   void* functions, void** context) {
  KavuGina* gina = Gina();
  return gina != nullptr ? gina->WlxInitialize(winsta, wlx, reserved, functions, context)
                         : WLX_FALSE;
}

KAVU_EXPORT void WlxDisplaySASNotice(void* context) {
  NextVoid<PFN_WLX_DISPLAY_SAS_NOTICE>(WlxExport::kDisplaySASNotice, context);
}

KAVU_EXPORT int32_t WlxLoggedOutSAS(void* context, uint32_t sas_type, uint64_t* authentication_id,
                                    void* logon_sid, uint32_t* options, WLX_HANDLE* token,
                                    PWLX_MPR_NOTIFY_INFO notify, void** profile) {
  KavuGina* gina = Gina();
  // Without a KavuGina the answer is WLX_SAS_ACTION_NONE; otherwise the eight arguments go to it
  // in one brace-initialised bundle.
  if (gina == nullptr) return WLX_SAS_ACTION_NONE;
  return gina->WlxLoggedOutSAS(
      {context, sas_type, authentication_id, logon_sid, options, token, notify, profile});
}

KAVU_EXPORT WLX_BOOL WlxActivateUserShell(void* context, const char16_t* desktop,
                                          const char16_t* script, void* environment) {
  return Next<PFN_WLX_ACTIVATE_USER_SHELL>(WlxExport::kActivateUserShell, WLX_BOOL{WLX_FALSE},
                                           context, desktop, script, environment);
}

KAVU_EXPORT int32_t WlxLoggedOnSAS(void* context, uint32_t sas_type, void* reserved) {
  // The fallback is written as int32_t so that R matches this export's return type.
  return Next<PFN_WLX_LOGGED_ON_SAS>(WlxExport::kLoggedOnSAS, int32_t{WLX_SAS_ACTION_NONE}, context,
                                     sas_type, reserved);
}

KAVU_EXPORT void WlxDisplayLockedNotice(void* context) {
  NextVoid<PFN_WLX_DISPLAY_LOCKED_NOTICE>(WlxExport::kDisplayLockedNotice, context);
}

KAVU_EXPORT WLX_BOOL WlxIsLockOk(void* context) {
  KavuGina* gina = Gina();
  // The lock check goes to KavuGina, unlike the locked notice and the locked SAS around it, which
  // are forwarded.
  return gina != nullptr ? gina->WlxIsLockOk(context) : WLX_FALSE;
}

KAVU_EXPORT int32_t WlxWkstaLockedSAS(void* context, uint32_t sas_type) {
  return Next<PFN_WLX_WKSTA_LOCKED_SAS>(WlxExport::kWkstaLockedSAS, int32_t{WLX_SAS_ACTION_NONE},
                                        context, sas_type);
}

KAVU_EXPORT WLX_BOOL WlxIsLogoffOk(void* context) {
  // Whether logoff is allowed is forwarded; only the logoff itself, below, goes to KavuGina.
  return Next<PFN_WLX_IS_LOGOFF_OK>(WlxExport::kIsLogoffOk, WLX_BOOL{WLX_FALSE}, context);
}

KAVU_EXPORT void WlxLogoff(void* context) {
  // Handled by KavuGina rather than forwarded; nothing happens without one.
  if (KavuGina* gina = Gina()) gina->WlxLogoff(context);
}

KAVU_EXPORT void WlxShutdown(void* context, uint32_t shutdown_type) {
  NextVoid<PFN_WLX_SHUTDOWN>(WlxExport::kShutdown, context, shutdown_type);
}

// No screen saver in any session: the next library's is bound but never called.
KAVU_EXPORT WLX_BOOL WlxScreenSaverNotify(void*, WLX_BOOL*) { return WLX_FALSE; }

// Forwarded with desktop, environment and command line in the order the export receives them.
KAVU_EXPORT WLX_BOOL WlxStartApplication(void* context, const char16_t* desktop, void* environment,
                                         const char16_t* command_line) {
  return Next<PFN_WLX_START_APPLICATION>(WlxExport::kStartApplication, WLX_BOOL{WLX_FALSE}, context,
                                         desktop, environment, command_line);
}

KAVU_EXPORT WLX_BOOL WlxNetworkProviderLoad(void* context, PWLX_MPR_NOTIFY_INFO notify) {
  return Next<PFN_WLX_NETWORK_PROVIDER_LOAD>(WlxExport::kNetworkProviderLoad, WLX_BOOL{WLX_FALSE},
                                             context, notify);
}

KAVU_EXPORT WLX_BOOL WlxDisplayStatusMessage(void* context, WLX_HANDLE desktop, uint32_t options,
                                             const char16_t* title, const char16_t* message) {
  return Next<PFN_WLX_DISPLAY_STATUS_MESSAGE>(WlxExport::kDisplayStatusMessage, WLX_BOOL{WLX_FALSE},
                                              context, desktop, options, title, message);
}

KAVU_EXPORT WLX_BOOL WlxGetStatusMessage(void* context, uint32_t* options, char16_t* message,
                                         uint32_t buffer_size) {
  return Next<PFN_WLX_GET_STATUS_MESSAGE>(WlxExport::kGetStatusMessage, WLX_BOOL{WLX_FALSE},
                                          context, options, message, buffer_size);
}

KAVU_EXPORT WLX_BOOL WlxRemoveStatusMessage(void* context) {
  return Next<PFN_WLX_REMOVE_STATUS_MESSAGE>(WlxExport::kRemoveStatusMessage, WLX_BOOL{WLX_FALSE},
                                             context);
}

KAVU_EXPORT WLX_BOOL WlxGetConsoleSwitchCredentials(void* context, void* info) {
  return Next<PFN_WLX_GET_CONSOLE_SWITCH_CREDENTIALS>(WlxExport::kGetConsoleSwitchCredentials,
                                                      WLX_BOOL{WLX_FALSE}, context, info);
}

// This and the two other credential queries take only the info pointer and are forwarded alike,
// with WLX_FALSE as the fallback.
KAVU_EXPORT WLX_BOOL WlxQueryClientCredentials(PWLX_CLIENT_CREDENTIALS_INFO_V2_0 info) {
  return Next<PFN_WLX_QUERY_CLIENT_CREDENTIALS>(WlxExport::kQueryClientCredentials,
                                                WLX_BOOL{WLX_FALSE}, info);
}

KAVU_EXPORT WLX_BOOL WlxQueryInetConnectorCredentials(PWLX_CLIENT_CREDENTIALS_INFO_V2_0 info) {
  return Next<PFN_WLX_QUERY_INET_CONNECTOR_CREDENTIALS>(WlxExport::kQueryInetConnectorCredentials,
                                                        WLX_BOOL{WLX_FALSE}, info);
}

KAVU_EXPORT uint32_t WlxQueryTerminalServicesData(WLX_HANDLE wlx, PWLX_TERMINAL_SERVICES_DATA data,
                                                  const char16_t* user, const char16_t* domain) {
  // The fallback is uint32_t{0}, matching this export's unsigned return rather than WLX_BOOL.
  return Next<PFN_WLX_QUERY_TERMINAL_SERVICES_DATA>(WlxExport::kQueryTerminalServicesData,
                                                    uint32_t{0}, wlx, data, user, domain);
}

KAVU_EXPORT WLX_BOOL WlxQueryTSLogonCredentials(PWLX_CLIENT_CREDENTIALS_INFO_V2_0 info) {
  return Next<PFN_WLX_QUERY_TS_LOGON_CREDENTIALS>(WlxExport::kQueryTSLogonCredentials,
                                                  WLX_BOOL{WLX_FALSE}, info);
}
