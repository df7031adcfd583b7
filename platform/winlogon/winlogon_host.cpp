/*
 * Hosts one session's logon library: loads the library the registry names, negotiates a version,
 * initialises it with a table of host callbacks, then drives it in a fixed order: SAS notice,
 * logged-out SAS, user shell, logoff, shutdown. Run waits on changed_ for state that only
 * ReadTerminalServer sets from the terminal server's socket, so the two must run on different
 * threads; mutex_ guards the state they share, and send_mutex_ keeps each outgoing packet whole.
 * The library's callbacks reach the host through free functions that use the handle Initialize was
 * given, or g_host when a callback carries none. The password is wiped as soon as a logon
 * succeeds, and again at the end of Run and in the destructor.
 */
#include "platform/winlogon/winlogon_host.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/base/debug_log.h"
#include "platform/base/text.h"
#include "platform/registry/registry_sqlite.h"
#include "platform/sessions/session_processes.h"
#include "platform/sessions/session_program.h"

namespace kavu::platform {

namespace {

constexpr char kWinlogonKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
// Used when the registry has no GinaDLL value, or the value is empty.
constexpr char kDefaultGina[] = "MSGINA.DLL";
// A logged-on session hears from its reaper when a program ends; it also looks this often.
constexpr std::chrono::seconds kWatchTick{10};

// Set by the constructor and cleared by the destructor only while it still points at that host;
// handle-less callbacks such as the credential queries and Disconnect go through it.
WinlogonHost* g_host = nullptr;

// Initialize is passed the host itself as the handle, so a non-null handle is cast straight back;
// a null one falls back to the current host.
WinlogonHost* Host(WLX_HANDLE h) { return h != nullptr ? static_cast<WinlogonHost*>(h) : g_host; }

// calloc hands back zeroed memory; a zero-byte request is raised to one byte.
void* AllocateMemory(uint32_t bytes) { return std::calloc(1, bytes == 0 ? 1 : bytes); }
void FreeMemory(void* memory) { std::free(memory); }
void UseCtrlAltDel(WLX_HANDLE) {}
void SetContextPointer(WLX_HANDLE h, void* context) { Host(h)->SetContext(context); }
void SasNotify(WLX_HANDLE h, uint32_t sas) { Host(h)->SasNotify(sas); }
WLX_BOOL SetTimeout(WLX_HANDLE h, uint32_t seconds) { return Host(h)->SetTimeout(seconds); }
int32_t MessageBox(WLX_HANDLE h, const char16_t* text, const char16_t* caption, uint32_t style) {
  return Host(h)->MessageBox(text, caption, style);
}
int32_t DialogBox(WLX_HANDLE h, PWLX_DIALOG dialog) { return Host(h)->DialogBox(dialog); }
int32_t SwitchToUser(WLX_HANDLE h) { return Host(h)->SwitchDesktop(true); }
int32_t SwitchToWinlogon(WLX_HANDLE h) { return Host(h)->SwitchDesktop(false); }
WLX_BOOL GetSourceDesktop(WLX_HANDLE h, PWLX_DESKTOP* desktop) {
  return Host(h)->SourceDesktop(desktop);
}
// Desktops of their own beyond the session's two are not offered.
WLX_BOOL CreateUserDesktop(WLX_HANDLE, WLX_HANDLE, uint32_t, const char16_t*, PWLX_DESKTOP*) {
  return WLX_FALSE;
}
WLX_BOOL CloseUserDesktop(WLX_HANDLE, PWLX_DESKTOP, WLX_HANDLE) { return WLX_FALSE; }
WLX_BOOL QueryClientCredentials(PWLX_CLIENT_CREDENTIALS_INFO_V2_0 info) {
  // The credential queries carry no handle, so they need a current host and fail without one.
  return g_host != nullptr && g_host->QueryCredentials(info, false);
}
WLX_BOOL QueryTsLogonCredentials(PWLX_CLIENT_CREDENTIALS_INFO_V2_0 info) {
  return g_host != nullptr && g_host->QueryCredentials(info, true);
}
uint32_t QueryTerminalServicesData(WLX_HANDLE h, PWLX_TERMINAL_SERVICES_DATA data,
                                   const char16_t* user, const char16_t*) {
  return Host(h)->QueryTerminalServicesData(data, user);
}
WLX_BOOL Disconnect() { return g_host != nullptr && g_host->Disconnect(); }

// Takes (size + 1) * 2 bytes and copies only the size's units: the zeroed allocation already holds
// the terminator. For example, "Default" is 7 units, so 16 bytes are allocated and 14 copied.
// Returns null if the allocation fails.
char16_t* AllocatedText(const std::u16string& s) {
  auto* out = static_cast<char16_t*>(AllocateMemory(static_cast<uint32_t>((s.size() + 1) * 2)));
  if (out != nullptr) std::memcpy(out, s.data(), s.size() * 2);
  return out;
}

std::u16string TextOf(const char16_t* s) { return s == nullptr ? std::u16string() : s; }

// Counts the units up to the NUL and cleanses them before freeing, so names and passwords the
// library allocated are not left in freed memory.
void WipeAndFree(char16_t* s) {
  if (s == nullptr) return;
  size_t n = 0;
  while (s[n] != 0) ++n;
  OPENSSL_cleanse(s, n * 2);
  FreeMemory(s);
}

// Truncates to units - 1 and always terminates. For example, with 4 units "abcdef" becomes "abc"
// followed by a NUL.
void CopyText(char16_t* out, size_t units, const std::u16string& s) {
  size_t n = std::min(units - 1, s.size());
  std::memcpy(out, s.data(), n * 2);
  out[n] = 0;
}

// Entries of an environment block ("NAME=value\0...\0\0").
std::vector<std::u16string> BlockEntries(const char16_t* block) {
  std::vector<std::u16string> out;
  if (block == nullptr) return out;
  while (*block != 0) {
    std::u16string e(block);
    block += e.size() + 1;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

// Load fills the first eight and fails if any is missing; the two status-message entries are
// looked up only for version 1.3 and later, and may stay null.
struct WinlogonHost::Exports {
  PFN_WLX_NEGOTIATE Negotiate = nullptr;
  PFN_WLX_INITIALIZE Initialize = nullptr;
  PFN_WLX_DISPLAY_SAS_NOTICE DisplaySasNotice = nullptr;
  PFN_WLX_LOGGED_OUT_SAS LoggedOutSas = nullptr;
  PFN_WLX_ACTIVATE_USER_SHELL ActivateUserShell = nullptr;
  PFN_WLX_LOGGED_ON_SAS LoggedOnSas = nullptr;
  PFN_WLX_LOGOFF Logoff = nullptr;
  PFN_WLX_SHUTDOWN Shutdown = nullptr;
  PFN_WLX_DISPLAY_STATUS_MESSAGE DisplayStatusMessage = nullptr;
  PFN_WLX_REMOVE_STATUS_MESSAGE RemoveStatusMessage = nullptr;
};

WinlogonHost::WinlogonHost(const Machine& machine, WinlogonHostOptions options, WinlogonUi& ui)
    : machine_(machine), options_(std::move(options)), ui_(ui) {
  // Set first, so callbacks without a handle find this host as soon as the library can call in.
  g_host = this;
  // Each version's table nests the older one, so every entry is set at the level of the version
  // that introduced it.
  WLX_DISPATCH_VERSION_1_0& d = dispatch_.v1_3.v1_2.v1_1.v1_0;
  d.WlxAllocateMemory = AllocateMemory;
  d.WlxFreeMemory = FreeMemory;
  d.WlxUseCtrlAltDel = UseCtrlAltDel;
  d.WlxSetContextPointer = SetContextPointer;
  d.WlxSasNotify = kavu::platform::SasNotify;
  d.WlxSetTimeout = kavu::platform::SetTimeout;
  d.WlxMessageBox = kavu::platform::MessageBox;
  d.WlxDialogBox = kavu::platform::DialogBox;
  d.WlxSwitchDesktopToUser = SwitchToUser;
  d.WlxSwitchDesktopToWinlogon = SwitchToWinlogon;
  dispatch_.v1_3.v1_2.v1_1.WlxGetSourceDesktop = GetSourceDesktop;
  dispatch_.v1_3.v1_2.v1_1.WlxCreateUserDesktop = CreateUserDesktop;
  dispatch_.v1_3.v1_2.WlxCloseUserDesktop = CloseUserDesktop;
  dispatch_.v1_3.WlxQueryClientCredentials = QueryClientCredentials;
  dispatch_.v1_3.WlxDisconnect = kavu::platform::Disconnect;
  dispatch_.v1_3.WlxQueryTerminalServicesData = kavu::platform::QueryTerminalServicesData;
  dispatch_.WlxQueryTsLogonCredentials = QueryTsLogonCredentials;
  // Before the library can start anything: what the session's programs leave behind comes here.
  std::string error;
  // Started before any library loads, so that what the library's processes start is watched too.
  // The callback raises programs_changed_ under mutex_ and wakes LoggedOn. If starting fails,
  // LoggedOn has no program watch and ends only on logoff or SAS.
  descendants_ = SessionDescendants::Start(
      [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        programs_changed_ = true;
        changed_.notify_all();
      },
      &error);
  if (!descendants_) Log(error + "; the session lasts until it is logged off");
}

WinlogonHost::~WinlogonHost() {
  // The watcher goes first, so its callback cannot reach a host that is being torn down.
  descendants_.reset();
  WipeCredentials();
  if (g_host == this) g_host = nullptr;
}

WinlogonHost* WinlogonHost::Current() { return g_host; }

void WinlogonHost::Log(const std::string& line) const {
  std::fprintf(stderr, "winlogon: session %u: %s\n", options_.session_id, line.c_str());
  std::fflush(stderr);
}

void WinlogonHost::WipeCredentials() {
  std::lock_guard<std::mutex> lock(mutex_);
  password_.Wipe();
}

// Fails with error set by LoadLibrary or GetProcAddress; a missing required export leaves exports_
// only partly filled, and Run then treats the library as unusable.
bool WinlogonHost::Load(std::string* error) {
  SqliteRegistry registry(machine_);
  std::string name =
      ReadRegString(registry, Hive::kLocalMachine, kWinlogonKey, "GinaDLL").value_or(std::string());
  if (name.empty()) name = kDefaultGina;
  library_ = LoadLibrary(machine_, name, error);
  if (!library_.loaded()) return false;
  exports_ = std::make_unique<Exports>();
  Exports& e = *exports_;
  struct Required {
    const char* name;
    void** slot;
  };
  const Required required[] = {
      {"WlxNegotiate", reinterpret_cast<void**>(&e.Negotiate)},
      {"WlxInitialize", reinterpret_cast<void**>(&e.Initialize)},
      {"WlxDisplaySASNotice", reinterpret_cast<void**>(&e.DisplaySasNotice)},
      {"WlxLoggedOutSAS", reinterpret_cast<void**>(&e.LoggedOutSas)},
      {"WlxActivateUserShell", reinterpret_cast<void**>(&e.ActivateUserShell)},
      {"WlxLoggedOnSAS", reinterpret_cast<void**>(&e.LoggedOnSas)},
      {"WlxLogoff", reinterpret_cast<void**>(&e.Logoff)},
      {"WlxShutdown", reinterpret_cast<void**>(&e.Shutdown)},
  };
  for (const Required& r : required) {
    *r.slot = library_.GetProcAddress(r.name, error);
    if (*r.slot == nullptr) return false;
  }
  return true;
}

// Returns whether the library was usable. LoggedOff is sent and the UI is told to quit in every
// case, including a library that failed to load.
bool WinlogonHost::Run() {
  std::string error;
  bool usable = Load(&error);
  DebugMark("logon", "winlogon: the logon library is loaded");
  if (!usable) {
    Log("no logon library: " + error);
  } else {
    uint32_t dll_version = 0;
    // Only versions from 1.0 up to the host's own are accepted. For example, the host offers
    // 10004, and a library that answers 10000 runs as 1.0, without status messages.
    if (!exports_->Negotiate(WLX_CURRENT_VERSION, &dll_version) || dll_version < WLX_VERSION_1_0 ||
        dll_version > WLX_CURRENT_VERSION) {
      Log("the logon library " + library_.path().filename().string() +
          " does not speak a version this host offers");
      usable = false;
    } else {
      version_ = dll_version;
      // The status-message exports exist only from 1.3 on; a failed lookup leaves them null, which
      // ShowStatus and RemoveStatus check for.
      if (version_ >= WLX_VERSION_1_3) {
        exports_->DisplayStatusMessage =
            library_.GetProc<std::remove_pointer_t<PFN_WLX_DISPLAY_STATUS_MESSAGE>>(
                "WlxDisplayStatusMessage", &error);
        exports_->RemoveStatusMessage =
            library_.GetProc<std::remove_pointer_t<PFN_WLX_REMOVE_STATUS_MESSAGE>>(
                "WlxRemoveStatusMessage", &error);
      }
      // context_ receives the library's own context, which every later export is given.
      usable = exports_->Initialize(u"WinSta0", this, nullptr, &dispatch_, &context_) != 0;
      if (!usable) Log("the logon library refused to initialise");
    }
  }
  // If a logoff arrived before any connect, nothing past initialisation runs: the library gets
  // Shutdown only.
  if (usable && WaitForConnect()) {
    exports_->DisplaySasNotice(context_);
    while (!Ending()) {
      bool moved = false;
      std::string user, domain;
      std::u16string env;
      // false: the library did not log on, or the wait for the terminal server's reply ended
      // without one; the loop checks Ending again.
      if (!LoggedOut(&moved, &user, &domain, &env)) continue;
      // The logon moved, ended, had no display or no identity: Logoff is called without a shell
      // and without status messages.
      if (moved) {
        exports_->Logoff(context_);
        break;
      }
      ShowStatus(u"Applying your personal settings...");
      // env is LoggedOut's block of NUL-ended entries with a closing NUL; the library reads it in
      // place.
      const bool shell = exports_->ActivateUserShell(context_, u"Default", u"", env.data()) != 0;
      RemoveStatus();
      OPENSSL_cleanse(env.data(), env.size() * 2);
      if (!shell) {
        Log("the shell of " + user + " did not start");
      } else {
        LoggedOn();
      }
      // Logoff follows whether or not the shell started, and the loop always ends, so each run of
      // the host serves at most one logon.
      ShowStatus(u"Logging off...");
      exports_->Logoff(context_);
      RemoveStatus();
      break;
    }
  }
  // A library that refused Initialize, or failed to negotiate, gets no Shutdown.
  if (usable) exports_->Shutdown(context_, 0);
  WipeCredentials();
  {
    // Holding send_mutex_ keeps this packet from interleaving with one sent by SwitchDesktop,
    // Disconnect or LoggedOut.
    std::lock_guard<std::mutex> lock(send_mutex_);
    SendWinlogonMessage(options_.socket_fd, WinlogonLoggedOff{});
  }
  ui_.Quit();
  return usable;
}

bool WinlogonHost::WaitForConnect() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return connected_ || logoff_requested_; });
  // A logoff wins even over a connect that arrived first.
  return connected_ && !logoff_requested_;
}

// Always offers a Ctrl+Alt+Del SAS. pending_sas_ is cleared first, so a SAS raised before this
// round is not handled later by LoggedOn.
bool WinlogonHost::LoggedOut(bool* moved, std::string* user, std::string* domain,
                             std::u16string* env) {
  uint64_t luid = 0;
  uint32_t options = 0;
  WLX_HANDLE token = nullptr;
  WLX_MPR_NOTIFY_INFO mpr{};
  void* profile = nullptr;
  pending_sas_ = -1;
  int32_t action = exports_->LoggedOutSas(context_, WLX_SAS_TYPE_CTRL_ALT_DEL, &luid, nullptr,
                                          &options, &token, &mpr, &profile);
  // The names are copied before all four strings are wiped and freed, whatever the action was.
  std::u16string user16 = TextOf(mpr.pszUserName), domain16 = TextOf(mpr.pszDomain);
  WipeAndFree(mpr.pszUserName);
  WipeAndFree(mpr.pszDomain);
  WipeAndFree(mpr.pszPassword);
  WipeAndFree(mpr.pszOldPassword);
  std::vector<std::u16string> profile_env;
  // A profile of an unknown type is freed as a bare struct, without freeing its strings.
  if (profile != nullptr) {
    auto* p = static_cast<PWLX_PROFILE_V2_0>(profile);
    if (p->dwType == WLX_PROFILE_TYPE_V2_0) profile_env = BlockEntries(p->pszEnvironment);
    if (p->dwType == WLX_PROFILE_TYPE_V2_0 || p->dwType == WLX_PROFILE_TYPE_V1_0) {
      FreeMemory(p->pszProfile);
      if (p->dwType == WLX_PROFILE_TYPE_V2_0) {
        FreeMemory(p->pszPolicy);
        FreeMemory(p->pszNetworkDefaultUserProfile);
        FreeMemory(p->pszServerName);
        FreeMemory(p->pszEnvironment);
      }
    }
    FreeMemory(profile);
  }
  if (token != nullptr) {
    auto* t = static_cast<PWLX_LOGON_TOKEN>(token);
    FreeMemory(t->pszUserName);
    FreeMemory(t->pszDomain);
    FreeMemory(t);
  }
  // Logoff, shutdown and forced logoff end the session; any other answer shows the SAS notice
  // again after 100 ms and lets Run's loop go round.
  if (action != WLX_SAS_ACTION_LOGON) {
    if (!Ending()) {
      if (action == WLX_SAS_ACTION_LOGOFF || action == WLX_SAS_ACTION_SHUTDOWN ||
          action == WLX_SAS_ACTION_FORCE_LOGOFF) {
        logoff_requested_ = true;
      } else {
        // Another round, as after a SAS notice that the user answered.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        exports_->DisplaySasNotice(context_);
      }
    }
    return false;
  }
  // Once the library has logged on, the terminal server's password is no longer needed.
  WipeCredentials();
  // What runs now was started for the logon, not by the user's session.
  if (descendants_) descendants_->SetAsideCurrent();
  *user = Utf8FromUtf16(user16);
  *domain = Utf8FromUtf16(domain16);

  // The terminal server starts the Default desktop for a logon that stays in this session.
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    SendWinlogonMessage(options_.socket_fd, WinlogonLoggedOn{*user, *domain});
  }
  std::string display;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // A logoff without a reply returns false without setting moved.
    changed_.wait(lock, [&] { return logon_reply_.has_value() || logoff_requested_; });
    if (!logon_reply_) return false;
    display = default_display_;
    *moved = *logon_reply_ != WinlogonLogonReply::Kind::kStay || display.empty();
    // Consumed, so that another round waits for a fresh reply.
    logon_reply_.reset();
  }
  if (*moved) return true;

  // The user's programs run as the user: without an identity there is none to start them as.
  std::string error;
  // A user without an identity is handled as moved: Run then logs off without starting a shell.
  std::optional<AccountIdentity> identity = SessionUserIdentity(machine_, *user, &error);
  if (!identity) {
    Log("the programs of " + *user + " cannot run as the user: " + error);
    *moved = true;
    return true;
  }
  // The session's own entries, then the profile's, which win.
  std::vector<std::string> base =
      SessionUserEnvironment(machine_, options_.session_id, display, *identity, *domain);
  // Base entries first; a profile entry replaces every base entry that has the same name. The name
  // kept includes the "=", so "PATH=" does not match "PATHEXT=". For example, base "HOME=/a" and
  // profile "HOME=/b" leave only "HOME=/b", placed last. Entries with no "=", or that begin with
  // one, are skipped.
  std::vector<std::u16string> entries;
  for (const std::string& e : base) entries.push_back(Utf16FromUtf8(e));
  for (const std::u16string& e : profile_env) {
    size_t eq = e.find(u'=');
    if (eq == 0 || eq == std::u16string::npos) continue;
    std::u16string name = e.substr(0, eq + 1);
    std::erase_if(entries, [&](const std::u16string& x) { return x.rfind(name, 0) == 0; });
    entries.push_back(e);
  }
  // The block takes the form "A=1\0B=2\0\0": each entry is followed by its NUL, and one more NUL
  // closes it.
  env->clear();
  for (const std::u16string& e : entries) {
    *env += e;
    env->push_back(0);
  }
  env->push_back(0);
  return true;
}

