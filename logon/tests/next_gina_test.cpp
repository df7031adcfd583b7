/*
 * Checks NextGina, the link to the next library in the chain. It covers negotiating with a library
 * found in the machine's system directory, which exports are bound for the agreed version and the
 * functions the library has, how Forward and ForwardVoid pass calls on, and how GetNextGinaName
 * picks the library's name from the store. SetUp links the project's test libraries into a
 * temporary machine, and the tests then load them by DLL names. The test libraries record the
 * calls they receive. TakeCalls returns that record and empties it, so a test takes it once before
 * the calls it wants to check.
 */
#include "logon/next_gina.h"

#include <gtest/gtest.h>

#include "logon/tests/logon_test_support.h"
#include "tests/support/temp_machine.h"

namespace kavu::logon {
namespace {

using testing::LinkBuiltLibrary;
using testing::LogMessages;

// Exports bound whenever Negotiate succeeds, whatever version was agreed.
constexpr WlxExport kAlways[] = {WlxExport::kInitialize,   WlxExport::kDisplaySASNotice,
                                 WlxExport::kLoggedOutSAS, WlxExport::kActivateUserShell,
                                 WlxExport::kLoggedOnSAS,  WlxExport::kDisplayLockedNotice,
                                 WlxExport::kIsLockOk,     WlxExport::kWkstaLockedSAS,
                                 WlxExport::kIsLogoffOk,   WlxExport::kLogoff,
                                 WlxExport::kShutdown};
// The version cases expect both of these bound exactly when start_bound is set.
constexpr WlxExport k11[] = {WlxExport::kScreenSaverNotify, WlxExport::kStartApplication};
// The status-message exports, checked against status_bound.
constexpr WlxExport k13[] = {WlxExport::kDisplayStatusMessage, WlxExport::kGetStatusMessage,
                             WlxExport::kRemoveStatusMessage};
// Among these, client credentials is checked on its own, since a library may lack it and still
// negotiate 1.4.
constexpr WlxExport k14[] = {
    WlxExport::kGetConsoleSwitchCredentials, WlxExport::kQueryClientCredentials,
    WlxExport::kQueryInetConnectorCredentials, WlxExport::kQueryTerminalServicesData,
    WlxExport::kQueryTSLogonCredentials};

// The next library's record of its calls.
std::string TakeCalls(const platform::Machine& machine, std::string_view name) {
  std::string error;
  platform::Library lib = platform::LoadLibrary(machine, name, &error);
  auto take = lib.GetProc<const char*()>("NextTakeCalls", &error);
  // When the library or its NextTakeCalls can't be had, the string carries the error, so a failed
  // comparison shows why.
  return take != nullptr ? take() : "no record: " + error;
}

class NextGinaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* lib : {"record", "13", "12", "noqcc", "nostart", "refuse"}) {
      LinkBuiltLibrary(tm_.machine(), std::string("libkavu_test_next_") + lib + ".so",
                       std::string("libnext") + lib + ".so");
    }
    LinkBuiltLibrary(tm_.machine(), "libkavu_test_greeting1.so", "libgreeting.so");
    // Takes and discards the record, so each test's record starts empty.
    TakeCalls(tm_.machine(), "NEXTRECORD.DLL");
  }
  kavu::testing::TempMachine tm_;
};

// The standard library is the next library of every server: each export the chain hands on
// has its function there under the name it is looked up by.
TEST_F(NextGinaTest, TheStandardLibraryBindsEveryExport) {
  LinkBuiltLibrary(tm_.machine(), "libmsgina.so", "libmsgina.so");
  NextGina next;
  uint32_t version = 0;
  std::string error;
  ASSERT_TRUE(next.Negotiate(tm_.machine(), "MSGINA.DLL", WLX_VERSION_1_4, &version, &error))
      << error;
  EXPECT_EQ(version, WLX_VERSION_1_4);
  // Walks indices 0 to kForwardedExports - 1, so the forwarded exports are taken to be the first
  // values of WlxExport.
  for (size_t i = 0; i < kForwardedExports; ++i) {
    const WlxExport e = static_cast<WlxExport>(i);
    EXPECT_NE(next.entry(e), nullptr) << ExportName(e) << " is not bound";
  }
}

