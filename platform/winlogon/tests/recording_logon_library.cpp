// A logon library for the Winlogon host's tests: it writes each call it gets, one line each,
// to the file KAVU_TEST_GINA_RECORD names, negotiates the version KAVU_TEST_GINA_VERSION gives
// (hex; 1.4 without it), logs on whoever the client sent, and starts "/bin/sleep 30" as the
// user's shell with the environment it was handed. KAVU_TEST_GINA_BOX adds a message box;
// KAVU_TEST_GINA_SHELL is a shell command line run instead of the sleep; KAVU_TEST_GINA_HELPER
// names a file for the pid of a "/bin/sleep 300" that the library starts as it initialises, as
// a helper of its logon windows would be.
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/winlogon/wlx.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

uint32_t version = WLX_VERSION_1_4;
const WLX_DISPATCH_VERSION_1_4* table = nullptr;
WLX_HANDLE wlx = nullptr;

std::string Narrow(const char16_t* s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

char16_t* Wide(const std::string& s) {
  auto* out = static_cast<char16_t*>(table->v1_3.v1_2.v1_1.v1_0.WlxAllocateMemory(
      static_cast<uint32_t>((s.size() + 1) * sizeof(char16_t))));
  for (size_t i = 0; i < s.size(); ++i) out[i] = static_cast<unsigned char>(s[i]);
  out[s.size()] = 0;
  return out;
}

void Record(const std::string& line) {
  const char* path = std::getenv("KAVU_TEST_GINA_RECORD");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

}  // namespace

EXPORT WLX_BOOL WlxNegotiate(uint32_t winlogon, uint32_t* dll) {
  if (const char* v = std::getenv("KAVU_TEST_GINA_VERSION")) version = std::strtoul(v, nullptr, 16);
  char line[64];
  std::snprintf(line, sizeof line, "WlxNegotiate %x", winlogon);
  Record(line);
  *dll = version;
  return WLX_TRUE;
}

EXPORT WLX_BOOL WlxInitialize(const char16_t* winsta, WLX_HANDLE h, void*, void* functions,
                              void** context) {
  Record("WlxInitialize " + Narrow(winsta));
  table = static_cast<const WLX_DISPATCH_VERSION_1_4*>(functions);
  if (const char* helper = std::getenv("KAVU_TEST_GINA_HELPER"); helper != nullptr && *helper) {
    char sleep[] = "/bin/sleep", long_time[] = "300";
    char* argv[] = {sleep, long_time, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) == 0) {
      if (FILE* f = std::fopen(helper, "w")) {
        std::fprintf(f, "%d\n", static_cast<int>(pid));
        std::fclose(f);
      }
    }
  }
  wlx = h;
  *context = &table;
  return WLX_TRUE;
}

EXPORT void WlxDisplaySASNotice(void*) { Record("WlxDisplaySASNotice"); }

EXPORT int32_t WlxLoggedOutSAS(void*, uint32_t sas, uint64_t*, void*, uint32_t* options,
                               WLX_HANDLE* token, PWLX_MPR_NOTIFY_INFO mpr, void** profile) {
  Record("WlxLoggedOutSAS " + std::to_string(sas));
  // KAVU_TEST_GINA_BOX: "timeout" asks for a message box that times out after a second,
  // "wait" for one that stays until the session ends it.
  if (const char* box = std::getenv("KAVU_TEST_GINA_BOX"); box != nullptr && *box != 0) {
    const auto& d = table->v1_3.v1_2.v1_1.v1_0;
    if (std::strcmp(box, "timeout") == 0) d.WlxSetTimeout(wlx, 1);
    int32_t r = d.WlxMessageBox(wlx, u"Recorded", u"Recorder", WLX_MB_OKCANCEL);
    Record("message box " + std::to_string(r));
    if (r == WLX_DLG_USER_LOGOFF) return WLX_SAS_ACTION_NONE;
  }
  WLX_CLIENT_CREDENTIALS_INFO_V2_0 info{};
  std::string user = "nobody", domain;
  if (version >= WLX_VERSION_1_4 && table->WlxQueryTsLogonCredentials(&info)) {
    user = Narrow(info.pszUserName);
    domain = Narrow(info.pszDomain);
    Record("credentials " + user + " " + domain + " " + Narrow(info.pszPassword));
    const auto& free_memory = table->v1_3.v1_2.v1_1.v1_0.WlxFreeMemory;
    free_memory(info.pszUserName);
    free_memory(info.pszDomain);
    free_memory(info.pszPassword);
  }
  *options = 0;
  *token = nullptr;
  mpr->pszUserName = Wide(user);
  mpr->pszDomain = Wide(domain);
  mpr->pszPassword = Wide("");
  *profile = nullptr;
  return WLX_SAS_ACTION_LOGON;
}

EXPORT WLX_BOOL WlxActivateUserShell(void*, const char16_t* desktop, const char16_t*,
                                     void* environment) {
  Record("WlxActivateUserShell " + Narrow(desktop));
  table->v1_3.v1_2.v1_1.v1_0.WlxSwitchDesktopToUser(wlx);
  std::vector<std::string> env;
  for (auto* p = static_cast<const char16_t*>(environment); *p != 0;) {
    std::u16string e(p);
    p += e.size() + 1;
    env.push_back(Narrow(e.c_str()));
    if (env.back().rfind("DISPLAY=", 0) == 0) Record("environment " + env.back());
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char sleep[] = "/bin/sleep", thirty[] = "30", sh[] = "/bin/sh", dash_c[] = "-c";
  std::string shell =
      std::getenv("KAVU_TEST_GINA_SHELL") ? std::getenv("KAVU_TEST_GINA_SHELL") : "";
  char* argv[] = {sleep, thirty, nullptr};
  char* shell_argv[] = {sh, dash_c, shell.data(), nullptr};
  pid_t pid = -1;
  const bool started =
      shell.empty() ? posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, envp.data()) == 0
                    : posix_spawn(&pid, "/bin/sh", nullptr, nullptr, shell_argv, envp.data()) == 0;
  return started ? WLX_TRUE : WLX_FALSE;
}

EXPORT int32_t WlxLoggedOnSAS(void*, uint32_t, void*) { return WLX_SAS_ACTION_NONE; }
EXPORT void WlxDisplayLockedNotice(void*) {}
EXPORT WLX_BOOL WlxIsLockOk(void*) { return WLX_TRUE; }
EXPORT int32_t WlxWkstaLockedSAS(void*, uint32_t) { return WLX_SAS_ACTION_NONE; }
EXPORT WLX_BOOL WlxIsLogoffOk(void*) { return WLX_TRUE; }
EXPORT void WlxLogoff(void*) { Record("WlxLogoff"); }
EXPORT void WlxShutdown(void*, uint32_t) { Record("WlxShutdown"); }

EXPORT WLX_BOOL WlxDisplayStatusMessage(void*, WLX_HANDLE, uint32_t, const char16_t*,
                                        const char16_t* message) {
  Record("WlxDisplayStatusMessage " + Narrow(message));
  return WLX_TRUE;
}
EXPORT WLX_BOOL WlxGetStatusMessage(void*, uint32_t*, char16_t*, uint32_t) { return WLX_FALSE; }
EXPORT WLX_BOOL WlxRemoveStatusMessage(void*) {
  Record("WlxRemoveStatusMessage");
  return WLX_TRUE;
}