void WinlogonHost::LoggedOn() {
  // The session lasts while its user's programs do: the host's descendants (the host is not
  // among them), or until the terminal server or the library logs it off.
  while (!logoff_requested_) {
    // exchange takes each SAS once; a SAS raised while the library handles it waits for the next
    // pass.
    int sas = pending_sas_.exchange(-1);
    if (sas >= 0) {
      int32_t action = exports_->LoggedOnSas(context_, static_cast<uint32_t>(sas), nullptr);
      if (action == WLX_SAS_ACTION_LOGOFF || action == WLX_SAS_ACTION_FORCE_LOGOFF ||
          action == WLX_SAS_ACTION_SHUTDOWN)
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // Cleared under the lock before Any is checked, so a change the callback reports after the
    // check still ends the wait below.
    programs_changed_ = false;
    if (descendants_ && !descendants_->Any()) {
      Log("the programs of the session have ended");
      return;
    }
    // Even without a notification, the loop looks again every kWatchTick (10 s).
    changed_.wait_for(lock, kWatchTick, [&] {
      return logoff_requested_.load() || pending_sas_ >= 0 || programs_changed_;
    });
  }
}

// The caption is always "Please wait"; nothing is shown for a library below 1.3 or one that lacks
// the export.
void WinlogonHost::ShowStatus(const char16_t* message) {
  if (exports_->DisplayStatusMessage != nullptr)
    exports_->DisplayStatusMessage(context_, nullptr, 0, u"Please wait", message);
}

void WinlogonHost::RemoveStatus() {
  if (exports_->RemoveStatusMessage != nullptr) exports_->RemoveStatusMessage(context_);
}

// Only the first Connect is taken; later ones are ignored. A reply keeps its display only for
// kStay, so a moved or ended logon leaves the display empty. The loop ends on a Logoff, or when a
// receive fails because the peer closed or sent a malformed packet.
void WinlogonHost::ReadTerminalServer() {
  for (;;) {
    std::optional<WinlogonMessage> m = ReceiveWinlogonMessage(options_.socket_fd);
    if (!m || std::holds_alternative<WinlogonLogoff>(*m)) break;
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto* connect = std::get_if<WinlogonConnect>(&*m); connect != nullptr && !connected_) {
      user_ = connect->user;
      domain_ = connect->domain;
      password_ = std::move(connect->password);
      client_name_ = connect->client_name;
      connected_ = true;
    } else if (const auto* reply = std::get_if<WinlogonLogonReply>(&*m)) {
      logon_reply_ = reply->kind;
      default_display_ =
          reply->kind == WinlogonLogonReply::Kind::kStay ? reply->display : std::string();
    }
    changed_.notify_all();
  }
  // Told to log off, or the terminal server is gone: either way the session ends.
  logoff_requested_ = true;
  // Open boxes and dialogs end with WLX_DLG_USER_LOGOFF, so a library waiting in one returns;
  // MessageBox and DialogBox give that answer from then on without showing anything.
  ui_.EndWindows(WLX_DLG_USER_LOGOFF, true);
  // Notifying under mutex_ means a waiter that already checked its predicate is asleep by now and
  // is woken, not missed.
  std::lock_guard<std::mutex> lock(mutex_);
  changed_.notify_all();
}

