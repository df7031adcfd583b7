// The standard logon library ("MSGINA.DLL"): logs the session's user on through the machine's
// accounts with the credentials the client sent, or through a logon dialog on the Winlogon
// desktop, then starts the session's program on the Default desktop.
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/accounts/account_identity.h"
#include "platform/accounts/logon_pace.h"
#include "platform/accounts/logon_user.h"
#include "platform/base/clock.h"
#include "platform/base/debug_log.h"
#include "platform/base/secret_text.h"
#include "platform/base/text.h"
#include "platform/eventlog/event_log.h"
#include "platform/machine/machine.h"
#include "platform/msgina/status_window.h"
#include "platform/registry/registry_sqlite.h"
#include "platform/services/detached_process.h"
#include "platform/sessions/session_output.h"
#include "platform/sessions/session_processes.h"
#include "platform/sessions/session_program.h"
#include "platform/sessions/session_table.h"
#include "platform/sessions/wts_api.h"
#include "platform/winlogon/wlx.h"

#define WLX_EXPORT extern "C" __attribute__((visibility("default")))

namespace kavu::platform {
namespace {

constexpr char kWinlogonKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
constexpr char kDefaultShell[] = "/usr/bin/xterm";
// The source of the event-log entries of failed logons.
constexpr char kEventSource[] = "MSGINA";
constexpr char kBadPassword[] = "unknown user name or bad password";
constexpr char kProgramUnknown[] = "the terminal server did not say which program the session runs";
constexpr char16_t kRefusalNotice[] =
    u"Your session cannot start: the terminal server did not say which program it runs. You "
    u"will be logged off. Try again later, or ask your administrator.";
constexpr uint32_t kRefusalNoticeSeconds = 30;
// Failed tries in the logon dialog after which the connection ends.
constexpr int kMaxFailedTries = 3;
constexpr uint32_t kNameUnits = 257;
constexpr uint32_t kPasswordUnits = 257;

uint32_t negotiated_version = WLX_VERSION_1_0;
const WLX_DISPATCH_VERSION_1_4* last_table = nullptr;

struct Gina {
  WLX_HANDLE wlx = nullptr;
  uint32_t version = 0;
  const WLX_DISPATCH_VERSION_1_4* table = nullptr;  // only the negotiated version's part
  std::optional<Machine> machine;
  std::string user, domain;
  StatusWindow status;
  std::u16string status_text;
  uint32_t status_options = 0;
  bool status_shown = false;

