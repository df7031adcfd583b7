/*
 * Tests Machine creation, reopening, validation, suite-file linking and Windows path mapping
 * against real temporary folders. They also run the built kavu-machine program as a child process.
 */
#include "platform/machine/machine.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/machine/path_map.h"
#include "platform/net/machine_address.h"
#include "platform/net/tcp_listener.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TempMachine;

// Beyond reading the configuration back, it checks the layout Create makes. Version "5.1" makes
// IsWindowsXp true, and the first line of the hosts file beside the root is "name address".
TEST(MachineTest, CreateLaysOutRootAndReadsBack) {
  MachineConfig config;
  config.name = "TS7";
  config.address = "127.0.0.17";
  config.os_version = "5.1";
  config.domain = "FARM";
  TempMachine tm(config);
  const Machine& m = tm.machine();
  EXPECT_EQ(m.name(), "TS7");
  EXPECT_EQ(m.address(), "127.0.0.17");
  EXPECT_EQ(m.config().domain, "FARM");
  EXPECT_TRUE(m.IsWindowsXp());
  EXPECT_TRUE(fs::is_directory(m.VelmgateDirectory()));
  EXPECT_EQ(m.StorePath(), m.root() / "system32" / "Velmgate" / "kavu.tdb");
  std::ifstream hosts(m.HostsFile());
  std::string line;
  std::getline(hosts, line);
  EXPECT_EQ(line, "TS7 127.0.0.17");
}

TEST(MachineTest, CreateRefusesExistingMachine) {
  TempMachine tm;
  std::string error;
  // The second Create on a root that already holds machine.conf must fail, and its error must
  // mention "exists".
  EXPECT_FALSE(Machine::Create(tm.root(), TempMachine::DefaultConfig(), &error));
  EXPECT_NE(error.find("exists"), std::string::npos);
}

