/*
 * Supplies a fixture that drives the logon library directly in the test process. SetUp sets the
 * environment variables, and MakeGina or StartGina builds the library from parts the fixture owns.
 * Everything the library asks of Winlogon lands in one process-wide record, and everything it
 * forwards lands in the next library's record; SetUp and StartGina drain both, so each test reads
 * only its own. TearDown destroys the library before it unsets the variables.
 */
#pragma once

// A Winlogon in the test's place for the logon library's exports: a dispatch table that
// records what the library asks of it, the session's facts as the test sets them, and a
// library built over a temporary machine with the recording next library chained.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "logon/kavu_gina.h"
#include "logon/tests/logon_test_support.h"
#include "platform/base/text.h"
#include "platform/registry/registry_sqlite.h"
#include "tests/support/temp_machine.h"

namespace kavu::logon::testing {

class ScriptedFacts final : public SessionFacts {
 public:
  // Every answer comes from a public field, so a test sets scripted_ before MakeGina, or facts_
  // after it.
  int32_t GetMySessionId() override { return session; }
  // The state is always 0, and a reporter starts with last_connect_state_ at 0, so its rounds
  // never see a change to active and send no further INIT.
  int32_t GetSessionState(int32_t) override { return 0; }
  std::string GetClientName(int32_t) override { return name; }
  std::string GetApplicationName(int32_t) override { return application; }
  std::optional<std::string> GetInitialProgram(int32_t) override { return program; }
  std::string GetWorkingDirectory(int32_t) override { return folder; }
  std::string GetClientIPAddress(int32_t) override { return address; }

  int32_t session = 2;
  std::string name = "PC01";
  std::string address = "10.0.0.7";
  std::string application = "Notepad";
  std::optional<std::string> program = "notepad";
  std::string folder;
};

// The base class's defaults stay. HearsChanges is false, so the reporter's pause is a plain call
// to the sleep part; Unchanged is false, so every round lists the windows, of which there are
// none.
class NoWindows final : public WindowSource {
 public:
  std::vector<platform::WindowFacts> TopLevelWindows() override { return {}; }
};

// What the library asked of Winlogon, one line per request.
struct WinlogonRecord {
  std::mutex mutex;
  std::vector<std::string> events;
  // Incremented on each WlxFreeMemory, so a test can check what the library gave back.
  std::atomic<int> frees{0};
  // Runs before each event is added, so that a test can put other records in order first.
  std::function<void()> before;
  void Add(std::string e) {
    // in_before stops a hook that itself adds an event from setting off the hook again. The hook
    // runs before the lock is taken, so such an Add does not deadlock on the mutex.
    if (before && !in_before) {
      in_before = true;
      before();
      in_before = false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(e));
  }
  bool in_before = false;
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(events, {});
  }
};
inline WinlogonRecord& Record() {
  // The table's entries are captureless lambdas, so they reach the record through this static
  // rather than through the fixture.
  static WinlogonRecord record;
  return record;
}

inline WLX_DISPATCH_VERSION_1_4 TestDispatch() {
  // Only the 1.0 part is filled; every other entry stays zero from the value-initialisation.
  WLX_DISPATCH_VERSION_1_4 t{};
  WLX_DISPATCH_VERSION_1_0& v = t.v1_3.v1_2.v1_1.v1_0;
  v.WlxAllocateMemory = [](uint32_t bytes) { return std::calloc(1, bytes); };
  v.WlxFreeMemory = [](void* p) {
    ++Record().frees;
    std::free(p);
  };
  v.WlxMessageBox = [](WLX_HANDLE, const char16_t* text, const char16_t* caption,
                       uint32_t style) -> int32_t {
    Record().Add("box " + platform::Utf8FromUtf16(caption) + ": " + platform::Utf8FromUtf16(text) +
                 " style " + std::to_string(style));
    // Every message box is recorded, caption before text, and answered with cancel.
    return WLX_IDCANCEL;
  };
  v.WlxSwitchDesktopToUser = [](WLX_HANDLE) -> int32_t {
    Record().Add("desktop Default");
    return 0;
  };
  v.WlxSwitchDesktopToWinlogon = [](WLX_HANDLE) -> int32_t {
    Record().Add("desktop Winlogon");
    return 0;
  };
  return t;
}