  const WLX_DISPATCH_VERSION_1_0& d() const { return table->v1_3.v1_2.v1_1.v1_0; }
};

Gina* Of(void* context) { return static_cast<Gina*>(context); }

uint32_t SessionId() {
  const char* s = std::getenv(kSessionEnvironmentName);
  return s != nullptr ? static_cast<uint32_t>(std::strtoul(s, nullptr, 10)) : 0;
}

void Log(const std::string& line) {
  std::fprintf(stderr, "msgina: session %u: %s\n", SessionId(), line.c_str());
  std::fflush(stderr);
}

std::u16string TextOf(const char16_t* s) { return s == nullptr ? std::u16string() : s; }

char16_t* Allocated(const Gina& g, const std::u16string& s) {
  auto* out = static_cast<char16_t*>(
      g.d().WlxAllocateMemory(static_cast<uint32_t>((s.size() + 1) * sizeof(char16_t))));
  if (out == nullptr) return nullptr;
  std::memcpy(out, s.data(), s.size() * sizeof(char16_t));
  out[s.size()] = 0;
  return out;
}

void WipeAndFree(const Gina& g, char16_t* s) {
  if (s == nullptr) return;
  OPENSSL_cleanse(s, TextOf(s).size() * sizeof(char16_t));
  g.d().WlxFreeMemory(s);
}

void Wipe(std::u16string* s) {
  OPENSSL_cleanse(s->data(), s->size() * sizeof(char16_t));
  s->clear();
}

// What the client sent: the TS logon credentials from 1.4 on, the client's before.
bool ClientCredentials(const Gina& g, std::string* user, std::string* domain,
                       std::string* password) {
  WLX_CLIENT_CREDENTIALS_INFO_V2_0 info{};
  info.dwType = WLX_CREDENTIAL_TYPE_V2_0;
  bool got = false;
  if (g.version >= WLX_VERSION_1_4 && g.table->WlxQueryTsLogonCredentials != nullptr) {
    got = g.table->WlxQueryTsLogonCredentials(&info) != 0;
  } else if (g.version >= WLX_VERSION_1_3 && g.table->v1_3.WlxQueryClientCredentials != nullptr) {
    got = g.table->v1_3.WlxQueryClientCredentials(&info) != 0;
  }
  if (!got) return false;
  *user = Utf8FromUtf16(TextOf(info.pszUserName));
  *domain = Utf8FromUtf16(TextOf(info.pszDomain));
  std::u16string p = TextOf(info.pszPassword);
  password->reserve(64);
  password->assign(Utf8FromUtf16(p));
  Wipe(&p);
  WipeAndFree(g, info.pszUserName);
  WipeAndFree(g, info.pszDomain);
  WipeAndFree(g, info.pszPassword);
  return true;
}

// The client's address as the terminal server recorded it for the session.
std::string ClientAddress(const Gina& g) {
  std::optional<SessionInfo> s = SessionTable(*g.machine).Find(SessionId());
  return s && !s->client_address.empty() ? s->client_address : "unknown";
}

// Every password check goes at the machine's pace: after repeated failures of the client's
// address or of the account, the try waits first. Each failure is an event-log entry.
bool TryLogon(const Gina& g, const std::string& user, const std::string& domain,
              const std::string& password) {
  if (user.empty()) return false;
  const std::string address = ClientAddress(g);
  LogonPace pace(*g.machine, SystemClock::Instance());
  LogonPace::Try t = pace.Begin(address, user);
  if (t.paced) {
    const auto wait =
        std::chrono::ceil<std::chrono::seconds>(t.start - SystemClock::Instance().Now());
    Log("logon of " + user + " from " + address + " waits " + std::to_string(wait.count()) +
        " s after repeated failures");
    pace.Wait(t);
  }
  std::string copy;
  copy.reserve(64);
  copy.assign(password);
  const bool ok = LogonUser(*g.machine, user, domain, std::move(copy));
  pace.End(t, !ok);
  if (ok) return true;
  Log("logon of " + (domain.empty() ? "" : domain + "\\") + user + " refused: " + kBadPassword);
  EventEntry entry;
  entry.source = kEventSource;
  entry.type = EventType::kWarning;
  entry.strings = {user, domain, address, kBadPassword};
  FileEventLog(*g.machine).Write(entry);
  return false;
}

void Disconnect(const Gina& g) {
  if (g.version >= WLX_VERSION_1_3 && g.table->v1_3.WlxDisconnect != nullptr)
    g.table->v1_3.WlxDisconnect();
}

// The logon dialog until a logon succeeds; false after Cancel, the last failed try or a SAS.
// The password of the logon is left in `password`.
bool DialogLogon(const Gina& g, std::string* user, std::string* domain, std::string* password) {
  std::u16string text;
  for (int failures = 0; failures < kMaxFailedTries;) {
    std::vector<char16_t> user16(kNameUnits), password16(kPasswordUnits), domain16(kNameUnits);
    std::u16string u = Utf16FromUtf8(*user).substr(0, kNameUnits - 1);
    std::u16string d = Utf16FromUtf8(*domain).substr(0, kNameUnits - 1);
    std::copy(u.begin(), u.end(), user16.begin());
    std::copy(d.begin(), d.end(), domain16.begin());
    WLX_DIALOG_FIELD fields[] = {
        {u"User name:", WLX_FIELD_TEXT, user16.data(), kNameUnits},
        {u"Password:", WLX_FIELD_PASSWORD, password16.data(), kPasswordUnits},
        {u"Log on to:", WLX_FIELD_TEXT, domain16.data(), kNameUnits}};
    WLX_DIALOG dialog{sizeof(WLX_DIALOG), u"Log On", text.c_str(), fields, 3, WLX_MB_OKCANCEL};
    int32_t result = g.d().WlxDialogBox(g.wlx, &dialog);
    if (result != WLX_IDOK) {
      OPENSSL_cleanse(password16.data(), password16.size() * sizeof(char16_t));
      // Cancel ends the connection; a SAS, a time-out or the session's end only this dialog.
      if (result == WLX_IDCANCEL) Disconnect(g);
      return false;
    }
    *user = Utf8FromUtf16(user16.data());
    *domain = Utf8FromUtf16(domain16.data());
    std::u16string p16(password16.data());
    OPENSSL_cleanse(password16.data(), password16.size() * sizeof(char16_t));
    WipeText(password);
    password->reserve(64);
    password->assign(Utf8FromUtf16(p16));
    Wipe(&p16);
    if (TryLogon(g, *user, *domain, *password)) return true;
    WipeText(password);
    ++failures;
    text =
        u"The system could not log you on. Make sure your user name and domain are correct, "
        u"then type your password again.";
  }
  Disconnect(g);
  return false;
}

// The profile Winlogon hands back: the user's folder and the environment that goes with it.
PWLX_PROFILE_V2_0 Profile(const Gina& g, const std::string& user, const std::string& domain) {
  auto* p = static_cast<PWLX_PROFILE_V2_0>(g.d().WlxAllocateMemory(sizeof(WLX_PROFILE_V2_0)));
  if (p == nullptr) return nullptr;
  const std::string profile = (g.machine->ProfilesDirectory() / user).string();
  std::optional<AccountIdentity> identity = IdentityOf(*g.machine, user);
  const std::string home = identity ? identity->home.string() : profile;
  std::u16string block;
  for (const std::string& e : {"HOME=" + home, "USERPROFILE=" + profile, "USER=" + user,
                               "LOGNAME=" + user, "USERNAME=" + user, "USERDOMAIN=" + domain}) {
    block += Utf16FromUtf8(e);
    block.push_back(0);
  }
  p->dwType = WLX_PROFILE_TYPE_V2_0;
  p->pszProfile = Allocated(g, Utf16FromUtf8(profile));
  p->pszEnvironment = Allocated(g, block);  // the allocation's own NUL ends the block
  return p;
}

// The session's text as the terminal server answers it: empty when the session has none,
// nullopt when it could not be asked.
std::optional<std::string> SessionText(WtsInfoClass info_class) {
  char* buffer = nullptr;
  uint32_t bytes = 0;
  if (!WTSQuerySessionInformationA(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, info_class,
                                   &buffer, &bytes))
    return std::nullopt;
  std::string value(buffer, strnlen(buffer, bytes));
  WTSFreeMemory(buffer);
  return value;
}

// A logon whose session's program is not known starts nothing: the user is told, the event
// log keeps it, and Winlogon logs the user off.
WLX_BOOL RefuseUnknownProgram(const Gina& g) {
  Log("the program of " + g.user + " is not started: " + kProgramUnknown);
  EventEntry entry;
  entry.source = kEventSource;
  entry.type = EventType::kError;
  entry.strings = {g.user, g.domain, kProgramUnknown};
  FileEventLog(*g.machine).Write(entry);
  const WLX_DISPATCH_VERSION_1_0& d = g.d();
  if (d.WlxSwitchDesktopToWinlogon != nullptr) d.WlxSwitchDesktopToWinlogon(g.wlx);
  // Read or not, the message gives way to the log-off in the end.
  if (d.WlxSetTimeout != nullptr) d.WlxSetTimeout(g.wlx, kRefusalNoticeSeconds);
  if (d.WlxMessageBox != nullptr) {
    d.WlxMessageBox(g.wlx, kRefusalNotice, u"Logon Message", WLX_MB_OK | WLX_MB_ICONERROR);
  }
  return WLX_FALSE;
}

std::vector<std::string> Environment(const void* block) {
  std::vector<std::string> out;
  for (auto* p = static_cast<const char16_t*>(block); p != nullptr && *p != 0;) {
    std::u16string e(p);
    p += e.size() + 1;
    out.push_back(Utf8FromUtf16(e));
  }
  return out;
}

// Starts a program of the logged-on user on the Default desktop, with no shell in between;
// `started` gets its pid.
bool StartUserProgram(const Gina& g, const std::string& command_line,
                      const std::string& requested_directory, const void* environment,
                      pid_t* started = nullptr) {
  std::string error;
  std::optional<std::vector<std::string>> argv =
      ResolveCommandLine(*g.machine, command_line, &error);
  if (!argv) {
    Log("the program of " + g.user + " cannot start: " + error);
    return false;
  }
  // As the user, never as the host.
  std::optional<AccountIdentity> identity = SessionUserIdentity(*g.machine, g.user, &error);
  if (!identity) {
    Log("the program of " + g.user + " cannot start: " + error);
    return false;
  }
  DetachedLaunch launch;
  launch.argv = std::move(*argv);
  launch.env = Environment(environment);
  launch.identity = ProcessIdentityOf(*identity);
  launch.cwd = SessionWorkingDirectory(*g.machine, g.user, requested_directory);
  // In the host's group: the host ends the group with the session.
  launch.process_group = getpgrp();
  // Its output is its user's alone, within a bound; without its copier it is dropped.
  std::optional<SessionOutput> output =
      SessionOutput::Start(*g.machine, SessionId(), *identity, launch.process_group, &error);
  if (output) {
    launch.output_fd = output->fd();
  } else {
    Log("the output of " + g.user + "'s program is dropped: " + error);
    launch.output = "/dev/null";
  }
  const pid_t pid = SpawnDetached(launch, &error);
  if (pid < 0) {
    Log("the program of " + g.user + " cannot start: " + error);
    return false;
  }
  DebugMark("logon",
            "msgina: session " + std::to_string(SessionId()) + ": " + launch.argv[0] + " started");
  if (started != nullptr) *started = pid;
  return true;
}

// Records the process the session's program started as, so that the session's programs know
// it whatever it becomes (a wrapper that runs a program of another name in its place).
void NoteSessionProgram(const Gina& g, pid_t pid) {
  std::string error;
  if (!RecordSessionProgram(*g.machine, SessionId(), pid, &error))
    Log("the program of " + g.user + " is not recorded: " + error);
}

}  // namespace
}  // namespace kavu::platform