TEST_F(NextGinaTest, VersionRulesAndTheBoundSet) {
  struct Case {
    const char* library;
    uint32_t offered;
    bool ok;
    uint32_t version;  // what Winlogon is told
    bool status_bound, v14_bound, qcc_bound, network_bound, start_bound;
  };
  // Each row negotiates afresh. NEXT13.DLL offered 1.4 succeeds and tells Winlogon 1.3, binding
  // the status exports but none of the 1.4 ones. NEXTNOSTART.DLL fails when offered 1.4 yet
  // succeeds at 1.0, where nothing from 1.1 is bound. GREETING.DLL and MISSING.DLL fail outright.
  const Case cases[] = {
      {"NEXTRECORD.DLL", WLX_VERSION_1_4, true, WLX_VERSION_1_4, true, true, true, true, true},
      {"NEXTRECORD.DLL", 0x00010009, true, WLX_VERSION_1_4, true, true, true, true, true},
      {"NEXT13.DLL", WLX_VERSION_1_4, true, WLX_VERSION_1_3, true, false, false, true, true},
      // 1.2: WlxNetworkProviderLoad is bound when the library has it, the status ones are not.
      {"NEXT12.DLL", WLX_VERSION_1_4, true, WLX_VERSION_1_2, false, false, false, true, true},
      {"NEXTRECORD.DLL", WLX_VERSION_1_0, true, WLX_VERSION_1_0, false, false, false, false, false},
      {"NEXTNOQCC.DLL", WLX_VERSION_1_4, true, WLX_VERSION_1_4, true, true, false, true, true},
      {"NEXTNOSTART.DLL", WLX_VERSION_1_4, false, 0, false, false, false, false, false},
      {"NEXTNOSTART.DLL", WLX_VERSION_1_0, true, WLX_VERSION_1_0, false, false, false, false,
       false},
      {"NEXTREFUSE.DLL", WLX_VERSION_1_4, false, 0, false, false, false, false, false},
      {"GREETING.DLL", WLX_VERSION_1_4, false, 0, false, false, false, false, false},
      {"MISSING.DLL", WLX_VERSION_1_4, false, 0, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.library) + " offered " + std::to_string(c.offered));
    NextGina next;
    // Starts at 0xDEAD so that a failed negotiation can be seen to leave it untouched.
    uint32_t told = 0xDEAD;
    std::string error;
    EXPECT_EQ(next.Negotiate(tm_.machine(), c.library, c.offered, &told, &error), c.ok) << error;
    EXPECT_EQ(told, c.ok ? c.version : 0xDEAD) << "the out value is written only on success";
    for (WlxExport e : kAlways) EXPECT_EQ(next.entry(e) != nullptr, c.ok) << ExportName(e);
    EXPECT_EQ(next.entry(WlxExport::kStartApplication) != nullptr, c.start_bound);
    // The screen-saver export follows the same flag as WlxStartApplication.
    EXPECT_EQ(next.entry(WlxExport::kScreenSaverNotify) != nullptr, c.start_bound);
    for (WlxExport e : k13) EXPECT_EQ(next.entry(e) != nullptr, c.status_bound) << ExportName(e);
    EXPECT_EQ(next.entry(WlxExport::kNetworkProviderLoad) != nullptr, c.network_bound);
    EXPECT_EQ(next.entry(WlxExport::kQueryClientCredentials) != nullptr, c.qcc_bound);
    for (WlxExport e : k14) {
      // Client credentials was already checked above against qcc_bound.
      if (e == WlxExport::kQueryClientCredentials) continue;
      EXPECT_EQ(next.entry(e) != nullptr, c.v14_bound) << ExportName(e);
    }
  }
  // A version above 1.4 is offered to the next library as 1.4.
  EXPECT_NE(TakeCalls(tm_.machine(), "NEXTRECORD.DLL").find("WlxNegotiate(65540)\n"),
            std::string::npos);
}

