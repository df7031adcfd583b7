// A next logon library for the tests, built several times: KAVU_NEXT_VERSION caps the version
// it answers, KAVU_NEXT_REFUSE makes it refuse, KAVU_NEXT_WITHOUT_QCC leaves
// WlxQueryClientCredentials out and KAVU_NEXT_WITHOUT_START leaves WlxStartApplication out.
// Every call is written to a list that the test reads through NextTakeCalls, with its
// arguments as numbers, so that a test sees them arrive unchanged.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/base/text.h"
#include "platform/winlogon/wlx.h"

namespace {

std::mutex mutex;
std::string calls;
std::string taken;
int32_t logged_out_result = WLX_SAS_ACTION_LOGON;
std::u16string user, domain, password;
PWLX_DISPATCH_VERSION_1_0 dispatch = nullptr;

std::string Number(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}
std::string Number(uint64_t n) { return std::to_string(n); }
std::string Number(const char16_t* s) {
  return s == nullptr ? "null" : "\"" + kavu::platform::Utf8FromUtf16(s) + "\"";
}

template <typename... A>
void Record(const char* name, A... args) {
  std::lock_guard<std::mutex> lock(mutex);
  calls += name;
  calls += "(";
  bool first = true;
  ((calls += (first ? "" : ","), calls += Number(args), first = false), ...);
  calls += ")\n";
}

char16_t* Copy(const std::u16string& s) {
  auto* out = static_cast<char16_t*>(dispatch->WlxAllocateMemory((s.size() + 1) * 2));
  std::memcpy(out, s.c_str(), (s.size() + 1) * 2);
  return out;
}

}  // namespace

