// The standard logon library loaded as the Winlogon host loads it, driven through a dispatch
// table of the test's own; its status message as a real window under an Xvfb.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <atomic>
#include <deque>
#include <thread>

#include "platform/accounts/account_store.h"
#include "platform/base/text.h"
#include "platform/desktop/x_desktop.h"
#include "platform/eventlog/event_log.h"
#include "platform/registry/registry_sqlite.h"
#include "platform/winlogon/wlx.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_control_socket.h"
#include "tests/support/temp_machine.h"
#include "tests/support/xvfb_fixture.h"

namespace kavu::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the fake Winlogon was asked and what its dialogs answer.
struct Answer {
  int32_t result;
  std::string user, password, domain;
};
// Shared by the plain-function callbacks below, which get no pointer to the test; reset after
// WlxInitialize and again before each case, so its counts belong to one scenario.
struct FakeWinlogon {
  std::string user, domain, password;  // the client's
  bool have_credentials = true;
  std::deque<Answer> answers;
  std::vector<std::string> dialog_texts;
  std::vector<std::string> dialog_users;  // the user name each dialog showed first
  int disconnects = 0;
  int switches_to_user = 0;
  int switches_to_winlogon = 0;
  uint32_t timeout = 0;
  std::vector<std::string> messages;  // the message boxes' texts
};
FakeWinlogon fake;

// calloc zeroes all w.size() + 1 units, so the last one is the terminator: "alice" takes six
// char16_t, the sixth being 0.
char16_t* Allocated(const std::string& s) {
  std::u16string w = Utf16FromUtf8(s);
  auto* out = static_cast<char16_t*>(std::calloc(w.size() + 1, sizeof(char16_t)));
  std::copy(w.begin(), w.end(), out);
  return out;
}

// With have_credentials false it reports no client credentials and leaves info untouched.
WLX_BOOL Credentials(PWLX_CLIENT_CREDENTIALS_INFO_V2_0 info) {
  if (!fake.have_credentials) return WLX_FALSE;
  info->pszUserName = Allocated(fake.user);
  info->pszDomain = Allocated(fake.domain);
  info->pszPassword = Allocated(fake.password);
  return WLX_TRUE;
}

// Overwrites the field's own buffer in place, UTF-16 followed by a zero.
void Put(WLX_DIALOG_FIELD& f, const std::string& s) {
  std::u16string w = Utf16FromUtf8(s);
  std::copy(w.begin(), w.end(), f.Value);
  f.Value[w.size()] = 0;
}

// Records the prompt and the user name the field held before any answer, then plays queued answers
// in order; an empty queue answers Cancel. Fields are written only for WLX_IDOK, in the order
// user, password, domain, so Cancel and WLX_DLG_SAS leave them as the library set them.
int32_t Dialog(WLX_HANDLE, PWLX_DIALOG d) {
  fake.dialog_texts.push_back(Utf8FromUtf16(d->Text));
  fake.dialog_users.push_back(Utf8FromUtf16(d->Fields[0].Value));
  if (fake.answers.empty()) return WLX_IDCANCEL;
  Answer a = fake.answers.front();
  fake.answers.pop_front();
  if (a.result == WLX_IDOK) {
    Put(d->Fields[0], a.user);
    Put(d->Fields[1], a.password);
    Put(d->Fields[2], a.domain);
  }
  return a.result;
}