TEST(MachineTest, CreateRefusesANameOrAddressTheFarmCannotCarry) {
  struct Case {
    std::string name;
    std::string address;
    bool valid;
  } cases[] = {
      {"TS1", "127.0.0.11", true},
      {"a-b_C9", "10.1.2.3", true},
      {"ABCDEFGHIJKLMNO", "0.0.0.0", true},
      {"ABCDEFGHIJKLMNOP", "127.0.0.11", false},  // 16 characters
      {"ts1.farm.example", "127.0.0.11", false},
      {"TS 1", "127.0.0.11", false},
      {"TS1|X", "127.0.0.11", false},
      {"TS1\\X", "127.0.0.11", false},
      {"TS1", "localhost", false},
      {"TS1", "127.0.0.256", false},
      {"TS1", "127.0.0", false},
      {"TS1", "127.0.0.1.5", false},
      {"TS1", "::1", false},
      {"TS1", "127.0.0.011", false},
      {"TS1", " 127.0.0.1", false},
      {"TS1", "", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    MachineConfig config;
    config.name = c.name;
    config.address = c.address;
    std::string error;
    EXPECT_EQ(Machine::Create(dir.path() / "M", config, &error), c.valid)
        << c.name << " " << c.address << ": " << error;
    EXPECT_EQ(std::filesystem::exists(dir.path() / "M" / "machine.conf"), c.valid);
    if (!c.valid) {
      EXPECT_NE(error.find(" is not "), std::string::npos) << error;
    }
  }
}

TEST(MachineTest, LinksTheSuitesLibrariesAndProgramsThatWereBuilt) {
  TempDir dir;
  const fs::path bin = dir.path() / "build" / "bin", lib = dir.path() / "build" / "lib";
  fs::create_directories(bin);
  fs::create_directories(lib);
  // Each built file holds its own file name as text. Reading it back through the link proves the
  // link leads to that very file.
  for (const fs::path& built : {lib / "libmsgina.so", lib / "libkavu.so", bin / "lurra"})
    std::ofstream(built) << built.filename().string();
  const fs::path root = dir.path() / "TS1";
  MachineConfig config;
  config.name = "TS1";
  ASSERT_TRUE(Machine::Create(root, config));
  // A stale link from an older build is replaced.
  fs::create_symlink("/nonexistent/libmsgina.so", root / "system32" / "libmsgina.so");
  Machine::LinkSuiteFiles(root, bin);
  struct Case {
    const char* name;
    fs::path target;  // empty: not built, so no link
  };
  // libquellan.so and pindle are listed among the suite files but were not built, so they must get
  // no link.
  const Case cases[] = {{"libmsgina.so", lib / "libmsgina.so"},
                        {"libkavu.so", lib / "libkavu.so"},
                        {"libquellan.so", {}},
                        {"lurra", bin / "lurra"},
                        {"pindle", {}}};
  for (const Case& c : cases) {
    const fs::path at = root / "system32" / c.name;
    if (c.target.empty()) {
      // symlink_status is needed here: plain exists follows the link and would miss a dangling
      // one.
      EXPECT_FALSE(fs::exists(fs::symlink_status(at))) << c.name;
      continue;
    }
    ASSERT_TRUE(fs::is_symlink(at)) << c.name;
    EXPECT_EQ(fs::read_symlink(at), c.target) << c.name;
    std::ifstream in(at);
    std::string text;
    in >> text;
    EXPECT_EQ(text, c.name) << c.name;
  }
}

TEST(MachineTest, OpenFailsWithoutConfig) {
  TempDir dir;
  std::string error;
  EXPECT_FALSE(Machine::Open(dir.path(), &error).has_value());
  EXPECT_FALSE(error.empty());
}

TEST(PathMapTest, ComponentsMatchWithoutCase) {
  TempMachine tm;
  const Machine& m = tm.machine();
  // The file must exist so the case-blind matches find "kavu.tdb". "new.txt" does not exist and
  // keeps its case.
  std::ofstream(m.VelmgateDirectory() / "kavu.tdb") << "x";
  fs::path sys = m.SystemDirectory();
  struct Case {
    const char* path;
    fs::path want;
  } cases[] = {
      {"Velmgate\\KAVU.TDB", m.VelmgateDirectory() / "kavu.tdb"},
      {"velmgate\\kavu.tdb", m.VelmgateDirectory() / "kavu.tdb"},
      {"VELMGATE/Kavu.Tdb", m.VelmgateDirectory() / "kavu.tdb"},
      {"Velmgate\\\\new.txt", m.VelmgateDirectory() / "new.txt"},
      {"C:\\System32\\Velmgate", m.VelmgateDirectory()},
      {"\\system32", sys},
      {".\\Velmgate\\..\\Velmgate", m.VelmgateDirectory()},
      {"/tmp", fs::path("/tmp")},
  };
  for (const Case& c : cases) {
    // The base is system32, so relative cases resolve from there. "\system32" and "C:" resolve
    // from the machine root, and "/tmp" stays a host path.
    EXPECT_EQ(m.MapPath(c.path, sys), c.want) << c.path;
  }
}

TEST(PathMapTest, AbsoluteForms) {
  EXPECT_TRUE(IsAbsoluteWindowsPath("C:\\x"));
  EXPECT_TRUE(IsAbsoluteWindowsPath("d:"));
  EXPECT_TRUE(IsAbsoluteWindowsPath("\\x"));
  EXPECT_TRUE(IsAbsoluteWindowsPath("/x"));
  EXPECT_FALSE(IsAbsoluteWindowsPath("Velmgate\\kavu.tdb"));
  // An empty path has neither a drive nor a separator, so it is not absolute.
  EXPECT_FALSE(IsAbsoluteWindowsPath(""));
}

// Checks the program's exit codes. A successful create gives 0, and show prints the configuration
// as "key=value" lines. A second create on the same root gives 1, and so does a dotted name, which
// leaves no machine.conf.
TEST(KavuMachineToolTest, CreateThenShow) {
  TempDir dir;
  std::string root = (dir.path() / "WS1").string();
  auto created = testing::RunProgram({testing::ProgramPath("kavu-machine").string(), "create", root,
                                      "--name", "WS1", "--address", "127.0.0.21", "--workstation"});
  ASSERT_EQ(created.exit_code, 0) << created.output;
  auto shown = testing::RunProgram({testing::ProgramPath("kavu-machine").string(), "show", root});
  ASSERT_EQ(shown.exit_code, 0);
  EXPECT_NE(shown.output.find("name=WS1\n"), std::string::npos);
  EXPECT_NE(shown.output.find("kind=workstation\n"), std::string::npos);
  auto again = testing::RunProgram(
      {testing::ProgramPath("kavu-machine").string(), "create", root, "--name", "WS1"});
  EXPECT_EQ(again.exit_code, 1);
  auto dotted = testing::RunProgram({testing::ProgramPath("kavu-machine").string(), "create",
                                     (dir.path() / "WS2").string(), "--name", "ws2.example"});
  EXPECT_EQ(dotted.exit_code, 1);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "WS2" / "machine.conf"));
}

TEST(KavuMachineToolTest, HostMachineTakesTheHostsOwnAddress) {
  TempDir dir;
  std::string root = (dir.path() / "REAL").string();
  auto created = testing::RunProgram(
      {testing::ProgramPath("kavu-machine").string(), "create", root, "--name", "REAL", "--host"});
  ASSERT_EQ(created.exit_code, 0) << created.output;
  std::optional<Machine> machine = Machine::Open(root);
  ASSERT_TRUE(machine);
  EXPECT_TRUE(machine->config().host);
  // A --host machine ignores the default loopback address and takes the host's own address.
  EXPECT_EQ(machine->address(), HostAddress());
  // An address of this host, where its services can listen.
  std::string error;
  // Port 0 lets the system pick any free port, so binding succeeds only if the address belongs to
  // this host.
  EXPECT_TRUE(TcpListener::Bind(machine->address(), 0, 8, &error)) << error;
}

}  // namespace
}  // namespace kavu::platform