using namespace kavu::platform;

WLX_EXPORT WLX_BOOL WlxNegotiate(uint32_t dwWinlogonVersion, uint32_t* pdwDllVersion) {
  if (dwWinlogonVersion < WLX_VERSION_1_0 || pdwDllVersion == nullptr) return WLX_FALSE;
  *pdwDllVersion = std::min<uint32_t>(dwWinlogonVersion, WLX_CURRENT_VERSION);
  negotiated_version = *pdwDllVersion;
  return WLX_TRUE;
}

WLX_EXPORT WLX_BOOL WlxInitialize(const char16_t*, WLX_HANDLE hWlx, void*, void* pWinlogonFunctions,
                                  void** pWlxContext) {
  if (pWinlogonFunctions == nullptr || pWlxContext == nullptr) return WLX_FALSE;
  auto g = std::make_unique<Gina>();
  g->wlx = hWlx;
  g->table = static_cast<const WLX_DISPATCH_VERSION_1_4*>(pWinlogonFunctions);
  // The table is of the version negotiated last.
  g->version = negotiated_version;
  std::string error;
  g->machine = Machine::FromEnvironment(&error);
  if (!g->machine) {
    Log(error);
    return WLX_FALSE;
  }
  last_table = g->table;
  *pWlxContext = g.release();
  return WLX_TRUE;
}