void WinlogonHost::SasNotify(uint32_t sas) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Overwrites any SAS not yet handled, so only the latest one reaches LoggedOnSas.
    pending_sas_ = static_cast<int>(sas);
    changed_.notify_all();
  }
  ui_.EndWindows(WLX_DLG_SAS, false);
}

bool WinlogonHost::SetTimeout(uint32_t seconds) {
  // Applies to every later message box and dialog; nothing here clears it.
  timeout_s_ = seconds;
  return true;
}

int32_t WinlogonHost::MessageBox(const char16_t* text, const char16_t* caption, uint32_t style) {
  if (logoff_requested_) return WLX_DLG_USER_LOGOFF;
  return ui_.MessageBox(TextOf(text), TextOf(caption), style, timeout_s_);
}

int32_t WinlogonHost::DialogBox(PWLX_DIALOG dialog) {
  if (logoff_requested_) return WLX_DLG_USER_LOGOFF;
  // A null dialog, or one whose Size is smaller than this host's WLX_DIALOG, gets -1 without any
  // UI.
  if (dialog == nullptr || dialog->Size < sizeof(WLX_DIALOG)) return -1;
  return ui_.Dialog(dialog, timeout_s_);
}

int32_t WinlogonHost::SwitchDesktop(bool user) {
  // Recorded even when the send fails; SourceDesktop reports the name from it.
  on_user_desktop_ = user;
  std::lock_guard<std::mutex> lock(send_mutex_);
  using Desktop = WinlogonShowDesktop::Desktop;
  return SendWinlogonMessage(options_.socket_fd,
                             WinlogonShowDesktop{user ? Desktop::kDefault : Desktop::kWinlogon})
             ? 0
             : -1;
}

