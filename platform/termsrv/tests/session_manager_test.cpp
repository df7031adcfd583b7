#include "platform/termsrv/session_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "platform/accounts/account_store.h"
#include "platform/perfdata/proc_processes.h"
#include "platform/sessions/session_processes.h"
#include "platform/termsrv/control_server.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_reaper.h"
#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

using namespace std::chrono_literals;

// Desktops without an X server: a name and a count of the live ones.
struct FakeDesktops {
  int live = 0;
  int started = 0;
  bool fail = false;
  DesktopStarter Starter() {
    return [this](DesktopSize size, std::string* error) -> std::unique_ptr<SessionDesktop> {
      if (fail) {
        *error = "no display";
        return nullptr;
      }
      last_size = size;
      return std::make_unique<Desktop>(this, ":fake" + std::to_string(++started));
    };
  }
  DesktopSize last_size;

  struct Desktop final : SessionDesktop {
    Desktop(FakeDesktops* owner, std::string name) : owner(owner), display(std::move(name)) {
      ++owner->live;
    }
    ~Desktop() override { --owner->live; }
    std::string name() const override { return display; }
    FakeDesktops* owner;
    std::string display;
  };
};

struct FakeConnection final : SessionConnection {
  void RequestClose(bool logged_off) override {
    closes++;
    this->logged_off = logged_off;
  }
  int closes = 0;
  bool logged_off = false;
};

class SessionManagerTest : public ::testing::Test {
 protected:
  SessionManagerTest() : logon_(tm_.machine()), reaper_(tm_.machine()) {
    AccountStore accounts(tm_.machine(), 1000);
    accounts.AddUser("alice", "right");
    accounts.AddUser("bob", "bobs");
    config_.default_shell = "/bin/sleep 30";
    manager_ =
        std::make_unique<SessionManager>(tm_.machine(), logon_, desktops_.Starter(), config_,
                                         [this](const std::string& line) { log_ += line + "\n"; });
  }

  // A client as Client Info brings it.
  static void Fill(ClientInfo* c, const std::string& user, const std::string& password,
                   const std::string& program = "") {
    c->user = user;
    c->password = password;
    c->initial_program = program;
    c->client_name = "WS-" + user;
    c->client_address = "127.0.0.9";
    c->desktop_width = 1030;
    c->desktop_height = 700;
  }

  // Opens and logs on; the session the connection goes on with.
  std::optional<uint32_t> Connect(const std::string& user, const std::string& password,
                                  LogonFailure* failure, const std::string& program = "") {
    ClientInfo c;
    Fill(&c, user, password, program);
    uint32_t id = manager_->Open(c);
    return manager_->LogOn(id, c, failure);
  }

  std::optional<SessionInfo> Recorded(uint32_t id) { return SessionTable(tm_.machine()).Find(id); }

  testing::TempMachine tm_;
  DirectLogon logon_;
  testing::MachineReaper reaper_;
  FakeDesktops desktops_;
  TermsrvConfig config_;
  std::string log_;
  std::unique_ptr<SessionManager> manager_;
};