// An RDP session has its SAS at once: there is no notice to wait behind.
WLX_EXPORT void WlxDisplaySASNotice(void*) {}

WLX_EXPORT int32_t WlxLoggedOutSAS(void* pWlxContext, uint32_t, uint64_t* pAuthenticationId, void*,
                                   uint32_t* pdwOptions, WLX_HANDLE* phToken,
                                   PWLX_MPR_NOTIFY_INFO pNprNotifyInfo, void** pProfile) {
  Gina& g = *Of(pWlxContext);
  std::string user, domain, password;
  bool logged_on = false;
  if (ClientCredentials(g, &user, &domain, &password) && !password.empty()) {
    logged_on = TryLogon(g, user, domain, password);
  }
  if (!logged_on) {
    WipeText(&password);
    if (!DialogLogon(g, &user, &domain, &password)) return WLX_SAS_ACTION_NONE;
  }

  g.user = user;
  g.domain = domain;
  if (pAuthenticationId != nullptr) *pAuthenticationId = 0;
  if (pdwOptions != nullptr) *pdwOptions = 0;
  if (phToken != nullptr) {
    auto* t = static_cast<PWLX_LOGON_TOKEN>(g.d().WlxAllocateMemory(sizeof(WLX_LOGON_TOKEN)));
    if (t != nullptr) {
      t->Size = sizeof(WLX_LOGON_TOKEN);
      t->pszUserName = Allocated(g, Utf16FromUtf8(user));
      t->pszDomain = Allocated(g, Utf16FromUtf8(domain));
    }
    *phToken = t;
  }
  if (pNprNotifyInfo != nullptr) {
    pNprNotifyInfo->pszUserName = Allocated(g, Utf16FromUtf8(user));
    pNprNotifyInfo->pszDomain = Allocated(g, Utf16FromUtf8(domain));
    std::u16string p16 = Utf16FromUtf8(password);
    pNprNotifyInfo->pszPassword = Allocated(g, p16);
    Wipe(&p16);
    pNprNotifyInfo->pszOldPassword = nullptr;
  }
  WipeText(&password);
  if (pProfile != nullptr) *pProfile = Profile(g, user, domain);
  return WLX_SAS_ACTION_LOGON;
}