// The next library's record: its exports NextTakeCalls and NextConfigure.
class NextRecord {
 public:
  explicit NextRecord(const platform::Machine& machine) {
    std::string error;
    lib_ = platform::LoadLibrary(machine, "NEXTRECORD.DLL", &error);
    take_ = lib_.GetProc<const char*()>("NextTakeCalls", &error);
    configure_ =
        lib_.GetProc<void(int32_t, const char*, const char*, const char*)>("NextConfigure", &error);
  }
  // If either export is missing, its pointer stays null and this is false.
  bool ok() const { return take_ != nullptr && configure_ != nullptr; }
  std::vector<std::string> Take() {
    std::vector<std::string> lines;
    // The record holds one call per line; the empty piece after the last newline is dropped.
    for (std::string& l : platform::Split(take_(), '\n')) {
      if (!l.empty()) lines.push_back(std::move(l));
    }
    return lines;
  }
  void Configure(int32_t result, const char* user, const char* domain, const char* password) {
    configure_(result, user, domain, password);
  }

 private:
  platform::Library lib_;
  const char* (*take_)() = nullptr;
  void (*configure_)(int32_t, const char*, const char*, const char*) = nullptr;
};

class GinaHarness : public ::testing::Test {
 protected:
  explicit GinaHarness(platform::MachineConfig config = kavu::testing::TempMachine::DefaultConfig())
      : tm_(config) {}

  void SetUp() override {
    // Both are set before any library is made; TearDown resets the library before it unsets them.
    setenv("KAVU_ROOT", tm_.root().c_str(), 1);
    setenv("KAVU_LURRA_RECORD", lurra_record_.c_str(), 1);
    std::filesystem::create_directories(std::filesystem::path(lurra_record_).parent_path());
    std::filesystem::permissions(std::filesystem::path(lurra_record_).parent_path(),
                                 std::filesystem::perms::all);
    // The machine starts without the suite's handler and session library: each test puts
    // in place what it needs.
    std::filesystem::remove(tm_.machine().SystemDirectory() / "lurra");
    std::filesystem::remove(tm_.machine().SystemDirectory() / "libquellan.so");
    LinkBuiltLibrary(tm_.machine(), "libkavu_test_next_record.so", "libnextrecord.so");
    WriteStoreFile(tm_.machine(), kNextGinaFile, {"NEXTRECORD.DLL"});
    SwitchLogOn(tm_.machine());
    next_ = std::make_unique<NextRecord>(tm_.machine());
    ASSERT_TRUE(next_->ok());
    // Drained because Record() outlives each test, and both records may still hold calls from
    // earlier tests or from loading.
    next_->Take();
    Record().Take();
  }
  void TearDown() override {
    gina_.reset();
    unsetenv("KAVU_LURRA_RECORD");
    unsetenv("KAVU_ROOT");
  }

  // The stand-in program at the handler's path of the system directory.
  void InstallLurra() {
    std::filesystem::create_symlink(kavu::testing::ProgramPath("kavu-test-lurra-standin"),
                                    tm_.machine().SystemDirectory() / "lurra");
  }

  // The library as Winlogon starts it: negotiated and initialised.
  void StartGina(bool channel = true) {
    MakeGina(channel);
    uint32_t version = 0;
    ASSERT_TRUE(gina_->WlxNegotiate(WLX_VERSION_1_4, &version));
    ASSERT_EQ(version, WLX_VERSION_1_4);
    ASSERT_TRUE(gina_->WlxInitialize(u"WinSta0", wlx_, nullptr, &dispatch_, &context_));
    // 0xC0FFEE is the context the recording next library hands back, so seeing it shows that
    // initialisation reached that library.
    ASSERT_EQ(context_, reinterpret_cast<void*>(0xC0FFEE));
    next_->Take();
    // The debug file is emptied so that Log() shows only what the test itself caused.
    std::filesystem::resize_file(tm_.machine().SystemDirectory() / kDebugFileName, 0);
  }

