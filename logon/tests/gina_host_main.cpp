// kavu-test-gina-host: loads "kavu.dll" from the machine of KAVU_ROOT as Winlogon does,
// negotiates and initialises it, calls every export once with arguments a test can recognise
// and prints what came back, then the calls that the chained test library recorded.
// With "--standard" it asks only the questions the standard library answers from Winlogon's
// table, with a table whose answers a test can recognise.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/loader/library.h"
#include "platform/winlogon/wlx.h"

namespace {

using kavu::platform::Library;

// Turns a number into a pointer, so calls can pass distinct pointer values that can be matched in
// printed records.
void* P(uintptr_t n) { return reinterpret_cast<void*>(n); }

// Looks up an export and casts it to the function type F. On failure it prints "missing <name>",
// drops the loader's error text and returns null.
template <typename F>
F Get(const Library& lib, const char* name) {
  std::string error;
  auto f = reinterpret_cast<F>(lib.GetProcAddress(name, &error));
  if (f == nullptr) std::printf("missing %s\n", name);
  return f;
}

// Winlogon's answers to the credential and session questions, each naming who asked.
WLX_BOOL Fill(PWLX_CLIENT_CREDENTIALS_INFO_V2_0 info, const char16_t* user) {
  // Static so the pointer handed back stays valid after the call returns. Both queries share it,
  // so a second answer overwrites the first; standard mode prints the client name before it asks
  // for the TS logon one, so both show. The copy takes length + 1 to keep the terminator:
  // u"tslogon" copies 8 of the 32 units.
  static char16_t name[32];
  std::char_traits<char16_t>::copy(name, user, std::char_traits<char16_t>::length(user) + 1);
  info->pszUserName = name;
  return WLX_TRUE;
}
WLX_BOOL ClientCredentials(PWLX_CLIENT_CREDENTIALS_INFO_V2_0 info) { return Fill(info, u"client"); }
WLX_BOOL TsLogonCredentials(PWLX_CLIENT_CREDENTIALS_INFO_V2_0 info) {
  return Fill(info, u"tslogon");
}
// Answers 77 whatever it is asked, so a printed "ts data 77" shows that the library answered from
// Winlogon's table.
uint32_t TerminalServicesData(WLX_HANDLE, PWLX_TERMINAL_SERVICES_DATA, const char16_t*,
                              const char16_t*) {
  return 77;
}

// Keeps only the low byte of each UTF-16 unit, which is enough for the ASCII names used here. Null
// prints "(none)", and that is what a library that leaves pszUserName alone produces, since the
// info structs start zeroed.
std::string Narrow(const char16_t* s) {
  if (s == nullptr) return "(none)";
  std::string out;
  for (; *s != 0; ++s) out += static_cast<char>(*s);
  return out;
}

// Returns 1 at the first missing export. Otherwise it ends the process itself with exit code 0 and
// never returns.
int AskTheStandardLibrary(const Library& gina) {
  uint32_t version = 0;
  auto negotiate = Get<PFN_WLX_NEGOTIATE>(gina, "WlxNegotiate");
  if (negotiate == nullptr) return 1;
  const WLX_BOOL negotiated = negotiate(WLX_VERSION_1_4, &version);
  std::printf("negotiate %d version %x\n", negotiated, version);
  // Zero-initialised, so every entry not set below is null. The nested members follow the table's
  // versions: the memory functions sit under v1_0, the client-credential and terminal-services
  // queries under v1_3, and the TS logon query on the 1.4 level itself.
  WLX_DISPATCH_VERSION_1_4 table{};
  table.v1_3.v1_2.v1_1.v1_0.WlxAllocateMemory = [](uint32_t n) { return std::calloc(1, n); };
  table.v1_3.v1_2.v1_1.v1_0.WlxFreeMemory = [](void* p) { std::free(p); };
  table.v1_3.WlxQueryClientCredentials = ClientCredentials;
  table.v1_3.WlxQueryTerminalServicesData = TerminalServicesData;
  table.WlxQueryTsLogonCredentials = TsLogonCredentials;
  void* context = nullptr;
  auto initialize = Get<PFN_WLX_INITIALIZE>(gina, "WlxInitialize");
  if (initialize == nullptr) return 1;
  // Unlike main, this passes null as the third argument. The result is printed, but a failure does
  // not stop the questions that follow.
  std::printf("initialize %d\n", initialize(u"WinSta0", P(0x11), nullptr, &table, &context));
  // Zeroed so that an unanswered query leaves pszUserName null and Narrow prints "(none)".
  WLX_CLIENT_CREDENTIALS_INFO_V2_0 client{};
  auto query_client = Get<PFN_WLX_QUERY_CLIENT_CREDENTIALS>(gina, "WlxQueryClientCredentials");
  if (query_client == nullptr) return 1;
  const WLX_BOOL client_answered = query_client(&client);
  std::printf("client %d %s\n", client_answered, Narrow(client.pszUserName).c_str());
  WLX_CLIENT_CREDENTIALS_INFO_V2_0 ts{};
  auto query_ts = Get<PFN_WLX_QUERY_TS_LOGON_CREDENTIALS>(gina, "WlxQueryTSLogonCredentials");
  if (query_ts == nullptr) return 1;
  const WLX_BOOL ts_answered = query_ts(&ts);
  std::printf("ts logon %d %s\n", ts_answered, Narrow(ts.pszUserName).c_str());
  WLX_TERMINAL_SERVICES_DATA data{};
  auto ts_data = Get<PFN_WLX_QUERY_TERMINAL_SERVICES_DATA>(gina, "WlxQueryTerminalServicesData");
  if (ts_data == nullptr) return 1;
  // With the table above, TerminalServicesData answers 77 whatever strings are passed.
  std::printf("ts data %u\n", ts_data(P(0x11), &data, u"u", u"d"));
  std::fflush(stdout);
  // _Exit skips static destructors and atexit handlers and does not flush stdio, hence the flush
  // just before it. The library is never unloaded.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering sends each printed line to a pipe as it is written, so a reader sees the output
  // up to any crash inside the library.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Exit code 2 means no machine came from the environment; 1 means the library or a checked
  // export could not be had.
  std::optional<kavu::platform::Machine> machine = kavu::platform::Machine::FromEnvironment();
  if (!machine) return 2;
  std::string error;
  Library gina = kavu::platform::LoadLibrary(*machine, "kavu.dll", &error);
  if (!gina.loaded()) {
    std::printf("not loaded: %s\n", error.c_str());
    return 1;
  }
  // Only an exact first argument "--standard" selects the standard questions; anything else runs
  // the full pass.
  if (argc > 1 && std::string(argv[1]) == "--standard") return AskTheStandardLibrary(gina);
  uint32_t version = 0;
  auto negotiate = Get<PFN_WLX_NEGOTIATE>(gina, "WlxNegotiate");
  if (negotiate == nullptr) return 1;
  // Offers 0x10009 rather than WLX_VERSION_1_4. The printed result and version show what the
  // library made of that offer.
  WLX_BOOL negotiated = negotiate(0x10009, &version);
  std::printf("negotiate %d version %x\n", negotiated, version);

  // Only the memory functions are set here, so any table query the library makes in this pass
  // finds a null entry.
  WLX_DISPATCH_VERSION_1_4 table{};
  table.v1_3.v1_2.v1_1.v1_0.WlxAllocateMemory = [](uint32_t n) { return std::calloc(1, n); };
  table.v1_3.v1_2.v1_1.v1_0.WlxFreeMemory = [](void* p) { std::free(p); };
  // Filled by WlxInitialize and passed as the first argument of every per-session call below.
  void* context = nullptr;
  auto initialize = Get<PFN_WLX_INITIALIZE>(gina, "WlxInitialize");
  WLX_BOOL initialized = initialize(u"WinSta0", P(0x11), P(0x12), &table, &context);
  std::printf("initialize %d context %p\n", initialized, context);

  // The exports are called in one fixed order, from the notices and SAS calls through the 1.1, 1.3
  // and 1.4 additions to logoff and shutdown, each printing its result.
  Get<PFN_WLX_DISPLAY_SAS_NOTICE>(gina, "WlxDisplaySASNotice")(context);
  std::printf("activate %d\n", Get<PFN_WLX_ACTIVATE_USER_SHELL>(gina, "WlxActivateUserShell")(
                                   context, u"Default", u"logon.cmd", P(0x21)));
  std::printf("logged on %d\n",
              Get<PFN_WLX_LOGGED_ON_SAS>(gina, "WlxLoggedOnSAS")(context, 3, P(0x22)));
  Get<PFN_WLX_DISPLAY_LOCKED_NOTICE>(gina, "WlxDisplayLockedNotice")(context);
  std::printf("lock ok %d\n", Get<PFN_WLX_IS_LOCK_OK>(gina, "WlxIsLockOk")(context));
  std::printf("locked %d\n", Get<PFN_WLX_WKSTA_LOCKED_SAS>(gina, "WlxWkstaLockedSAS")(context, 4));
  std::printf("logoff ok %d\n", Get<PFN_WLX_IS_LOGOFF_OK>(gina, "WlxIsLogoffOk")(context));
  // Starts at 7 so the printout shows whether WlxScreenSaverNotify wrote to it.
  WLX_BOOL secure = 7;
  std::printf("screen saver %d secure %d\n",
              Get<PFN_WLX_SCREEN_SAVER_NOTIFY>(gina, "WlxScreenSaverNotify")(context, &secure),
              secure);
  std::printf("start %d\n", Get<PFN_WLX_START_APPLICATION>(gina, "WlxStartApplication")(
                                context, u"Default", P(0x23), u"xterm"));
  std::printf("network %d\n", Get<PFN_WLX_NETWORK_PROVIDER_LOAD>(gina, "WlxNetworkProviderLoad")(
                                  context, static_cast<PWLX_MPR_NOTIFY_INFO>(P(0x24))));
  std::printf("status %d\n", Get<PFN_WLX_DISPLAY_STATUS_MESSAGE>(gina, "WlxDisplayStatusMessage")(
                                 context, P(0x25), 1, u"T", u"M"));
  // Starts as "shown", and its 64-unit size is passed along, so the call gets a buffer with known
  // contents and capacity.
  char16_t message[64] = u"shown";
  std::printf("get status %d\n", Get<PFN_WLX_GET_STATUS_MESSAGE>(gina, "WlxGetStatusMessage")(
                                     context, static_cast<uint32_t*>(P(0x26)), message, 64));
  std::printf("remove status %d\n",
              Get<PFN_WLX_REMOVE_STATUS_MESSAGE>(gina, "WlxRemoveStatusMessage")(context));
  std::printf("console switch %d\n", Get<PFN_WLX_GET_CONSOLE_SWITCH_CREDENTIALS>(
                                         gina, "WlxGetConsoleSwitchCredentials")(context, P(0x29)));
  // One pointer value shared by the client, Internet connector and TS logon queries.
  auto info = static_cast<PWLX_CLIENT_CREDENTIALS_INFO_V2_0>(P(0x30));
  std::printf("client %d\n",
              Get<PFN_WLX_QUERY_CLIENT_CREDENTIALS>(gina, "WlxQueryClientCredentials")(info));
  std::printf("inet %d\n", Get<PFN_WLX_QUERY_INET_CONNECTOR_CREDENTIALS>(
                               gina, "WlxQueryInetConnectorCredentials")(info));
  std::printf("ts data %u\n",
              Get<PFN_WLX_QUERY_TERMINAL_SERVICES_DATA>(gina, "WlxQueryTerminalServicesData")(
                  P(0x31), static_cast<PWLX_TERMINAL_SERVICES_DATA>(P(0x32)), u"u", u"d"));
  std::printf("ts logon %d\n",
              Get<PFN_WLX_QUERY_TS_LOGON_CREDENTIALS>(gina, "WlxQueryTSLogonCredentials")(info));
  Get<PFN_WLX_LOGOFF>(gina, "WlxLogoff")(context);
  Get<PFN_WLX_SHUTDOWN>(gina, "WlxShutdown")(context, 5);
  // WlxLoggedOutSAS is only looked up, never called. It must exist, or the run ends with 1 before
  // the record is printed.
  if (Get<PFN_WLX_LOGGED_OUT_SAS>(gina, "WlxLoggedOutSAS") == nullptr) return 1;

  // Loads the record library from the same machine and prints what it recorded under a "--- next"
  // line. If the library or its NextTakeCalls can't be found, that section is left out.
  Library next = kavu::platform::LoadLibrary(*machine, "NEXTRECORD.DLL", &error);
  if (auto take = next.GetProc<const char*()>("NextTakeCalls", &error)) {
    std::printf("--- next\n%s", take());
  }
  // The flush is needed because _Exit does not flush stdio buffers.
  std::fflush(stdout);
  // The reporting thread lives as long as the process: end it as Winlogon ends.
  std::_Exit(0);
}