WLX_EXPORT WLX_BOOL WlxActivateUserShell(void* pWlxContext, const char16_t*, const char16_t*,
                                         void* pEnvironment) {
  Gina& g = *Of(pWlxContext);
  std::optional<std::string> program = SessionText(WtsInfoClass::WTSInitialProgram);
  std::optional<std::string> directory = SessionText(WtsInfoClass::WTSWorkingDirectory);
  if (!program || !directory) return RefuseUnknownProgram(g);
  g.d().WlxSwitchDesktopToUser(g.wlx);
  std::string line = std::move(*program);
  if (line.empty()) {
    // A full desktop: the machine's shell.
    SqliteRegistry registry(*g.machine);
    line = ReadRegString(registry, Hive::kLocalMachine, kWinlogonKey, "Shell").value_or("");
    if (line.empty()) line = kDefaultShell;
  }
  pid_t started = -1;
  if (!StartUserProgram(g, line, *directory, pEnvironment, &started)) return WLX_FALSE;
  NoteSessionProgram(g, started);
  return WLX_TRUE;
}

WLX_EXPORT int32_t WlxLoggedOnSAS(void*, uint32_t, void*) { return WLX_SAS_ACTION_NONE; }
WLX_EXPORT void WlxDisplayLockedNotice(void*) {}
WLX_EXPORT WLX_BOOL WlxIsLockOk(void*) { return WLX_TRUE; }
WLX_EXPORT int32_t WlxWkstaLockedSAS(void*, uint32_t) { return WLX_SAS_ACTION_UNLOCK_WKSTA; }
WLX_EXPORT WLX_BOOL WlxIsLogoffOk(void*) { return WLX_TRUE; }

WLX_EXPORT void WlxLogoff(void* pWlxContext) {
  Gina& g = *Of(pWlxContext);
  g.user.clear();
  g.domain.clear();
}

WLX_EXPORT void WlxShutdown(void* pWlxContext, uint32_t) {
  Gina* g = Of(pWlxContext);
  g->status.Remove();
  delete g;
}

WLX_EXPORT WLX_BOOL WlxScreenSaverNotify(void*, WLX_BOOL* pSecure) {
  if (pSecure != nullptr) *pSecure = WLX_FALSE;
  return WLX_TRUE;
}

WLX_EXPORT WLX_BOOL WlxStartApplication(void* pWlxContext, const char16_t*, void* pEnvironment,
                                        const char16_t* pszCmdLine) {
  Gina& g = *Of(pWlxContext);
  return StartUserProgram(g, Utf8FromUtf16(TextOf(pszCmdLine)), "", pEnvironment) ? WLX_TRUE
                                                                                  : WLX_FALSE;
}

