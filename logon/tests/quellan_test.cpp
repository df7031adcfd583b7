#include "logon/quellan.h"

#include <gtest/gtest.h>

#include "logon/tests/logon_test_support.h"
#include "platform/registry/registry_sqlite.h"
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

}  // namespace
}  // namespace kavu::logon
