// Lurra as a program of a session of a real terminal server, its windows real X11 windows on
// the session's desktop, its channel read by the RDP test client.
#include <fcntl.h>
#include <freerdp/error.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "platform/desktop/x_connect.h"
#include "platform/perfdata/program_name.h"
#include "platform/registry/registry_sqlite.h"
#include "platform/sessions/session_processes.h"
#include "platform/sessions/session_table.h"
#include "session/handler_settings.h"
#include "session/tests/session_road.h"
#include "shared/credential_handoff.h"
#include "shared/seamless_protocol.h"

namespace kavu::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using seamless::CommandKind;
using seamless::Report;
using seamless::ReportKind;
using testing::ProgramPath;
using testing::WaitUntil;

// Changes a window of the session's desktop as its own program would.
class SessionX {
 public:
  SessionX(const std::string& display, const std::filesystem::path& authority) {
    std::string error;
    c_ = platform::ConnectDesktop(display, &error, authority);
  }
  ~SessionX() {
    if (c_ != nullptr) xcb_disconnect(c_);
  }
  bool ok() const { return c_ != nullptr; }

  void SetTitle(uint32_t window, const std::string& title) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, Atom("_NET_WM_NAME"),
                        Atom("UTF8_STRING"), 8, static_cast<uint32_t>(title.size()), title.data());
    xcb_flush(c_);
  }
  void Move(uint32_t window, int x, int y) {
    const uint32_t values[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
    xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    xcb_flush(c_);
  }

 private:
  xcb_atom_t Atom(const char* name) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t atom = r != nullptr ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return atom;
  }
  xcb_connection_t* c_ = nullptr;
};

class LurraRoadTest : public SessionRoadTest {
 protected:
  std::string AppLine(const std::string& title) const {
    return ProgramPath("lurra-test-app").string() + " " + title;
  }

  // Lurra in session 1, started and with the credentials handed over as the logon library does.
  std::unique_ptr<SessionChild> StartLurra(bool with_credentials) {
    std::vector<std::string> argv = {ProgramPath("lurra").string()};
    int fds[2] = {-1, -1};
    if (with_credentials) {
      SealedCredentials sealed = ScrambleCredentials(std::string(kUser) + "||" + kPassword);
      EXPECT_FALSE(sealed.argument.empty());
      EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
      EXPECT_EQ(write(fds[1], sealed.key.data(), sealed.key.size()), 32);
      close(fds[1]);
      argv.push_back(sealed.argument);
    }
    // The logon library starts it from the Winlogon host, on the Winlogon desktop: Lurra finds
    // the user's desktop on its own.
    std::vector<std::string> env = SessionEnvironment(1);
    const std::string winlogon = platform::SessionDesktopDisplay(*machine_, 1, "Winlogon");
    EXPECT_FALSE(winlogon.empty());
    for (std::string& entry : env) {
      if (entry.starts_with("DISPLAY=")) entry = "DISPLAY=" + winlogon;
    }
    env.push_back("KAVU_DEBUG=lurra");
    auto lurra = std::make_unique<SessionChild>(argv, env, fds[0], dir_.path() / "lurra.out");
    if (fds[0] >= 0) close(fds[0]);
    return lurra;
  }