bool WinlogonHost::SourceDesktop(PWLX_DESKTOP* desktop) {
  if (desktop == nullptr) return false;
  auto* d = static_cast<PWLX_DESKTOP>(AllocateMemory(sizeof(WLX_DESKTOP)));
  if (d == nullptr) return false;
  d->Size = sizeof(WLX_DESKTOP);
  d->Flags = WLX_DESKTOP_NAME;
  // The name is a separate allocation and is null if that allocation fails.
  d->pszDesktopName = AllocatedText(on_user_desktop_ ? u"Default" : u"Winlogon");
  *desktop = d;
  return true;
}

// The terminal-server variant also needs a non-empty user name. The strings come from
// AllocateMemory, so the library frees them with WlxFreeMemory. The UTF-16 copy of the password is
// cleansed once it has been copied, and an empty password asks the library to prompt for one.
bool WinlogonHost::QueryCredentials(PWLX_CLIENT_CREDENTIALS_INFO_V2_0 info, bool ts_logon) {
  if (info == nullptr) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!connected_ || (ts_logon && user_.empty())) return false;
  info->dwType = WLX_CREDENTIAL_TYPE_V2_0;
  info->pszUserName = AllocatedText(Utf16FromUtf8(user_));
  info->pszDomain = AllocatedText(Utf16FromUtf8(domain_));
  std::u16string password = Utf16FromUtf8(password_.view());
  info->pszPassword = AllocatedText(password);
  OPENSSL_cleanse(password.data(), password.size() * 2);
  info->fPromptForPassword = password_.empty() ? WLX_TRUE : WLX_FALSE;
  info->fDisconnectOnLogonFailure = WLX_FALSE;
  return true;
}

uint32_t WinlogonHost::QueryTerminalServicesData(PWLX_TERMINAL_SERVICES_DATA data,
                                                 const char16_t* user) {
  // Returns 1 for a null data pointer and 0 otherwise; both paths are ProfilesDirectory/user,
  // truncated by CopyText to fit their arrays.
  if (data == nullptr) return 1;
  std::memset(data, 0, sizeof *data);
  std::u16string profile =
      Utf16FromUtf8((machine_.ProfilesDirectory() / Utf8FromUtf16(TextOf(user))).string());
  CopyText(data->ProfilePath, std::size(data->ProfilePath), profile);
  CopyText(data->HomeDir, std::size(data->HomeDir), profile);
  return 0;
}

bool WinlogonHost::Disconnect() {
  // The flag is set even when the send fails; the return value tells whether the Disconnect packet
  // went out.
  disconnect_requested_ = true;
  std::lock_guard<std::mutex> lock(send_mutex_);
  return SendWinlogonMessage(options_.socket_fd, WinlogonDisconnect{});
}

}  // namespace kavu::platform