WLX_DISPATCH_VERSION_1_4 Table() {
  WLX_DISPATCH_VERSION_1_4 t{};
  WLX_DISPATCH_VERSION_1_0& d = t.v1_3.v1_2.v1_1.v1_0;
  d.WlxAllocateMemory = [](uint32_t n) { return std::calloc(1, n); };
  d.WlxFreeMemory = [](void* p) { std::free(p); };
  d.WlxDialogBox = Dialog;
  d.WlxSwitchDesktopToUser = [](WLX_HANDLE) -> int32_t {
    ++fake.switches_to_user;
    return 0;
  };
  d.WlxSwitchDesktopToWinlogon = [](WLX_HANDLE) -> int32_t {
    ++fake.switches_to_winlogon;
    return 0;
  };
  d.WlxSetTimeout = [](WLX_HANDLE, uint32_t seconds) -> WLX_BOOL {
    fake.timeout = seconds;
    return WLX_TRUE;
  };
  d.WlxMessageBox = [](WLX_HANDLE, const char16_t* text, const char16_t*, uint32_t) -> int32_t {
    fake.messages.push_back(Utf8FromUtf16(text));
    return WLX_IDOK;
  };
  t.v1_3.WlxDisconnect = []() -> WLX_BOOL {
    ++fake.disconnects;
    return WLX_TRUE;
  };
  t.WlxQueryTsLogonCredentials = Credentials;
  return t;
}

// Maps null to "(null)" so a comparison with a missing string fails readably instead of reading
// through null.
std::string Text(const char16_t* s) { return s == nullptr ? "(null)" : Utf8FromUtf16(s); }