// No credentials are kept past the logon for the network providers.
WLX_EXPORT WLX_BOOL WlxNetworkProviderLoad(void*, PWLX_MPR_NOTIFY_INFO) { return WLX_FALSE; }

WLX_EXPORT WLX_BOOL WlxDisplayStatusMessage(void* pWlxContext, WLX_HANDLE, uint32_t dwOptions,
                                            const char16_t* pTitle, const char16_t* pMessage) {
  Gina& g = *Of(pWlxContext);
  g.status_text = TextOf(pMessage);
  g.status_options = dwOptions;
  g.status_shown = g.status.Show(TextOf(pTitle), g.status_text);
  return g.status_shown ? WLX_TRUE : WLX_FALSE;
}

WLX_EXPORT WLX_BOOL WlxGetStatusMessage(void* pWlxContext, uint32_t* pdwOptions, char16_t* pMessage,
                                        uint32_t dwBufferSize) {
  Gina& g = *Of(pWlxContext);
  if (!g.status_shown) return WLX_FALSE;
  if (pdwOptions != nullptr) *pdwOptions = g.status_options;
  const size_t units = dwBufferSize / sizeof(char16_t);
  if (pMessage == nullptr || units <= g.status_text.size()) return WLX_FALSE;
  std::memcpy(pMessage, g.status_text.c_str(), (g.status_text.size() + 1) * sizeof(char16_t));
  return WLX_TRUE;
}

WLX_EXPORT WLX_BOOL WlxRemoveStatusMessage(void* pWlxContext) {
  Gina& g = *Of(pWlxContext);
  g.status.Remove();
  const bool was = g.status_shown;
  g.status_shown = false;
  g.status_text.clear();
  return was ? WLX_TRUE : WLX_FALSE;
}

// Console switching is not offered on a terminal server.
WLX_EXPORT WLX_BOOL WlxGetConsoleSwitchCredentials(void*, void*) { return WLX_FALSE; }
WLX_EXPORT void WlxReconnectNotify(void*) {}
WLX_EXPORT void WlxDisconnectNotify(void*) {}

// Winlogon's own calls, answered from the table of the last initialisation for a caller that
// looks them up among the library's exports.
namespace kavu::platform {
namespace {
const WLX_DISPATCH_VERSION_1_4* LastTable() { return last_table; }
}  // namespace
}  // namespace kavu::platform

WLX_EXPORT WLX_BOOL WlxQueryClientCredentials(PWLX_CLIENT_CREDENTIALS_INFO_V2_0 info) {
  const WLX_DISPATCH_VERSION_1_4* t = LastTable();
  return t != nullptr && negotiated_version >= WLX_VERSION_1_3 &&
                 t->v1_3.WlxQueryClientCredentials != nullptr
             ? t->v1_3.WlxQueryClientCredentials(info)
             : WLX_FALSE;
}

WLX_EXPORT WLX_BOOL WlxQueryTSLogonCredentials(PWLX_CLIENT_CREDENTIALS_INFO_V2_0 info) {
  const WLX_DISPATCH_VERSION_1_4* t = LastTable();
  return t != nullptr && negotiated_version >= WLX_VERSION_1_4 &&
                 t->WlxQueryTsLogonCredentials != nullptr
             ? t->WlxQueryTsLogonCredentials(info)
             : WLX_FALSE;
}

WLX_EXPORT uint32_t WlxQueryTerminalServicesData(WLX_HANDLE hWlx, PWLX_TERMINAL_SERVICES_DATA data,
                                                 const char16_t* user, const char16_t* domain) {
  const WLX_DISPATCH_VERSION_1_4* t = LastTable();
  return t != nullptr && negotiated_version >= WLX_VERSION_1_3 &&
                 t->v1_3.WlxQueryTerminalServicesData != nullptr
             ? t->v1_3.WlxQueryTerminalServicesData(hWlx, data, user, domain)
             : 1;
}

// Credentials of an internet connector are never offered.
WLX_EXPORT WLX_BOOL WlxQueryInetConnectorCredentials(PWLX_CLIENT_CREDENTIALS_INFO_V2_0) {
  return WLX_FALSE;
}
