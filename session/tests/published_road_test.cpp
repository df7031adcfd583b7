// A published session over the whole road: a real RDP logon to a real terminal server whose
// Winlogon loads the suite's logon library, an initial program that is a real X11 program, and
// the client reading the seamless channel from the status message to the log-off.
#include <freerdp/error.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/desktop/child_process.h"
#include "platform/desktop/x_desktop.h"
#include "platform/perfdata/program_name.h"
#include "platform/sessions/session_processes.h"
#include "platform/sessions/session_table.h"
#include "session/tests/session_road.h"
#include "shared/seamless_protocol.h"

namespace kavu::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using seamless::Report;
using seamless::ReportKind;
using testing::ProgramPath;
using testing::WaitUntil;

class PublishedRoadTest : public SessionRoadTest {
 protected:
  void SetUp() override {
    SessionRoadTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // What the program becomes once its window closes is not the user's program.
    UseLogonLibrary({"SLEEP.EXE"});
  }

  // Every report up to the first that satisfies `want`, which is last; empty when none did.
  std::vector<Report> ReadUntil(testing::RdpTestClient& client,
                                const std::function<bool(const Report&)>& want,
                                std::chrono::milliseconds limit) {
    std::vector<Report> seen;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::optional<std::string> m =
          client.Receive("SEAMLES", std::chrono::duration_cast<std::chrono::milliseconds>(
                                        end - std::chrono::steady_clock::now()));
      if (!m) break;
      std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(m->data()), m->size());
      std::optional<Report> r = seamless::ParseReport(seamless::RebuildReportText(bytes));
      EXPECT_TRUE(r) << "a report the client cannot read";
      if (!r) continue;
      log_ += std::to_string(static_cast<int>(r->kind)) + " " + r->window + " " + r->title + "\n";
      seen.push_back(*r);
      if (want(*r)) return seen;
    }
    return {};
  }

  std::string log_;
};

TEST_F(PublishedRoadTest, TheProgramsWindowReachesTheClientAndClosingItLogsOff) {
  auto client = Connect(ProgramPath("lurra-test-app").string() + " Main", true);
  ASSERT_FALSE(HasFailure());

  // The logon library's reporter: INIT first, then the Winlogon desktop's window (the logon
  // library's information window) before Lurra, started by the logon library, reports the
  // program's window: SET with "**", its ICO, then UPD with the bare title.
  std::vector<Report> seen = ReadUntil(
      *client, [](const Report& r) { return r.kind == ReportKind::kSet && r.title == "**Main"; },
      40s);
  ASSERT_FALSE(seen.empty()) << log_;
  EXPECT_EQ(seen.front().kind, ReportKind::kInit) << log_;
  const std::string id = seen.back().window;
  std::string winlogon_id;
  for (const Report& r : seen) {
    if (r.kind == ReportKind::kSet && r.title.find("Information") != std::string::npos)
      winlogon_id = r.window;
  }
  ASSERT_FALSE(winlogon_id.empty()) << "no window of the Winlogon desktop\n" << log_;
  EXPECT_NE(winlogon_id, id) << log_;
  // Each id tells its desktop (the two desktops' X ids may be equal), and the program's names
  // its window there. The information window has gone by now.
  std::optional<seamless::DesktopWindow> logon_window =
      seamless::WindowOfChannelId(static_cast<uint32_t>(std::stoul(winlogon_id)));
  ASSERT_TRUE(logon_window) << winlogon_id;
  EXPECT_EQ(logon_window->desktop, seamless::Desktop::kWinlogon) << winlogon_id;
  std::optional<seamless::DesktopWindow> program_window =
      seamless::WindowOfChannelId(static_cast<uint32_t>(std::stoul(id)));
  ASSERT_TRUE(program_window) << id;
  EXPECT_EQ(program_window->desktop, seamless::Desktop::kDefault) << id;
  {
    std::string error;
    auto x = platform::XDesktop::Open(SessionDisplay(1), &error, SessionAuthority(1));
    ASSERT_NE(x, nullptr) << error;
    std::optional<platform::WindowFacts> facts = x->Facts(program_window->window);
    ASSERT_TRUE(facts) << id;
    EXPECT_EQ(facts->title, "Main");
  }
  EXPECT_EQ(Running("LURRA.EXE").size(), 1u);
  std::vector<Report> ico = ReadUntil(
      *client, [](const Report&) { return true; }, 10s);
  ASSERT_FALSE(ico.empty()) << log_;
  EXPECT_EQ(ico.back().kind, ReportKind::kIco);
  EXPECT_EQ(ico.back().window, id);
  std::vector<Report> upd = ReadUntil(
      *client, [&](const Report& r) { return r.kind == ReportKind::kUpd && r.window == id; }, 10s);
  ASSERT_FALSE(upd.empty()) << log_;
  EXPECT_EQ(upd.back().title, "Main");

  // The program closes its window: the session is logged off and the client told so.
  std::vector<pid_t> app = Running("LURRA-TEST-APP.EXE");
  ASSERT_EQ(app.size(), 1u);
  kill(app[0], SIGUSR1);
  ASSERT_TRUE(client->WaitForEnd(20s)) << log_;
  EXPECT_EQ(client->error_info(), static_cast<uint32_t>(ERRINFO_LOGOFF_BY_USER));
  EXPECT_TRUE(WaitUntil([&] { return !SessionExists(1); }, 10s));
}

