#include "logon/quellan.h"

#include <gtest/gtest.h>

#include "logon/tests/logon_test_support.h"
#include "platform/registry/registry_sqlite.h"
#include "platform/sessions/session_table.h"
#include "tests/support/fake_control_socket.h"
#include "tests/support/temp_machine.h"

namespace kavu::logon {
namespace {

struct Answers {
  int32_t id, state;
  std::string name, application;
  std::optional<std::string> program;
  std::string folder, address;
  bool operator==(const Answers&) const = default;
};

void PrintTo(const Answers& a, std::ostream* out) {
  *out << a.id << "/" << a.state << "/" << a.name << "/" << a.application << "/"
       << (a.program ? *a.program : "(null)") << "/" << a.folder << "/" << a.address;
}

Answers Ask(Quellan& q, int32_t session) {
  return {q.GetMySessionId(),           q.GetSessionState(session),
          q.GetClientName(session),     q.GetApplicationName(session),
          q.GetInitialProgram(session), q.GetWorkingDirectory(session),
          q.GetClientIPAddress(session)};
}

TEST(QuellanTest, WrappersAndTheirFallbacks) {
  kavu::testing::TempMachine tm;
  std::filesystem::remove(tm.machine().SystemDirectory() / "libquellan.so");
  platform::SqliteRegistry registry(tm.machine());
  const std::filesystem::path installed = QuellanPath(tm.machine(), registry);
  EXPECT_EQ(installed.parent_path(), tm.machine().SystemDirectory());

  Quellan q(tm.machine(), installed);
  EXPECT_EQ(Ask(q, 5), (Answers{-1, -1, "", "", "", "", ""})) << "no library: the fallbacks";
  EXPECT_EQ(Ask(q, 0), (Answers{-1, -1, "", "", "", "", "Console"}));

  testing::LinkBuiltLibrary(tm.machine(), "libkavu_test_quellan.so", "libquellan.so");
  EXPECT_EQ(QuellanPath(tm.machine(), registry), tm.machine().SystemDirectory() / "libquellan.so");
  Quellan full(tm.machine(), QuellanPath(tm.machine(), registry));
  EXPECT_EQ(Ask(full, 5), (Answers{5, 0, "PC-5", "App5", "notepad 5", "C:\\w5", "10.0.0.5"}));
  EXPECT_EQ(Ask(full, 3).state, 4);
  // Session 0 is never asked for its texts.
  EXPECT_EQ(Ask(full, 0), (Answers{5, 4, "", "", "", "", "Console"}));

  testing::LinkBuiltLibrary(tm.machine(), "libkavu_test_quellan_no_program.so", "libnoprog.so");
  Quellan no_program(tm.machine(), tm.machine().SystemDirectory() / "libnoprog.so");
  EXPECT_EQ(no_program.GetInitialProgram(5), std::nullopt) << "a null answer is no program";
  testing::LinkBuiltLibrary(tm.machine(), "libkavu_test_quellan_partial.so", "libpartial.so");
  Quellan partial(tm.machine(), tm.machine().SystemDirectory() / "libpartial.so");
  EXPECT_EQ(Ask(partial, 5), (Answers{5, 0, "", "", "", "", ""})) << "missing exports: fallbacks";

  // A setting names the library by full path; anything else is not taken.
  ASSERT_EQ(platform::WriteRegString(
                registry, platform::Hive::kLocalMachine, platform::kLocalParamsKey, "QuellanPath",
                (std::filesystem::path(KAVU_LIB_DIR) / "libkavu_test_quellan.so").string()),
            platform::kErrorSuccess);
  EXPECT_EQ(QuellanPath(tm.machine(), registry),
            std::filesystem::path(KAVU_LIB_DIR) / "libkavu_test_quellan.so");
  ASSERT_EQ(platform::WriteRegString(registry, platform::Hive::kLocalMachine,
                                     platform::kLocalParamsKey, "QuellanPath", "libquellan.so"),
            platform::kErrorSuccess);
  EXPECT_EQ(QuellanPath(tm.machine(), registry), tm.machine().SystemDirectory() / "libquellan.so");
}

// The reporting thread asks for the state twice a round, the wrapper loading and freeing the
// machine's session library each time: the terminal server is asked again only once the
// session table changed, for each session on its own.
TEST(QuellanTest, TheSessionLibraryAsksForAStateAgainOnlyOnceTheSessionTableChanged) {
  using platform::ConnectState;
  kavu::testing::TempMachine tm;
  platform::SessionTable table(tm.machine());
  platform::SessionInfo one;
  one.id = 1;
  one.user = "alice";
  one.state = ConnectState::kActive;
  ASSERT_TRUE(table.Put(one));
  kavu::testing::FakeControlSocket server(tm.machine());
  ASSERT_TRUE(server.listening());
  kavu::testing::ScopedEnvironment root("KAVU_ROOT", tm.root().string());
  kavu::testing::ScopedEnvironment session("KAVU_SESSION", "1");
  testing::LinkBuiltLibrary(tm.machine(), "libquellan.so", "libquellan.so");
  platform::SqliteRegistry registry(tm.machine());
  Quellan q(tm.machine(), QuellanPath(tm.machine(), registry));

  for (int round = 0; round < 8; ++round) EXPECT_EQ(q.GetSessionState(1), 0) << round;
  EXPECT_EQ(server.queries(), 1) << "an idle session is asked for at every call";

  struct Step {
    const char* label;
    uint32_t session;  // whose row changes
    ConnectState state;
  };
  const Step steps[] = {{"the client goes", 1, ConnectState::kDisconnected},
                        {"it comes back", 1, ConnectState::kActive},
                        // (the fake answers every session with the last state set)
                        {"another session comes", 2, ConnectState::kActive}};
  int queries = 1;
  for (const Step& step : steps) {
    platform::SessionInfo row = step.session == 1 ? one : platform::SessionInfo{};
    row.id = step.session;
    row.state = step.state;
    ASSERT_TRUE(table.Put(row)) << step.label;
    server.set_state(step.state);
    // Whichever row changed, the table did: the next question goes to the server.
    EXPECT_EQ(q.GetSessionState(1), static_cast<int>(step.state)) << step.label;
    EXPECT_EQ(q.GetSessionState(1), static_cast<int>(step.state)) << step.label;
    EXPECT_EQ(server.queries(), ++queries) << step.label;
  }
  // A session not asked for before is asked for once.
  EXPECT_EQ(q.GetSessionState(2), 0);
  EXPECT_EQ(q.GetSessionState(2), 0);
  EXPECT_EQ(server.queries(), queries + 1);
}

}  // namespace
}  // namespace kavu::logon