  std::string LurraLog() const {
    std::ifstream in(dir_.path() / "lurra.out");
    return "lurra: " + std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The first SET of a main window titled `title`, checked with the ICO that follows it.
  std::optional<Report> NewMainWindow(ReportStream& stream, const std::string& title) {
    std::optional<Report> set = stream.WaitFor(
        [&](const Report& r) { return r.kind == ReportKind::kSet && r.title == "**" + title; });
    if (!set) return std::nullopt;
    std::optional<Report> ico = stream.Next();
    EXPECT_TRUE(ico && ico->kind == ReportKind::kIco && ico->window == set->window)
        << "no ICO right after the SET\n"
        << stream.log();
    // A 32 x 32 image of one picture: the .ico header and its directory entry.
    if (ico) {
      EXPECT_EQ(ico->icon_hex.substr(0, 16), "0000010001002020") << ico->icon_hex.substr(0, 40);
      EXPECT_LE(ico->icon_hex.size(), 2 * seamless::kMaxIconBytes);
    }
    return set;
  }
};

TEST_F(LurraRoadTest, ReportsTheWindowsOfItsDesktopAndCarriesOutTheClientsCommands) {
  auto client = Connect(AppLine("Main"), true);
  ASSERT_FALSE(HasFailure());
  ReportStream stream(*client);
  auto lurra = StartLurra(false);
  std::optional<Report> init = stream.Next(15s);
  ASSERT_TRUE(init) << "no INIT";
  EXPECT_EQ(init->kind, ReportKind::kInit);

  // A new window: SET with "**", its ICO, then one UPD with the bare title.
  std::optional<Report> set = NewMainWindow(stream, "Main");
  ASSERT_TRUE(set) << stream.log();
  const std::string id = set->window;
  const uint32_t window = static_cast<uint32_t>(std::stoul(id));
  std::optional<Report> upd = stream.WaitFor(Kind(ReportKind::kUpd, id));
  ASSERT_TRUE(upd) << stream.log();
  EXPECT_EQ(upd->title, "Main");
  const seamless::Rect at = upd->rect;
  EXPECT_GT(at.right - at.left, 240) << "the frame's rectangle, decorations included";

  SessionX x(SessionDisplay(1), SessionAuthority(1));
  ASSERT_TRUE(x.ok());
  // A title change: one UPD with the new bare text at the same place.
  x.SetTitle(window, "Renamed");
  upd = stream.WaitFor(Kind(ReportKind::kUpd, id));
  ASSERT_TRUE(upd) << stream.log();
  EXPECT_EQ(upd->title, "Renamed");
  EXPECT_EQ(upd->rect, at);
  // A move: the rectangle follows with its size.
  x.Move(window, 300, 220);
  upd = stream.WaitFor([&](const Report& r) {
    return r.kind == ReportKind::kUpd && r.window == id && r.rect.left != at.left;
  });
  ASSERT_TRUE(upd) << stream.log();
  const seamless::Rect moved = upd->rect;
  EXPECT_EQ(moved.right - moved.left, at.right - at.left);
  EXPECT_EQ(moved.bottom - moved.top, at.bottom - at.top);

  // MIN minimises: the client hears "-1,-1,-1,-1".
  stream.Command(seamless::WindowCommandText(CommandKind::kMinimise, window));
  upd = stream.WaitFor(Kind(ReportKind::kUpd, id));
  ASSERT_TRUE(upd) << stream.log();
  EXPECT_EQ(upd->rect, seamless::kMinimisedRect);

  // Ids that are not plain 32-bit decimals, and a window that does not exist, change nothing.
  for (const std::string& bad :
       {std::string("RES4294967296\x1B"), std::string("RES-") + id + "\x1B", "RES" + id + "x\x1B",
        std::string("RES 12\x1B"), std::string("RES1\x1B"), std::string("RES99999\x1B")}) {
    stream.Command(bad);
  }
  EXPECT_FALSE(stream.WaitFor(Kind(ReportKind::kUpd, id), 2s)) << stream.log();
  // RES restores it at its place (the window manager may show steps of its way back first).
  auto back_at = [&](const Report& r) {
    return r.kind == ReportKind::kUpd && r.window == id && r.rect == moved;
  };
  stream.Command(seamless::WindowCommandText(CommandKind::kRestore, window));
  ASSERT_TRUE(stream.WaitFor(back_at)) << stream.log();

  // FOC of a minimised window restores it, and no FOC of it is echoed back.
  stream.Command(seamless::WindowCommandText(CommandKind::kMinimise, window));
  ASSERT_TRUE(stream.WaitFor([&](const Report& r) {
    return r.kind == ReportKind::kUpd && r.window == id && r.rect == seamless::kMinimisedRect;
  })) << stream.log();
  stream.WaitFor(Kind(ReportKind::kUpdateEnd), 2s);
  stream.Command(seamless::WindowCommandText(CommandKind::kFocus, window));
  bool echoed = false;
  ASSERT_TRUE(stream.WaitFor([&](const Report& r) {
    echoed = echoed || (r.kind == ReportKind::kFoc && r.window == id);
    return back_at(r);
  })) << stream.log();
  EXPECT_FALSE(stream.WaitFor(Kind(ReportKind::kFoc, id), 1500ms)) << stream.log();
  EXPECT_FALSE(echoed) << stream.log();
  EXPECT_TRUE(lurra->running());
}

TEST_F(LurraRoadTest, StartsProgramsAsTheUserReportsThemAfterAReconnectionAndLogsOffAtTheEnd) {
  // What the session's first program becomes once its window closes keeps the terminal server's
  // session but is not the user's: the handler is told to ignore it.
  {
    platform::SqliteRegistry registry(*machine_);
    ASSERT_EQ(platform::WriteRegString(registry, platform::Hive::kLocalMachine, kIgnoreAppsKey,
                                       "SLEEP.EXE", "1"),
              platform::kErrorSuccess);
  }
  // A second program under a name of its own.
  const fs::path second = dir_.path() / "second-app";
  fs::copy_file(ProgramPath("lurra-test-app"), second);
  auto client = Connect(AppLine("Main"), true);
  ASSERT_FALSE(HasFailure());
  ReportStream stream(*client);
  auto lurra = StartLurra(true);
  ASSERT_TRUE(NewMainWindow(stream, "Main")) << stream.log();

  // A message past 64 KiB is refused whole: cut, it would still start the program.
  stream.Command(seamless::StartCommandText(second.string() + " Huge", std::string(33000, 'w')));
  EXPECT_FALSE(stream.WaitFor([](const Report& r) { return r.title == "**Huge"; }, 3s))
      << LurraLog();

  // "STA", the command, "|", a folder whose long name makes it 300 characters, ESC.
  const std::string line = second.string() + " Started 320 40 started.env";
  const size_t fill = 300 - 3 - line.size() - 1 - dir_.path().string().size() - 1 - 1;
  const fs::path folder = dir_.path() / std::string(fill, 'w');
  fs::create_directories(folder);
  // The program runs as alice and leaves its environment there.
  fs::permissions(folder, fs::perms::all);
  const std::string text = seamless::StartCommandText(line, folder.string());
  ASSERT_EQ(text.size(), 300u);
  stream.Command(text);
  std::optional<Report> started = NewMainWindow(stream, "Started");
  ASSERT_TRUE(started) << stream.log();

  // Started in the folder after the "|", as alice, with her identity once each.
  std::ifstream env_file(folder / "started.env");
  std::map<std::string, std::string> env;
  std::set<std::string> duplicates;
  for (std::string entry; std::getline(env_file, entry);) {
    std::string name = entry.substr(0, entry.find('='));
    if (env.count(name)) duplicates.insert(name);
    env[name] = entry.substr(name.size() + 1);
  }
  EXPECT_EQ(env["USER"], "alice");
  EXPECT_EQ(env["LOGNAME"], "alice");
  EXPECT_EQ(env["USERNAME"], "alice");
  EXPECT_EQ(env["HOME"], (machine_->ProfilesDirectory() / "alice").string());
  EXPECT_EQ(env["KAVU_SESSION"], "1");
  EXPECT_TRUE(duplicates.empty()) << *duplicates.begin();

  // A reconnection: INIT, then SET and ICO for every visible window. The client goes while the
  // handler is quiet: a channel open in flight as the client goes is not answered by the
  // terminal server for a minute.
  while (stream.Next(1s)) {
  }
  client->Disconnect();
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::optional<platform::SessionInfo> s = platform::SessionTable(*machine_).Find(1);
        return s && s->state == platform::ConnectState::kDisconnected;
      },
      20s));
  client = Connect(AppLine("Main"), true);
  ASSERT_FALSE(HasFailure());
  ReportStream again(*client);
  ASSERT_TRUE(again.WaitFor(Kind(ReportKind::kInit))) << again.log() << LurraLog();
  std::set<std::string> titles;
  for (int i = 0; i < 2; ++i) {
    std::optional<Report> r = again.WaitFor(Kind(ReportKind::kSet));
    ASSERT_TRUE(r) << again.log();
    titles.insert(r->title);
    std::optional<Report> ico = again.Next();
    EXPECT_TRUE(ico && ico->kind == ReportKind::kIco && ico->window == r->window) << again.log();
  }
  EXPECT_EQ(titles, (std::set<std::string>{"**Main", "**Started"}));

  // The published program ends; the one the client started keeps the session.
  std::vector<pid_t> first = Running("LURRA-TEST-APP.EXE");
  ASSERT_EQ(first.size(), 1u);
  kill(first[0], SIGUSR1);
  ASSERT_TRUE(again.WaitFor(Kind(ReportKind::kRem))) << again.log();
  EXPECT_FALSE(client->WaitForEnd(2s)) << "logged off while a started program runs";
  EXPECT_TRUE(SessionExists(1));
  // It ends too: one log-off, through the terminal server, which tells the client.
  std::vector<pid_t> other = Running("SECOND-APP.EXE");
  ASSERT_EQ(other.size(), 1u);
  kill(other[0], SIGUSR1);
  ASSERT_TRUE(client->WaitForEnd(15s)) << again.log();
  EXPECT_EQ(client->error_info(), static_cast<uint32_t>(ERRINFO_LOGOFF_BY_USER));
  EXPECT_TRUE(WaitUntil([&] { return !SessionExists(1); }, 10s));
}

}  // namespace
}  // namespace kavu::session