// A program published as its users' machines have it: not the X program's own file, but a link
// or a wrapper script in front of it. `make` lays it out in a folder and gives the command line
// that runs `program`, the X program (found in the program folders) given its path.
struct PublishedForm {
  const char* label;
  const char* program;
  std::function<std::string(const fs::path& dir, const std::string& program)> make;
};

void PrintTo(const PublishedForm& form, std::ostream* os) { *os << form.label; }

void WriteScript(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

const PublishedForm kForms[] = {
    {"a chain of links", "xmessage",
     [](const fs::path& dir, const std::string& program) {
       fs::create_symlink(program, dir / "show-real");
       fs::create_symlink(dir / "show-real", dir / "show");
       return (dir / "show").string() + " -title Published hello";
     }},
    {"a script that stays as its program's parent", "xmessage",
     [](const fs::path& dir, const std::string& program) {
       WriteScript(dir / "show.sh", "#!/bin/sh\n" + program + " -title Published \"$@\"\n");
       return (dir / "show.sh").string() + " hello";
     }},
    {"a link to a wrapper of the program's name that becomes it", "xmessage",
     [](const fs::path& dir, const std::string& program) {
       WriteScript(dir / "wrap" / "xmessage",
                   "#!/bin/sh\nexec " + program + " -title Published \"$@\"\n");
       fs::create_symlink(dir / "wrap" / "xmessage", dir / "viewer");
       return (dir / "viewer").string() + " hello";
     }},
    // The machine's terminal: links to a script of another name that becomes xterm.
    {"a wrapper of another name that becomes its program", "xterm",
     [](const fs::path& dir, const std::string& program) {
       const fs::path terminal = platform::FindProgram("x-terminal-emulator");
       std::error_code ec;
       if (!terminal.empty() && fs::canonical(terminal, ec).filename() == "lxterm")
         return std::string("x-terminal-emulator -title Published");
       WriteScript(dir / "terminal", "#!/bin/sh\nexec " + program + " \"$@\"\n");
       return (dir / "terminal").string() + " -title Published";
     }},
};

class PublishedFormTest : public PublishedRoadTest,
                          public ::testing::WithParamInterface<PublishedForm> {};

TEST_P(PublishedFormTest, TheSessionIsLoggedOffWhenTheProgramEnds) {
  const fs::path program = platform::FindProgram(GetParam().program);
  if (program.empty()) GTEST_SKIP() << GetParam().program << " is not installed";
  SCOPED_TRACE(GetParam().label);
  const std::string running = platform::ProgramNameFromPath(program.string());
  const fs::path published = dir_.path() / "published";
  fs::create_directories(published);
  auto client = Connect(GetParam().make(published, program.string()), true);
  ASSERT_FALSE(HasFailure());

  // The program runs on the session's desktop, its window reported by Lurra.
  std::vector<Report> seen = ReadUntil(
      *client,
      [](const Report& r) {
        return r.kind == ReportKind::kSet && r.title.find("Published") != std::string::npos;
      },
      40s);
  ASSERT_FALSE(seen.empty()) << log_;
  std::vector<pid_t> shown;
  ASSERT_TRUE(WaitUntil([&] { return (shown = Running(running)).size() == 1; }, 10s));
  // Seen, not taken for gone: a few of Lurra's rounds leave the session as it is.
  EXPECT_FALSE(client->WaitForEnd(3s)) << "logged off while the program runs\n" << log_;
  ASSERT_TRUE(SessionExists(1));

  kill(shown[0], SIGTERM);
  ASSERT_TRUE(client->WaitForEnd(20s)) << "the session outlived its program\n" << log_;
  EXPECT_EQ(client->error_info(), static_cast<uint32_t>(ERRINFO_LOGOFF_BY_USER));
  EXPECT_TRUE(WaitUntil([&] { return !SessionExists(1); }, 10s));
}

INSTANTIATE_TEST_SUITE_P(LinksAndWrappers, PublishedFormTest, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<PublishedForm>& info) {
                           return std::to_string(info.index);
                         });

}  // namespace
}  // namespace kavu::session