TEST_F(NextGinaTest, ForwardsPassArgumentsUnchangedAndUnboundOnesAnswerNo) {
  NextGina next;
  uint32_t v = 0;
  // A null error pointer is accepted.
  ASSERT_TRUE(next.Negotiate(tm_.machine(), "NEXT13.DLL", WLX_VERSION_1_4, &v, nullptr));
  // Drops the negotiation's record so that only the forwarded calls remain.
  TakeCalls(tm_.machine(), "NEXT13.DLL");
  void* context = reinterpret_cast<void*>(0x1234);
  // Forward takes the fallback answer (-9 here) before the call's own arguments. A bound export
  // returns the library's answer, which is 43 from this test library.
  EXPECT_EQ((Forward<PFN_WLX_LOGGED_ON_SAS>(next, WlxExport::kLoggedOnSAS, int32_t{-9}, context,
                                            uint32_t{3}, reinterpret_cast<void*>(0x99))),
            43);
  ForwardVoid<PFN_WLX_SHUTDOWN>(next, WlxExport::kShutdown, context, uint32_t{5});
  // 1.4 entries are unbound under 1.3: "no" without a call.
  WLX_CLIENT_CREDENTIALS_INFO_V2_0 info{};
  // The fallback passed in, WLX_FALSE, comes back as the answer.
  EXPECT_EQ((Forward<PFN_WLX_QUERY_TS_LOGON_CREDENTIALS>(next, WlxExport::kQueryTSLogonCredentials,
                                                         WLX_BOOL{WLX_FALSE}, &info)),
            WLX_FALSE);
  EXPECT_EQ((Forward<PFN_WLX_QUERY_TERMINAL_SERVICES_DATA>(
                next, WlxExport::kQueryTerminalServicesData, uint32_t{0}, nullptr, nullptr, nullptr,
                nullptr)),
            0u);
  // Each recorded call is one line with the export name and its arguments, pointers in hex. Only
  // the two bound calls appear.
  EXPECT_EQ(TakeCalls(tm_.machine(), "NEXT13.DLL"),
            "WlxLoggedOnSAS(0x1234,3,0x99)\nWlxShutdown(0x1234,5)\n");
}

TEST_F(NextGinaTest, NextLibraryNameFromTheStore) {
  testing::SwitchLogOn(tm_.machine());
  const std::string store = testing::StorePath(tm_.machine());
  DebugOutput log = DebugOutput::For(tm_.machine());
  // With no next-library file in the store, the default MSGINA.DLL is returned.
  EXPECT_EQ(NextGina::GetNextGinaName(store, log), "MSGINA.DLL");
  EXPECT_TRUE(LogMessages(tm_.machine()).empty()) << "no BRAX.CNF: no line";

  struct Case {
    std::vector<std::string> lines;
    std::string name;
    std::vector<std::string> log;
  };
  const std::string fallback = "NEXT_GINA is not a bare file name, using MSGINA.DLL";
  // Only the first line counts. A name with a slash, backslash, colon or space, or the name "..",
  // falls back to MSGINA.DLL and logs a second line. Letters, digits, hyphens, underscores and
  // dots pass. An empty first line gives the default without the second line, and so does a file
  // with no lines.
  const Case cases[] = {
      {{}, "MSGINA.DLL", {"NEXT_GINA reports MSGINA.DLL"}},
      {{""}, "MSGINA.DLL", {"NEXT_GINA reports "}},
      {{"NEXTRECORD.DLL", "ignored"}, "NEXTRECORD.DLL", {"NEXT_GINA reports NEXTRECORD.DLL"}},
      {{"my_gina-2.dll"}, "my_gina-2.dll", {"NEXT_GINA reports my_gina-2.dll"}},
      {{"/tmp/evil.so"}, "MSGINA.DLL", {"NEXT_GINA reports /tmp/evil.so", fallback}},
      {{"..\\peer\\x.dll"}, "MSGINA.DLL", {"NEXT_GINA reports ..\\peer\\x.dll", fallback}},
      {{"C:x.dll"}, "MSGINA.DLL", {"NEXT_GINA reports C:x.dll", fallback}},
      {{"a b.dll"}, "MSGINA.DLL", {"NEXT_GINA reports a b.dll", fallback}},
      {{".."}, "MSGINA.DLL", {"NEXT_GINA reports ..", fallback}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.empty() ? "no lines" : c.lines[0]);
    // Truncates the log so that each case sees only its own lines.
    std::filesystem::resize_file(tm_.machine().SystemDirectory() / kDebugFileName, 0);
    // Replaces the store's next-library file with this case's lines.
    testing::WriteStoreFile(tm_.machine(), kNextGinaFile, c.lines);
    EXPECT_EQ(NextGina::GetNextGinaName(store, log), c.name);
    EXPECT_EQ(LogMessages(tm_.machine()), c.log);
  }
}

}  // namespace
}  // namespace kavu::logon