  // The library as Winlogon loads it, before the negotiation.
  void MakeGina(bool channel = true) {
    KavuGina::Parts parts;
    parts.machine = tm_.machine();
    parts.registry = std::make_unique<platform::SqliteRegistry>(tm_.machine());
    auto facts = std::make_unique<ScriptedFacts>();
    // facts_ points into the facts the library owns, and it stays valid only while gina_ lives.
    facts_ = facts.get();
    *facts_ = scripted_;
    parts.facts = std::move(facts);
    parts.windows = std::make_unique<NoWindows>();
    // With channel false the first INIT fails, so the reporter never counts the session as
    // seamless and its thread returns at once.
    parts.send = [channel](const std::string&) { return channel; };
    // Whatever pause the reporter asks for, this sleeps 5 ms, so rounds come quickly.
    parts.sleep = [](std::chrono::milliseconds) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    parts.xp_control = MakeControl();
    parts.show_information = [this](const DebugOutput&, const std::string& activity) {
      ++information_shown_;
      information_activity_ = activity;
    };
    gina_ = std::make_unique<KavuGina>(std::move(parts));
  }
  // Fixtures that need an XP session control override this; here it is null.
  virtual std::unique_ptr<XpSessionControl> MakeControl() { return nullptr; }

  struct Outs {
    uint64_t auth = 0;
    uint32_t options = 0;
    WLX_HANDLE token = nullptr;
    WLX_MPR_NOTIFY_INFO notify{};
    void* profile = nullptr;
    char sid[16] = {};
    // The library allocated these outputs through WlxAllocateMemory, which is calloc here, so
    // std::free releases them; freeing a null pointer does nothing.
    ~Outs() {
      for (char16_t* t : {notify.pszUserName, notify.pszDomain, notify.pszPassword}) std::free(t);
      std::free(profile);
    }
  };

  int32_t LoggedOutSas(Outs& o, bool with_notify = true) {
    return gina_->WlxLoggedOutSAS({context_, WLX_SAS_TYPE_CTRL_ALT_DEL, &o.auth, o.sid, &o.options,
                                   &o.token, with_notify ? &o.notify : nullptr, &o.profile});
  }

  // The calls the next library saw, as its record writes them.
  std::string LoggedOutSasCall(Outs& o, bool with_notify = true) const {
    auto p = [](const void* v) {
      char text[32];
      std::snprintf(text, sizeof text, "%p", v);
      return std::string(text);
    };
    // The field addresses are printed with %p, the way the record prints them; the 1 sits where
    // the SAS type passed by LoggedOutSas goes.
    return "WlxLoggedOutSAS(" + p(context_) + ",1," + p(&o.auth) + "," + p(o.sid) + "," +
           p(&o.options) + "," + p(&o.token) + "," + p(with_notify ? &o.notify : nullptr) + "," +
           p(&o.profile) + ")";
  }

  std::vector<std::string> Log() const { return LogMessages(tm_.machine()); }

  kavu::testing::TempMachine tm_;
  // In a folder the handler, started as the user, may write to.
  std::string lurra_record_ = (tm_.root() / "records" / "lurra-record.txt").string();
  ScriptedFacts scripted_;
  ScriptedFacts* facts_ = nullptr;
  std::unique_ptr<NextRecord> next_;
  WLX_DISPATCH_VERSION_1_4 dispatch_ = TestDispatch();
  WLX_HANDLE wlx_ = reinterpret_cast<WLX_HANDLE>(0x5A5A);
  void* context_ = nullptr;
  int information_shown_ = 0;
  std::string information_activity_;
  std::unique_ptr<KavuGina> gina_;
};

}  // namespace kavu::logon::testing