TEST_F(SessionManagerTest, RunsASessionThroughConnectDisconnectReattachAndLogOff) {
  ClientInfo client;
  Fill(&client, "Alice", "right");
  uint32_t id = manager_->Open(client);
  EXPECT_EQ(id, 1u);
  ASSERT_TRUE(Recorded(1));
  EXPECT_EQ(Recorded(1)->state, ConnectState::kConnected);

  LogonFailure failure;
  std::optional<uint32_t> logged = manager_->LogOn(id, client, &failure);
  ASSERT_EQ(logged, std::optional<uint32_t>(1));
  EXPECT_TRUE(client.password.empty());
  FakeConnection first;
  std::string error;
  std::optional<AttachedSession> attached = manager_->Attach(1, &first, nullptr, &error);
  ASSERT_TRUE(attached) << error;
  EXPECT_EQ(attached->display, ":fake1");
  ASSERT_NE(attached->channels, nullptr);
  EXPECT_TRUE(std::filesystem::exists(ChannelSocketPath(tm_.machine(), 1)));
  EXPECT_EQ(desktops_.last_size, (DesktopSize{1028, 700}));

  std::optional<SessionInfo> rec = Recorded(1);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->state, ConnectState::kActive);
  EXPECT_EQ(rec->user, "Alice");
  EXPECT_EQ(rec->client_name, "WS-Alice");
  EXPECT_EQ(rec->client_address, "127.0.0.9");
  EXPECT_EQ(rec->desktop_width, 1028u);
  EXPECT_EQ(rec->desktop_height, 700u);

  // The program runs in the session, on its desktop, in the user's profile folder.
  pid_t program = manager_->ProgramOf(1);
  ASSERT_GT(program, 0);
  std::string value;
  ASSERT_TRUE(testing::WaitUntil([&] {
    return perf::ProcessEnvironmentValue(program, "DISPLAY", &value) && value == ":fake1";
  }));
  EXPECT_TRUE(perf::ProcessEnvironmentHas(program, "KAVU_SESSION=1"));
  EXPECT_EQ(ProcessIdToSessionId(program), std::optional<uint32_t>(1));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(program) + "/cwd"),
            tm_.machine().ProfilesDirectory() / "Alice");

  // The client goes: the session stays, disconnected, with its program.
  manager_->Detach(1, &first);
  EXPECT_EQ(Recorded(1)->state, ConnectState::kDisconnected);
  EXPECT_EQ(kill(program, 0), 0);

  // Another user gets a session of their own; the same user comes back to theirs.
  std::optional<uint32_t> bob = Connect("bob", "bobs", &failure);
  EXPECT_EQ(bob, std::optional<uint32_t>(2));
  ClientInfo again;
  Fill(&again, "alice", "right");
  again.client_name = "WS-OTHER";
  uint32_t fresh = manager_->Open(again);
  EXPECT_EQ(fresh, 3u);
  EXPECT_EQ(manager_->LogOn(fresh, again, &failure), std::optional<uint32_t>(1));
  EXPECT_FALSE(Recorded(3)) << "the logon's own session is gone";
  FakeConnection second;
  attached = manager_->Attach(1, &second, nullptr, &error);
  ASSERT_TRUE(attached) << error;
  EXPECT_EQ(attached->display, ":fake1");
  EXPECT_EQ(manager_->ProgramOf(1), program);
  EXPECT_EQ(Recorded(1)->state, ConnectState::kActive);
  EXPECT_EQ(Recorded(1)->client_name, "WS-OTHER");
  EXPECT_EQ(desktops_.started, 1);

  // Log-off ends the program, the desktop and the record, and tells the connection.
  ASSERT_TRUE(manager_->LogOff(1));
  EXPECT_EQ(second.closes, 1);
  EXPECT_TRUE(second.logged_off);
  EXPECT_TRUE(SessionProcesses(tm_.machine(), 1).empty());
  EXPECT_FALSE(Recorded(1));
  EXPECT_EQ(desktops_.live, 0);
  attached.reset();
  EXPECT_FALSE(std::filesystem::exists(ChannelSocketPath(tm_.machine(), 1)));
  EXPECT_NE(log_.find("session 1 of Alice logged off"), std::string::npos) << log_;
  manager_->Detach(1, &second);  // the connection's own end finds nothing left
  EXPECT_FALSE(manager_->LogOff(1));
}

TEST_F(SessionManagerTest, FailedLogonsEndTheirSessionAndFreeTheId) {
  struct Case {
    const char* label;
    std::string user, password, program;
    LogonFailure want;
  };
  const Case cases[] = {
      {"bad password", "alice", "wrong", "", LogonFailure::kCredentials},
      {"unknown user", "mallory", "right", "", LogonFailure::kCredentials},
      {"missing program", "alice", "right", "/no/such/program", LogonFailure::kNoProgram},
      {"relative path", "alice", "right", "bin/sleep 1", LogonFailure::kNoProgram},
  };
  for (const Case& c : cases) {
    LogonFailure failure = LogonFailure::kNone;
    EXPECT_FALSE(Connect(c.user, c.password, &failure, c.program)) << c.label;
    EXPECT_EQ(failure, c.want) << c.label;
    EXPECT_TRUE(manager_->List().empty()) << c.label;
    EXPECT_TRUE(SessionTable(tm_.machine()).List().empty()) << c.label;
  }
  LogonFailure failure;
  EXPECT_EQ(Connect("alice", "right", &failure), std::optional<uint32_t>(1));
}

TEST_F(SessionManagerTest, EndsSessionsWhoseConnectionOrProgramOrDesktopIsGone) {
  // A connection that goes before its logon ends its session.
  ClientInfo c;
  Fill(&c, "alice", "right");
  FakeConnection conn;
  uint32_t id = manager_->Open(c);
  manager_->Detach(id, &conn);
  EXPECT_TRUE(manager_->List().empty());

  // A first program that ends logs its session off.
  LogonFailure failure;
  std::optional<uint32_t> s = Connect("alice", "right", &failure, "/bin/true");
  ASSERT_TRUE(s);
  std::string error;
  ASSERT_TRUE(manager_->Attach(*s, &conn, nullptr, &error)) << error;
  ASSERT_TRUE(testing::WaitUntil([&] {
    manager_->LogOffEndedSessions();
    return manager_->List().empty();
  }));
  EXPECT_TRUE(conn.logged_off);
  EXPECT_EQ(desktops_.live, 0);

  // No desktop: no session.
  desktops_.fail = true;
  s = Connect("alice", "right", &failure);
  ASSERT_TRUE(s);
  EXPECT_FALSE(manager_->Attach(*s, &conn, nullptr, &error));
  EXPECT_EQ(error, "no display");
  EXPECT_TRUE(manager_->List().empty());
}