class MsginaTest : public testing::XvfbFixture {
 protected:
  // The machine, its account "alice" and KAVU_ROOT are all in place before the library is loaded
  // and initialized.
  void SetUp() override {
    XvfbFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    machine_ =
        std::make_unique<Machine>(testing::MachineIn(dir_, testing::TempMachine::DefaultConfig()));
    AccountStore accounts(*machine_, 1000);
    ASSERT_TRUE(accounts.AddUser("alice", "secret"));
    setenv("KAVU_ROOT", machine_->root().c_str(), 1);
    unsetenv("KAVU_SESSION");
    // RTLD_NOW resolves every symbol at load, so an unresolved one fails here with dlerror's text.
    library_ = dlopen(KAVU_MSGINA, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    auto negotiate = Export<PFN_WLX_NEGOTIATE>("WlxNegotiate");
    uint32_t version = 0;
    ASSERT_TRUE(negotiate(WLX_CURRENT_VERSION, &version));
    EXPECT_EQ(version, WLX_VERSION_1_4);
    table_ = Table();
    ASSERT_TRUE(
        Export<PFN_WLX_INITIALIZE>("WlxInitialize")(u"WinSta0", this, nullptr, &table_, &context_));
    // Discards anything the library recorded during WlxInitialize.
    fake = FakeWinlogon{};
  }

  void TearDown() override {
    // Skipped when a test already shut the library down and cleared context_.
    if (context_ != nullptr) Export<PFN_WLX_SHUTDOWN>("WlxShutdown")(context_, 0);
    if (library_ != nullptr) dlclose(library_);
    unsetenv("KAVU_ROOT");
    XvfbFixture::TearDown();
  }

  template <typename F>
  F Export(const char* name) {
    return reinterpret_cast<F>(dlsym(library_, name));
  }

  // Sends a Ctrl-Alt-Del to the logged-out library; any logon token it returns is checked against
  // the reported user name and then freed with its strings.
  int32_t LoggedOut(WLX_MPR_NOTIFY_INFO* mpr, void** profile) {
    uint64_t luid = 0;
    uint32_t options = 0;
    WLX_HANDLE token = nullptr;
    int32_t action = Export<PFN_WLX_LOGGED_OUT_SAS>("WlxLoggedOutSAS")(
        context_, WLX_SAS_TYPE_CTRL_ALT_DEL, &luid, nullptr, &options, &token, mpr, profile);
    if (token != nullptr) {
      auto* t = static_cast<PWLX_LOGON_TOKEN>(token);
      EXPECT_EQ(Text(t->pszUserName), Text(mpr->pszUserName));
      std::free(t->pszUserName);
      std::free(t->pszDomain);
      std::free(t);
    }
    return action;
  }

  testing::TempDir dir_;
  std::unique_ptr<Machine> machine_;
  void* library_ = nullptr;
  WLX_DISPATCH_VERSION_1_4 table_{};
  void* context_ = nullptr;
};

// The prompt every dialog after the first must carry.
const char kRetry[] =
    "The system could not log you on. Make sure your user name and domain are correct, then "
    "type your password again.";

TEST_F(MsginaTest, LogsOnWithTheClientsCredentialsOrThroughTheDialog) {
  struct Case {
    const char* label;
    std::string password;  // the client's
    std::deque<Answer> answers;
    int32_t action;
    size_t dialogs;
    int disconnects;
    std::string mpr_password;
  };
  // In "three wrong tries" the fourth, correct answer is never used: after three failed dialogs
  // the library gives up and disconnects once. Cancel disconnects, while a SAS closing the dialog
  // does not. A failed client password still yields a plain first dialog.
  const Case cases[] = {
      {"right credentials", "secret", {}, WLX_SAS_ACTION_LOGON, 0, 0, "secret"},
      {"wrong, then right in the dialog",
       "wrong",
       {{WLX_IDOK, "alice", "secret", ""}},
       WLX_SAS_ACTION_LOGON,
       1,
       0,
       "secret"},
      {"three wrong tries",
       "wrong",
       {{WLX_IDOK, "alice", "a", ""},
        {WLX_IDOK, "alice", "b", ""},
        {WLX_IDOK, "alice", "c", ""},
        {WLX_IDOK, "alice", "secret", ""}},
       WLX_SAS_ACTION_NONE,
       3,
       1,
       ""},
      {"no password, then Cancel", "", {{WLX_IDCANCEL, "", "", ""}}, WLX_SAS_ACTION_NONE, 1, 1, ""},
      {"a SAS closes the dialog", "", {{WLX_DLG_SAS, "", "", ""}}, WLX_SAS_ACTION_NONE, 1, 0, ""},
  };
  for (const Case& c : cases) {
    // Reset per case so counts and answers do not leak between cases.
    fake = FakeWinlogon{};
    fake.user = "alice";
    fake.password = c.password;
    fake.answers = c.answers;
    WLX_MPR_NOTIFY_INFO mpr{};
    void* profile = nullptr;
    EXPECT_EQ(LoggedOut(&mpr, &profile), c.action) << c.label;
    EXPECT_EQ(fake.dialog_texts.size(), c.dialogs) << c.label;
    EXPECT_EQ(fake.disconnects, c.disconnects) << c.label;
    for (size_t i = 0; i < fake.dialog_texts.size(); ++i) {
      // The first dialog asks plainly; each after a failed try says why.
      EXPECT_EQ(fake.dialog_texts[i], i == 0 ? "" : kRetry) << c.label << " dialog " << i;
      EXPECT_EQ(fake.dialog_users[i], "alice") << c.label;
    }
    if (c.action == WLX_SAS_ACTION_LOGON) {
      EXPECT_EQ(Text(mpr.pszUserName), "alice") << c.label;
      EXPECT_EQ(Text(mpr.pszDomain), "") << c.label;
      EXPECT_EQ(Text(mpr.pszPassword), c.mpr_password) << c.label;
      // A missing profile ends the whole test, since the cast below would read through null.
      ASSERT_NE(profile, nullptr);
      auto* p = static_cast<PWLX_PROFILE_V2_0>(profile);
      EXPECT_EQ(p->dwType, WLX_PROFILE_TYPE_V2_0);
      EXPECT_EQ(Text(p->pszProfile), (machine_->ProfilesDirectory() / "alice").string());
      // Text stops at the first zero, so only the block's first entry is compared.
      EXPECT_EQ(Text(p->pszEnvironment), "HOME=" + Text(p->pszProfile)) << "its first entry";
      std::free(p->pszProfile);
      std::free(p->pszEnvironment);
      std::free(p);
    } else {
      EXPECT_EQ(mpr.pszUserName, nullptr) << c.label;
      EXPECT_EQ(profile, nullptr) << c.label;
    }
    // Each pointer is either null or allocated, so std::free handles both outcomes.
    std::free(mpr.pszUserName);
    std::free(mpr.pszDomain);
    std::free(mpr.pszPassword);
  }
}

// Every test here starts with alice already logged on through the client's credentials, the logon
// results freed.
class MsginaShellTest : public MsginaTest {
 protected:
  void SetUp() override {
    MsginaTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fake.user = "alice";
    fake.password = "secret";
    WLX_MPR_NOTIFY_INFO mpr{};
    void* profile = nullptr;
    ASSERT_EQ(LoggedOut(&mpr, &profile), WLX_SAS_ACTION_LOGON);
    std::free(mpr.pszUserName);
    std::free(mpr.pszDomain);
    std::free(mpr.pszPassword);
    auto* p = static_cast<PWLX_PROFILE_V2_0>(profile);
    std::free(p->pszProfile);
    std::free(p->pszEnvironment);
    std::free(p);
    // One zero ends the entry and the second ends the block.
    env_ = Utf16FromUtf8("KAVU_TEST_MARK=1");
    env_.push_back(0);
    env_.push_back(0);
  }