extern "C" {

// The calls since the last take, one per line.
const char* NextTakeCalls() {
  std::lock_guard<std::mutex> lock(mutex);
  taken = calls;
  calls.clear();
  return taken.c_str();
}

// What WlxLoggedOutSAS answers and which user it logs on.
void NextConfigure(int32_t result, const char* u, const char* d, const char* p) {
  std::lock_guard<std::mutex> lock(mutex);
  logged_out_result = result;
  user = kavu::platform::Utf16FromUtf8(u);
  domain = kavu::platform::Utf16FromUtf8(d);
  password = kavu::platform::Utf16FromUtf8(p);
}

WLX_BOOL WlxNegotiate(uint32_t winlogon_version, uint32_t* dll_version) {
  Record("WlxNegotiate", uint64_t{winlogon_version});
#ifdef KAVU_NEXT_REFUSE
  (void)dll_version;
  return WLX_FALSE;
#else
  *dll_version = winlogon_version < KAVU_NEXT_VERSION ? winlogon_version : KAVU_NEXT_VERSION;
  return WLX_TRUE;
#endif
}

WLX_BOOL WlxInitialize(const char16_t* winsta, WLX_HANDLE wlx, void* reserved, void* functions,
                       void** context) {
  Record("WlxInitialize", winsta, wlx, reserved, functions);
  dispatch = static_cast<PWLX_DISPATCH_VERSION_1_0>(functions);
  *context = reinterpret_cast<void*>(0xC0FFEE);
  return WLX_TRUE;
}

void WlxDisplaySASNotice(void* context) { Record("WlxDisplaySASNotice", context); }

int32_t WlxLoggedOutSAS(void* context, uint32_t sas, uint64_t* auth_id, void* logon_sid,
                        uint32_t* options, WLX_HANDLE* token, PWLX_MPR_NOTIFY_INFO info,
                        void** profile) {
  Record("WlxLoggedOutSAS", context, uint64_t{sas}, auth_id, logon_sid, options, token, info,
         profile);
  std::lock_guard<std::mutex> lock(mutex);
  if (logged_out_result == WLX_SAS_ACTION_LOGON && info != nullptr && dispatch != nullptr) {
    info->pszUserName = Copy(user);
    info->pszDomain = Copy(domain);
    info->pszPassword = Copy(password);
    info->pszOldPassword = nullptr;
    if (profile != nullptr) {
      auto* p =
          static_cast<WLX_PROFILE_V2_0*>(dispatch->WlxAllocateMemory(sizeof(WLX_PROFILE_V2_0)));
      std::memset(p, 0, sizeof *p);
      p->dwType = WLX_PROFILE_TYPE_V2_0;
      *profile = p;
    }
  }
  return logged_out_result;
}

WLX_BOOL WlxActivateUserShell(void* context, const char16_t* desktop, const char16_t* script,
                              void* environment) {
  Record("WlxActivateUserShell", context, desktop, script, environment);
  return WLX_TRUE;
}

int32_t WlxLoggedOnSAS(void* context, uint32_t sas, void* reserved) {
  Record("WlxLoggedOnSAS", context, uint64_t{sas}, reserved);
  return 40 + static_cast<int32_t>(sas);
}

void WlxDisplayLockedNotice(void* context) { Record("WlxDisplayLockedNotice", context); }

WLX_BOOL WlxIsLockOk(void* context) {
  Record("WlxIsLockOk", context);
  return WLX_TRUE;
}

int32_t WlxWkstaLockedSAS(void* context, uint32_t sas) {
  Record("WlxWkstaLockedSAS", context, uint64_t{sas});
  return 50 + static_cast<int32_t>(sas);
}

WLX_BOOL WlxIsLogoffOk(void* context) {
  Record("WlxIsLogoffOk", context);
  return WLX_TRUE;
}

void WlxLogoff(void* context) { Record("WlxLogoff", context); }

void WlxShutdown(void* context, uint32_t type) { Record("WlxShutdown", context, uint64_t{type}); }

WLX_BOOL WlxScreenSaverNotify(void* context, WLX_BOOL* secure) {
  Record("WlxScreenSaverNotify", context, secure);
  return WLX_TRUE;
}

#ifndef KAVU_NEXT_WITHOUT_START
WLX_BOOL WlxStartApplication(void* context, const char16_t* desktop, void* environment,
                             const char16_t* command) {
  Record("WlxStartApplication", context, desktop, environment, command);
  return WLX_TRUE;
}
#endif

WLX_BOOL WlxNetworkProviderLoad(void* context, PWLX_MPR_NOTIFY_INFO info) {
  Record("WlxNetworkProviderLoad", context, info);
  return WLX_TRUE;
}

WLX_BOOL WlxDisplayStatusMessage(void* context, WLX_HANDLE desktop, uint32_t options,
                                 const char16_t* title, const char16_t* message) {
  Record("WlxDisplayStatusMessage", context, desktop, uint64_t{options}, title, message);
  return WLX_TRUE;
}

WLX_BOOL WlxGetStatusMessage(void* context, uint32_t* options, char16_t* message, uint32_t size) {
  Record("WlxGetStatusMessage", context, options, message, uint64_t{size});
  return WLX_TRUE;
}

WLX_BOOL WlxRemoveStatusMessage(void* context) {
  Record("WlxRemoveStatusMessage", context);
  return WLX_TRUE;
}

WLX_BOOL WlxGetConsoleSwitchCredentials(void* context, void* info) {
  Record("WlxGetConsoleSwitchCredentials", context, info);
  return WLX_TRUE;
}

#ifndef KAVU_NEXT_WITHOUT_QCC
WLX_BOOL WlxQueryClientCredentials(PWLX_CLIENT_CREDENTIALS_INFO_V2_0 info) {
  Record("WlxQueryClientCredentials", info);
  return WLX_TRUE;
}
#endif

WLX_BOOL WlxQueryInetConnectorCredentials(PWLX_CLIENT_CREDENTIALS_INFO_V2_0 info) {
  Record("WlxQueryInetConnectorCredentials", info);
  return WLX_TRUE;
}

uint32_t WlxQueryTerminalServicesData(WLX_HANDLE wlx, PWLX_TERMINAL_SERVICES_DATA data,
                                      const char16_t* user_name, const char16_t* domain_name) {
  Record("WlxQueryTerminalServicesData", wlx, data, user_name, domain_name);
  return 77;
}

WLX_BOOL WlxQueryTSLogonCredentials(PWLX_CLIENT_CREDENTIALS_INFO_V2_0 info) {
  Record("WlxQueryTSLogonCredentials", info);
  return WLX_TRUE;
}

}  // extern "C"
