// libkavu.so as the Winlogon host loads it, in a host process of its own: the exports by
// name, the version rules, and every forward reaching the next library with its arguments.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "logon/tests/logon_test_support.h"
#include "platform/sessions/channel_protocol.h"
#include "platform/termsrv/session_channels.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"

namespace kavu::logon {
namespace {

using kavu::testing::ProgramPath;
using kavu::testing::RunProgram;

// Each test runs the host program on a temporary machine whose store file BRAX.CNF names the next
// library, here the recording one linked as libnextrecord.so.
class GinaExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::LinkBuiltLibrary(tm_.machine(), "libkavu.so", "libkavu.so");
    testing::LinkBuiltLibrary(tm_.machine(), "libkavu_test_next_record.so", "libnextrecord.so");
    testing::WriteStoreFile(tm_.machine(), "BRAX.CNF", {"NEXTRECORD.DLL"});
  }
  kavu::testing::RunResult RunHost(const std::string& session,
                                   const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {ProgramPath("kavu-test-gina-host").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The host gets only the machine's root entry, the session as KAVU_SESSION, and a display, and
    // it must finish within 30 seconds.
    return RunProgram(
        argv, {tm_.machine().RootEnvironmentEntry(), "KAVU_SESSION=" + session, "DISPLAY=:65000"},
        std::chrono::seconds(30));
  }
  kavu::testing::TempMachine tm_;
};

TEST_F(GinaExportsTest, EveryExportForwardsItsArgumentsUnchanged) {
  kavu::testing::RunResult r = RunHost("0");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // The host's own lines come first, then "--- next", then the next library's record. The host's
  // 10004 and the record's 65540 are one value: 0x10004 is 65540.
  const std::string expected =
      "negotiate 1 version 10004\n"
      "initialize 1 context 0xc0ffee\n"
      "activate 1\n"
      "logged on 43\n"
      "lock ok 1\n"  // the console: the next library's answer
      "locked 54\n"
      "logoff ok 1\n"
      "screen saver 0 secure 7\n"
      "start 1\n"
      "network 1\n"
      "status 1\n"
      "get status 1\n"
      "remove status 1\n"
      "console switch 1\n"
      "client 1\n"
      "inet 1\n"
      "ts data 77\n"
      "ts logon 1\n"
      "--- next\n"
      "WlxNegotiate(65540)\n"
      "WlxInitialize(\"WinSta0\",0x11,0x12,";
  // Only the start of the output is checked here, up to the middle of the WlxInitialize line.
  ASSERT_EQ(r.output.substr(0, expected.size()), expected) << r.output;
  const std::string calls =
      "WlxDisplaySASNotice(0xc0ffee)\n"
      "WlxActivateUserShell(0xc0ffee,\"Default\",\"logon.cmd\",0x21)\n"
      "WlxLoggedOnSAS(0xc0ffee,3,0x22)\n"
      "WlxDisplayLockedNotice(0xc0ffee)\n"
      "WlxIsLockOk(0xc0ffee)\n"
      "WlxWkstaLockedSAS(0xc0ffee,4)\n"
      "WlxIsLogoffOk(0xc0ffee)\n"
      "WlxStartApplication(0xc0ffee,\"Default\",0x23,\"xterm\")\n"
      "WlxNetworkProviderLoad(0xc0ffee,0x24)\n"
      "WlxDisplayStatusMessage(0xc0ffee,0x25,1,\"T\",\"M\")\n"
      "WlxGetStatusMessage(0xc0ffee,0x26,\"shown\",64)\n"
      "WlxRemoveStatusMessage(0xc0ffee)\n"
      "WlxGetConsoleSwitchCredentials(0xc0ffee,0x29)\n"
      "WlxQueryClientCredentials(0x30)\n"
      "WlxQueryInetConnectorCredentials(0x30)\n"
      "WlxQueryTerminalServicesData(0x31,0x32,\"u\",\"d\")\n"
      "WlxQueryTSLogonCredentials(0x30)\n"
      "WlxLogoff(0xc0ffee)\n"
      "WlxShutdown(0xc0ffee,5)\n";
  // The rest of the WlxInitialize line is skipped up to its closing ")\n"; everything after that
  // must match the call list exactly.
  size_t after_init = r.output.find(")\n", expected.size());
  ASSERT_NE(after_init, std::string::npos);
  // The host prints a "screen saver" line, but the record has no call for it: that export answers
  // without forwarding.
  EXPECT_EQ(r.output.substr(after_init + 2), calls) << "never WlxScreenSaverNotify";
  EXPECT_EQ(r.output.find("missing"), std::string::npos);
}

// The chain as a server has it: libkavu.so hands on to the standard library, which answers
// from Winlogon's table.
TEST_F(GinaExportsTest, TheStandardLibraryAnswersThroughTheChain) {
  testing::LinkBuiltLibrary(tm_.machine(), "libmsgina.so", "libmsgina.so");
  testing::WriteStoreFile(tm_.machine(), "BRAX.CNF", {"MSGINA.DLL"});
  // With MSGINA.DLL named in the store file, the chain goes on to the standard library, and the
  // whole output of the --standard run is matched.
  kavu::testing::RunResult r = RunHost("0", {"--standard"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output,
            "negotiate 1 version 10004\n"
            "initialize 1\n"
            "client 1 client\n"
            "ts logon 1 tslogon\n"
            "ts data 77\n");
}

// The session's channel server with a client that joined the seamless channel.
TEST_F(GinaExportsTest, ASeamlessSessionCannotBeLocked) {
  std::string error;
  // The channel server runs for session 4, the same session the host is given below, with one link
  // attached as its client.
  auto channels = platform::SessionChannels::Start(
      tm_.machine(), 4, [](const std::string&) {}, &error);
  ASSERT_NE(channels, nullptr) << error;
  auto link = std::make_shared<platform::ChannelLink>(64, [] {});
  channels->Attach(link);
  std::atomic<bool> stop{false};
  std::atomic<int> inits{0};
  // A write that returned has reached the link: one more round once the host has ended takes
  // the last of its messages.
  std::thread client([&] {
    for (bool last = false; !last;) {
      last = stop;
      for (platform::ChannelRequest& r : link->TakeAll()) {
        // Each open request is answered as successful so that the library's channel opens, and
        // each "INIT" written on it is counted.
        if (r.kind == platform::ChannelRequest::Kind::kOpen) {
          channels->OpenResult(r.handle, platform::ChannelStatus::kOk);
        } else if (r.data == "INIT") {
          ++inits;
        }
      }
      channels->Wake();
      if (!last) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  kavu::testing::RunResult r = RunHost("4");
  stop = true;
  client.join();
  channels->Detach(link);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // In a seamless session the library answers the lock question itself, with 0.
  EXPECT_NE(r.output.find("lock ok 0\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("WlxIsLockOk("), std::string::npos) << "the next library is not asked";
  // The reporter sends INIT when it is made, and again only after the session state returns to 0
  // from some other value; a count of one means no such return was seen.
  EXPECT_EQ(inits, 1);
}

}  // namespace
}  // namespace kavu::logon