  // Writes the machine-wide Shell value into the machine's SQLite-backed registry.
  void SetShell(const std::string& shell) {
    SqliteRegistry reg(*machine_);
    ASSERT_EQ(
        WriteRegString(reg, Hive::kLocalMachine,
                       "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", "Shell", shell),
        kErrorSuccess);
  }

  // Starts the shell on the Default desktop with an empty logon script and the test's environment
  // block.
  WLX_BOOL Activate() {
    return Export<PFN_WLX_ACTIVATE_USER_SHELL>("WlxActivateUserShell")(context_, u"Default", u"",
                                                                       env_.data());
  }

  std::u16string env_;
};

TEST_F(MsginaShellTest, ActivatingTheShellStartsTheMachinesShellOnTheDefaultDesktop) {
  // The terminal server answers that the session has no program: a full desktop, the
  // machine's Shell.
  testing::FakeControlSocket server(*machine_);
  ASSERT_TRUE(server.listening());
  const fs::path marker = machine_->ProfilesDirectory() / "alice" / "shell-ran";
  struct Case {
    const char* label;
    std::string shell;
    WLX_BOOL started;
  };
  // "touch shell-ran" is relative, so the marker appears only if the shell starts in alice's
  // profile folder.
  const Case cases[] = {
      {"a program found by name, with its argument", "touch shell-ran", WLX_TRUE},
      {"no such program", "/no/such/shell", WLX_FALSE},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(SetShell(c.shell));
    EXPECT_EQ(Activate(), c.started) << c.label;
  }
  // Both activations switch to the user's desktop, including the one whose program does not exist.
  EXPECT_EQ(fake.switches_to_user, 2);
  // At least two queries per activation, two activations.
  EXPECT_GE(server.queries(), 4) << "the program and the folder, asked at each start";
  EXPECT_TRUE(fake.messages.empty());
  // Started in the user's profile folder: the relative name lands there.
  EXPECT_TRUE(testing::WaitUntil([&] { return fs::exists(marker); }, 10s));
}

TEST_F(MsginaShellTest, ALogonThatCannotAskForItsProgramStartsNothingAndSaysWhy) {
  // No terminal server answers: the session's program is unknown, not absent. The Shell would
  // leave its mark if it ran.
  ASSERT_NO_FATAL_FAILURE(SetShell("touch shell-ran"));
  // Without an answering server the session's program is unknown, so activation fails rather than
  // falling back to the Shell.
  EXPECT_EQ(Activate(), WLX_FALSE);
  EXPECT_EQ(fake.switches_to_user, 0) << "the user's desktop is not shown";
  EXPECT_EQ(fake.switches_to_winlogon, 1);
  ASSERT_EQ(fake.messages.size(), 1u);
  EXPECT_NE(fake.messages[0].find("You will be logged off"), std::string::npos) << fake.messages[0];
  // A non-zero timeout lets the message box be dismissed by the coming log-off.
  EXPECT_GT(fake.timeout, 0u) << "the message gives way to the log-off";
  std::vector<EventEntry> events = FileEventLog::ReadAll(*machine_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].source, "MSGINA");
  EXPECT_EQ(events[0].type, EventType::kError);
  // The event names the user, an empty domain and the reason.
  EXPECT_EQ(events[0].strings,
            (std::vector<std::string>{
                "alice", "", "the terminal server did not say which program the session runs"}));
  // Gives a wrongly started shell time to leave its marker before its absence is checked.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(fs::exists(machine_->ProfilesDirectory() / "alice" / "shell-ran"));
}