TEST_F(SessionManagerTest, DisconnectKeepsTheSessionAndClosesItsConnection) {
  LogonFailure failure;
  std::optional<uint32_t> s = Connect("alice", "right", &failure);
  ASSERT_TRUE(s);
  FakeConnection conn;
  std::string error;
  ASSERT_TRUE(manager_->Attach(*s, &conn, nullptr, &error)) << error;
  ASSERT_TRUE(manager_->Disconnect(*s));
  EXPECT_EQ(conn.closes, 1);
  EXPECT_FALSE(conn.logged_off);
  EXPECT_EQ(Recorded(*s)->state, ConnectState::kDisconnected);
  manager_->Detach(*s, &conn);
  EXPECT_EQ(Recorded(*s)->state, ConnectState::kDisconnected);
  EXPECT_GT(manager_->ProgramOf(*s), 0);
  EXPECT_FALSE(manager_->Disconnect(99));
}

TEST_F(SessionManagerTest, OnlyASessionsOwnProgramsOrTheAdministratorEndIt) {
  LogonFailure failure;
  FakeConnection connections[2];
  for (int i = 0; i < 2; ++i) {
    std::optional<uint32_t> s =
        i == 0 ? Connect("alice", "right", &failure) : Connect("bob", "bobs", &failure);
    ASSERT_TRUE(s);
    std::string error;
    ASSERT_TRUE(manager_->Attach(*s, &connections[i], nullptr, &error)) << error;
  }
  std::string error;
  std::unique_ptr<ControlServer> control = ControlServer::Start(tm_.machine(), *manager_, &error);
  ASSERT_NE(control, nullptr) << error;
  const uid_t other = geteuid() + 1;
  auto status = [](const std::string& reply) { return static_cast<ControlStatus>(reply[0]); };
  struct Case {
    const char* label;
    ControlRequest request;
    uid_t uid;
    uint32_t peer_session;
    ControlStatus want;
  };
  const Case cases[] = {
      {"another user's session",
       {ControlRequestType::kLogoff, 2, 0},
       other,
       1,
       ControlStatus::kAccessDenied},
      {"another user disconnects",
       {ControlRequestType::kDisconnect, 2, 0},
       other,
       1,
       ControlStatus::kAccessDenied},
      {"the console",
       {ControlRequestType::kLogoff, 0, 0},
       geteuid(),
       0,
       ControlStatus::kNotSupported},
      {"no such session",
       {ControlRequestType::kLogoff, 7, 0},
       geteuid(),
       0,
       ControlStatus::kNoSession},
      {"an unknown class",
       {ControlRequestType::kQuery, 1, 99},
       other,
       2,
       ControlStatus::kNotSupported},
      {"its own", {ControlRequestType::kLogoff, 2, 0}, other, 2, ControlStatus::kOk},
      {"the administrator",
       {ControlRequestType::kDisconnect, 1, 0},
       geteuid(),
       0,
       ControlStatus::kOk},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status(control->Answer(c.request, c.uid, c.peer_session)), c.want) << c.label;
  }
  ASSERT_EQ(manager_->List().size(), 1u);
  EXPECT_EQ(manager_->List()[0].state, ConnectState::kDisconnected);
  EXPECT_FALSE(connections[0].logged_off);
  EXPECT_TRUE(connections[1].logged_off);
}

TEST(ControlProtocolTest, RequestsRoundTripAndMalformedOnesAreRefused) {
  for (const ControlRequest& r : {ControlRequest{ControlRequestType::kEnumerate, 0, 0},
                                  ControlRequest{ControlRequestType::kQuery, 0xFFFFFFFF, 16},
                                  ControlRequest{ControlRequestType::kLogoff, 3, 0}}) {
    std::optional<ControlRequest> back = DecodeControlRequest(EncodeControlRequest(r));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type, r.type);
    EXPECT_EQ(back->session, r.session);
    EXPECT_EQ(back->info_class, r.info_class);
  }
  std::string query = EncodeControlRequest({ControlRequestType::kQuery, 1, 5});
  for (const std::string& bad :
       {std::string(), query.substr(0, 8), query + "x", std::string("\x09\0\0\0\0", 5)}) {
    EXPECT_FALSE(DecodeControlRequest(bad)) << bad.size();
  }
}

}  // namespace
}  // namespace kavu::platform