TEST_F(MsginaTest, AStatusMessageIsARealWindowUntilItIsRemoved) {
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("DISPLAY", display_name().c_str(), 1);
  // Static because QApplication keeps references to argc and argv for its whole life.
  static int argc = 1;
  static char name[] = "msgina_test";
  static char* argv[] = {name, nullptr};
  // Created on the test's thread, which therefore becomes the GUI thread OnGui queues onto.
  QApplication app(argc, argv);
  auto display = Export<PFN_WLX_DISPLAY_STATUS_MESSAGE>("WlxDisplayStatusMessage");
  auto get = Export<PFN_WLX_GET_STATUS_MESSAGE>("WlxGetStatusMessage");
  auto remove = Export<PFN_WLX_REMOVE_STATUS_MESSAGE>("WlxRemoveStatusMessage");

  // From another thread, as the host's worker calls it.
  std::atomic<bool> done{false};
  WLX_BOOL shown = WLX_FALSE;
  // The worker's call blocks until this thread runs the queued work, so the wait below must keep
  // pumping events; without processEvents the call never returns.
  std::thread worker([&] {
    shown = display(context_, nullptr, STATUSMSG_OPTION_NOANIMATION, u"Please wait",
                    u"Applying your personal settings...");
    done = true;
  });
  bool finished = testing::WaitUntil(
      [&] {
        QCoreApplication::processEvents();
        return done.load();
      },
      10s);
  worker.join();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(shown);

  std::string error;
  std::unique_ptr<XDesktop> desktop = XDesktop::Open(display_name(), &error);
  ASSERT_NE(desktop, nullptr) << error;
  // Looks for the window through the X server, not through Qt, so it must really be mapped and
  // visible.
  auto status_window = [&]() -> std::optional<WindowFacts> {
    QCoreApplication::processEvents();
    for (const WindowFacts& w : desktop->TopLevelWindows())
      if (w.title == "Please wait" && w.visible) return w;
    return std::nullopt;
  };
  ASSERT_TRUE(testing::WaitUntil([&] { return status_window().has_value(); }, 10s));
  // The label's minimum width of 320 makes the window wider than 300 pixels.
  EXPECT_GT(status_window()->rect.right - status_window()->rect.left, 300);

  char16_t buffer[64];
  uint32_t options = 0;
  // The size is in bytes: 64 units hold the 34-character message and its terminator.
  ASSERT_TRUE(get(context_, &options, buffer, sizeof buffer));
  EXPECT_EQ(Text(buffer), "Applying your personal settings...");
  EXPECT_EQ(options, STATUSMSG_OPTION_NOANIMATION);
  char16_t small[8];
  // Sixteen bytes are eight units, too few for 35.
  EXPECT_FALSE(get(context_, &options, small, sizeof small)) << "too small a buffer";

  EXPECT_TRUE(remove(context_));
  EXPECT_TRUE(testing::WaitUntil([&] { return !status_window().has_value(); }, 10s));
  // Once removed there is no message to read, and a second removal also reports false.
  EXPECT_FALSE(get(context_, &options, buffer, sizeof buffer));
  EXPECT_FALSE(remove(context_));
  // The window goes with the library's shutdown, while the application still runs.
  Export<PFN_WLX_SHUTDOWN>("WlxShutdown")(context_, 0);
  context_ = nullptr;
}

}  // namespace
}  // namespace kavu::platform
