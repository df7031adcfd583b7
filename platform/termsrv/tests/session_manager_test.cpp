#include "platform/termsrv/session_manager.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/accounts/account_store.h"
#include "platform/sessions/session_processes.h"
#include "platform/sessions/wts_api.h"
#include "platform/termsrv/control_server.h"
#include "tests/support/as_other_user.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

using namespace std::chrono_literals;

// Desktops without an X server: a name by role and start, the live ones and the cookies given.
// The two desktops of a session start on two threads.
struct FakeDesktops {
  std::atomic<int> live = 0;
  std::atomic<int> started = 0;
  std::atomic<bool> fail = false;
  std::atomic<bool> fail_default = false;     // only the Default desktops do not start
  std::function<void(DesktopRole)> on_start;  // runs as a desktop starts, before it is there
  DesktopStarter Starter() {
    return [this](DesktopSize size, DesktopRole role,
                  std::string* error) -> std::unique_ptr<SessionDesktop> {
      if (on_start) on_start(role);
      ++started;
      if (fail || (fail_default && role == DesktopRole::kDefault)) {
        *error = "no display";
        return nullptr;
      }
      std::lock_guard<std::mutex> lock(mutex);
      sizes[role] = size;
      const bool winlogon = role == DesktopRole::kWinlogon;
      const int n = winlogon ? ++winlogons : ++defaults;
      return std::make_unique<Desktop>(
          this, std::string(winlogon ? ":winlogon" : ":default") + std::to_string(n));
    };
  }
  // The users given the cookie of display `name`, so far.
  int Grants(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    return grants[name];
  }
  std::mutex mutex;
  std::map<DesktopRole, DesktopSize> sizes;  // of the last start of each role
  int winlogons = 0;
  int defaults = 0;
  std::map<std::string, int> grants;

  struct Desktop final : SessionDesktop {
    Desktop(FakeDesktops* owner, std::string name) : owner(owner), display(std::move(name)) {
      ++owner->live;
    }
    ~Desktop() override { --owner->live; }
    std::string name() const override { return display; }
    bool GrantUser(const std::filesystem::path&, uid_t, gid_t, std::string*) override {
      std::lock_guard<std::mutex> lock(owner->mutex);
      ++owner->grants[display];
      return true;
    }
    FakeDesktops* owner;
    std::string display;
  };
};

struct FakeConnection final : SessionConnection {
  void RequestClose(CloseReason why) override {
    closes++;
    reason = why;
    logged_off = why == CloseReason::kLoggedOff;
  }
  void Show(uint32_t id, const AttachedSession& session, bool logged_on) override {
    shown_id = id;
    display = session.display;
    this->logged_on = logged_on;
  }
  int closes = 0;
  std::optional<CloseReason> reason;
  bool logged_off = false;
  uint32_t shown_id = 0;
  std::string display;
  bool logged_on = false;
};

// Logon hosts that are no processes: what they were started with, and their reports made by
// the test.
struct FakeLogon final : SessionLogon {
  struct Host final : LogonHost {
    explicit Host(FakeLogon* owner) : owner(owner) { ++owner->live; }
    ~Host() override { --owner->live; }
    pid_t pid() const override { return 4242; }
    FakeLogon* owner;
  };
  std::unique_ptr<LogonHost> Start(const LogonHostLaunch& launch, ClientInfo& client,
                                   LogonHostEvents* e, std::string*) override {
    events = e;
    last = launch;
    passwords.push_back(client.password);
    client.WipePassword();
    return std::make_unique<Host>(this);
  }
  uid_t UserUid(const Machine&, const std::string& user, const std::string&) const override {
    auto it = uids.find(user);
    return it == uids.end() ? geteuid() : it->second;
  }
  // A client's credentials check when its password is "pw-" and its user name.
  bool ChecksClient(const Machine&, const ClientInfo& client) const override {
    return client.password == "pw-" + client.user;
  }
  std::map<std::string, uid_t> uids;  // the uids of the users' sessions; else the server's
  LogonHostEvents* events = nullptr;
  LogonHostLaunch last;
  std::vector<std::string> passwords;
  int live = 0;
};

class SessionManagerTest : public ::testing::Test {
 protected:
  SessionManagerTest() {
    manager_ =
        std::make_unique<SessionManager>(tm_.machine(), logon_, desktops_.Starter(), config_,
                                         [this](const std::string& line) { log_ += line + "\n"; });
  }

  // A client as Client Info brings it.
  static void Fill(ClientInfo* c, const std::string& user, const std::string& password,
                   const std::string& client_name) {
    c->user = user;
    c->password = password;
    c->client_name = client_name;
    c->client_address = "127.0.0.9";
    c->desktop_width = 1030;
    c->desktop_height = 700;
  }

  // Opens a session for a connection and starts it; its id.
  uint32_t Start(FakeConnection* connection, const std::string& user,
                 const std::string& client_name = "WS") {
    ClientInfo c;
    Fill(&c, user, "pw-" + user, client_name);
    uint32_t id = manager_->Open(c);
    std::string error;
    EXPECT_TRUE(manager_->Attach(id, connection, nullptr, c, &error)) << error;
    EXPECT_TRUE(c.password.empty());
    return id;
  }

  std::optional<SessionInfo> Recorded(uint32_t id) { return SessionTable(tm_.machine()).Find(id); }

  // The host's report of a logon, as the reply to it goes back.
  LogonOutcome::Kind LogOn(uint32_t id, const std::string& user) {
    return logon_.events->OnLoggedOn(id, user, "").kind;
  }
  static constexpr LogonOutcome::Kind kStay = LogonOutcome::Kind::kStay;
  static constexpr LogonOutcome::Kind kMoved = LogonOutcome::Kind::kMoved;
  static constexpr LogonOutcome::Kind kEnded = LogonOutcome::Kind::kEnded;
  // A connection that outlives the manager, as the server's connections outlive their sessions'
  // last reference to them.
  FakeConnection& NewConnection() { return connections_.emplace_back(); }

  testing::TempMachine tm_;
  FakeLogon logon_;
  FakeDesktops desktops_;
  TermsrvConfig config_;
  std::string log_;
  std::deque<FakeConnection> connections_;
  std::unique_ptr<SessionManager> manager_;
};

TEST_F(SessionManagerTest, RunsASessionFromItsLogonThroughDisconnectReconnectAndLogOff) {
  FakeConnection& first = NewConnection();
  uint32_t id = Start(&first, "Alice", "WS-A");
  EXPECT_EQ(id, 1u);
  // The client's credentials check: both desktops started, the Winlogon one no larger than the
  // logon desktop, the Default one of the client's size kept unpublished and its cookie the
  // server's; a host that got the client's password; still only connected, and shown the
  // Winlogon desktop.
  EXPECT_EQ(desktops_.live, 2);
  EXPECT_EQ(desktops_.sizes[DesktopRole::kWinlogon], (DesktopSize{1024, 700}));
  EXPECT_EQ(desktops_.sizes[DesktopRole::kDefault], (DesktopSize{1028, 700}));
  EXPECT_EQ(logon_.last.session_id, 1u);
  EXPECT_EQ(logon_.last.winlogon_display, ":winlogon1");
  EXPECT_EQ(logon_.passwords.back(), "pw-Alice");
  EXPECT_EQ(Recorded(1)->state, ConnectState::kConnected);
  EXPECT_EQ(Recorded(1)->winlogon_display, ":winlogon1");
  EXPECT_EQ(Recorded(1)->default_display, "");
  EXPECT_EQ(desktops_.Grants(":default1"), 0) << "no one has the waiting desktop's cookie";
  EXPECT_TRUE(std::filesystem::exists(ChannelSocketPath(tm_.machine(), 1)));
  EXPECT_EQ(manager_->HostOf(1), 4242);
  EXPECT_EQ(first.shown_id, 1u);
  EXPECT_EQ(first.display, ":winlogon1");
  EXPECT_FALSE(first.logged_on);

  // The host reports the logon (as the user the dialog took, which may differ from the
  // client's): the waiting Default desktop becomes the user's, is published, and its display
  // goes back to the host.
  LogonOutcome outcome = logon_.events->OnLoggedOn(1, "alice", "");
  EXPECT_EQ(outcome.kind, kStay);
  EXPECT_EQ(outcome.default_display, ":default1");
  EXPECT_EQ(desktops_.live, 2);
  EXPECT_GE(desktops_.Grants(":default1"), 1);
  EXPECT_EQ(desktops_.Grants(":winlogon1"), 0);
  EXPECT_EQ(SessionDesktopDisplay(tm_.machine(), 1, "Default"), ":default1");
  EXPECT_EQ(logon_.events->OnLoggedOn(1, "alice", "").default_display, ":default1");
  EXPECT_EQ(desktops_.started, 2) << "a repeated report starts nothing";
  EXPECT_TRUE(first.logged_on);
  std::optional<SessionInfo> rec = Recorded(1);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->state, ConnectState::kActive);
  EXPECT_EQ(rec->user, "alice");
  EXPECT_EQ(rec->client_name, "WS-A");
  // Its library then switches to that desktop.
  logon_.events->OnDesktop(1, true);
  EXPECT_EQ(first.display, ":default1");

  // The client goes: the session stays, disconnected.
  manager_->Detach(1, &first);
  EXPECT_EQ(Recorded(1)->state, ConnectState::kDisconnected);

  // Another user's logon gets a session of its own; the same user's moves to theirs.
  FakeConnection& bob_connection = NewConnection();
  FakeConnection& second = NewConnection();
  EXPECT_EQ(Start(&bob_connection, "bob"), 2u);
  EXPECT_EQ(LogOn(2, "bob"), kStay);
  const int live = desktops_.live;
  EXPECT_EQ(Start(&second, "ALICE", "WS-OTHER"), 3u);
  const int started = desktops_.started;
  EXPECT_EQ(desktops_.live, live + 1) << "the client of a user with a session starts only "
                                         "its Winlogon desktop";
  EXPECT_EQ(LogOn(3, "ALICE"), kMoved) << "the logon moves to session 1";
  EXPECT_EQ(Recorded(1)->connection, 2u) << "a reconnection is a new client";
  EXPECT_EQ(desktops_.started, started) << "a logon that moves starts no desktop";
  EXPECT_EQ(desktops_.live, live + 1);
  EXPECT_EQ(desktops_.Grants(":default3"), 0);
  EXPECT_EQ(Recorded(3)->default_display, "");
  // Its library's switch to the user's desktop starts none for a session that only waits for
  // its end.
  logon_.events->OnDesktop(3, true);
  EXPECT_EQ(desktops_.started, started);
  EXPECT_EQ(Recorded(3)->default_display, "");
  EXPECT_EQ(second.shown_id, 1u);
  EXPECT_EQ(second.display, ":default1");
  EXPECT_TRUE(second.logged_on);
  EXPECT_EQ(Recorded(1)->state, ConnectState::kActive);
  EXPECT_EQ(Recorded(1)->client_name, "WS-OTHER");
  EXPECT_NE(log_.find("ALICE from 127.0.0.9 reconnects to session 1"), std::string::npos) << log_;
  // Session 3's host logs off; the session goes, and the connection is not told.
  logon_.events->OnHostEnded(3);
  manager_->LogOffEndedSessions();
  EXPECT_FALSE(Recorded(3));
  EXPECT_EQ(second.closes, 0);

  // Log-off ends the host, the desktops and the record, and tells the connection.
  ASSERT_TRUE(manager_->LogOff(1));
  EXPECT_EQ(second.closes, 1);
  EXPECT_TRUE(second.logged_off);
  EXPECT_FALSE(Recorded(1));
  EXPECT_EQ(desktops_.live, 2) << "bob's two stay";
  EXPECT_EQ(logon_.live, 1);
  EXPECT_FALSE(std::filesystem::exists(ChannelSocketPath(tm_.machine(), 1)));
  EXPECT_NE(log_.find("session 1 of alice logged off"), std::string::npos) << log_;
  EXPECT_FALSE(manager_->LogOff(1));
}

TEST_F(SessionManagerTest, BeforeItsUserIsCheckedASessionGetsOneSmallDesktopWithinTheBudget) {
  // Room for one logon desktop of the clients' size.
  TermsrvConfig config;
  config.logon_memory_budget = LogonDesktopCost(LogonDesktopSize({1028, 700}));
  config.logon_memory_wait = 2s;
  manager_ =
      std::make_unique<SessionManager>(tm_.machine(), logon_, desktops_.Starter(), config,
                                       [this](const std::string& line) { log_ += line + "\n"; });
  auto attach = [&](FakeConnection* connection, const std::string& user, std::string* error) {
    ClientInfo c;
    Fill(&c, user, "a guess", "WS");
    const uint32_t id = manager_->Open(c);
    return manager_->Attach(id, connection, nullptr, c, error).has_value() ? id : 0u;
  };
  std::string error;

  // A client whose credentials do not check gets its Winlogon desktop alone, within the logon
  // desktop's size.
  FakeConnection& first = NewConnection();
  const uint32_t id = attach(&first, "mallory", &error);
  ASSERT_NE(id, 0u) << error;
  EXPECT_EQ(desktops_.started, 1);
  EXPECT_EQ(desktops_.live, 1);
  EXPECT_EQ(desktops_.sizes[DesktopRole::kWinlogon], (DesktopSize{1024, 700}));

  // The next one finds no room: it waits, then it is refused, its client told why.
  FakeConnection& refused = NewConnection();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(attach(&refused, "eve", &error), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(refused.reason, CloseReason::kNoMemory);
  EXPECT_NE(log_.find("connection from 127.0.0.9 refused: the desktops of the connections not "
                      "logged on use their memory budget"),
            std::string::npos)
      << log_;
  EXPECT_EQ(manager_->List().size(), 1u) << "the refused session is gone";
  EXPECT_EQ(desktops_.started, 1);

  // One that waits gets its room as the first logs on, whose Default desktop then starts at
  // the client's size.
  FakeConnection& waiting = NewConnection();
  uint32_t waited = 0;
  std::thread later([&] {
    std::string e;
    waited = attach(&waiting, "bob", &e);
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(desktops_.started, 1) << "the waiting one has no desktop yet";
  EXPECT_EQ(logon_.events->OnLoggedOn(id, "mallory", "").kind, kStay);
  later.join();
  EXPECT_NE(waited, 0u);
  EXPECT_EQ(desktops_.sizes[DesktopRole::kDefault], (DesktopSize{1028, 700}));
  EXPECT_EQ(desktops_.live, 3);
  manager_->LogOffAll();
  EXPECT_EQ(desktops_.live, 0);
}

TEST_F(SessionManagerTest, ALogonToAnActiveSessionTakesItOver) {
  FakeConnection& old_connection = NewConnection();
  FakeConnection& new_connection = NewConnection();
  ASSERT_EQ(Start(&old_connection, "alice", "WS-OLD"), 1u);
  ASSERT_EQ(LogOn(1, "alice"), kStay);
  EXPECT_EQ(Recorded(1)->connection, 1u);
  ASSERT_EQ(Start(&new_connection, "alice", "WS-NEW"), 2u);
  EXPECT_EQ(LogOn(2, "alice"), kMoved);
  EXPECT_EQ(old_connection.closes, 1);
  EXPECT_EQ(old_connection.reason, CloseReason::kTakenOver)
      << "the old client is told it was taken over, not logged off";
  // The session stays Active: its programs see the new client by its number.
  EXPECT_EQ(Recorded(1)->state, ConnectState::kActive);
  EXPECT_EQ(Recorded(1)->connection, 2u);
  EXPECT_EQ(new_connection.shown_id, 1u);
  // The old connection's end leaves the session to the new one.
  manager_->Detach(1, &old_connection);
  EXPECT_EQ(Recorded(1)->state, ConnectState::kActive);
  EXPECT_EQ(Recorded(1)->client_name, "WS-NEW");
  logon_.events->OnHostEnded(2);
  manager_->LogOffEndedSessions();
  EXPECT_EQ(manager_->List().size(), 1u);
}

TEST_F(SessionManagerTest, AConnectionThatEndsBeforeTakingUpItsMoveLeavesTheSessionDisconnected) {
  FakeConnection& first = NewConnection();
  FakeConnection& moved = NewConnection();
  ASSERT_EQ(Start(&first, "alice"), 1u);
  ASSERT_EQ(LogOn(1, "alice"), kStay);
  manager_->Detach(1, &first);
  ASSERT_EQ(Start(&moved, "alice"), 2u);
  EXPECT_EQ(LogOn(2, "alice"), kMoved);
  // It goes under the session it had before it heard that it shows session 1 now.
  manager_->Detach(2, &moved);
  EXPECT_EQ(Recorded(1)->state, ConnectState::kDisconnected);
  ASSERT_TRUE(manager_->LogOff(1));
  EXPECT_EQ(moved.closes, 0) << "a connection that has gone is not told";
}

TEST_F(SessionManagerTest, EndsSessionsWhoseConnectionHostOrDesktopIsGone) {
  // A connection that goes before its start, or before its logon, ends its session.
  FakeConnection& conn = NewConnection();
  ClientInfo early;
  Fill(&early, "alice", "pw", "WS");
  manager_->Detach(manager_->Open(early), &conn);
  EXPECT_TRUE(manager_->List().empty());
  EXPECT_TRUE(SessionTable(tm_.machine()).List().empty());
  uint32_t id = Start(&conn, "alice");
  manager_->Detach(id, &conn);
  EXPECT_TRUE(manager_->List().empty());
  EXPECT_EQ(logon_.live, 0);
  EXPECT_EQ(desktops_.live, 0);

  // A host that ends (logged off, or died) logs its session off and tells the client.
  id = Start(&conn, "alice");
  ASSERT_EQ(LogOn(id, "alice"), kStay);
  logon_.events->OnHostEnded(id);
  manager_->LogOffEndedSessions();
  EXPECT_TRUE(manager_->List().empty());
  EXPECT_TRUE(conn.logged_off);
  EXPECT_EQ(desktops_.live, 0);

  // The library asks for a disconnect before the logon: the connection is closed.
  FakeConnection& asked = NewConnection();
  id = Start(&asked, "alice");
  logon_.events->OnDisconnectRequest(id);
  EXPECT_EQ(asked.closes, 1);
  EXPECT_EQ(asked.reason, CloseReason::kUserDisconnect);
  manager_->Detach(id, &asked);
  EXPECT_TRUE(manager_->List().empty());

  // No desktop: no session.
  desktops_.fail = true;
  ClientInfo c;
  Fill(&c, "alice", "pw", "WS");
  id = manager_->Open(c);
  std::string error;
  EXPECT_FALSE(manager_->Attach(id, &conn, nullptr, c, &error));
  EXPECT_EQ(error, "no display");
  EXPECT_TRUE(c.password.empty());
  EXPECT_TRUE(manager_->List().empty());
}

TEST_F(SessionManagerTest, ALogonWhoseDefaultDesktopCannotStartOrIsOvertakenEndsTheSession) {
  // The desktop does not start with the session nor at the logon: the host hears that the
  // session ends, and it does.
  FakeConnection& conn = NewConnection();
  desktops_.fail_default = true;
  uint32_t id = Start(&conn, "alice");
  EXPECT_EQ(desktops_.live, 1);
  EXPECT_NE(log_.find("the Default desktop did not start early: no display"), std::string::npos)
      << log_;
  EXPECT_EQ(LogOn(id, "alice"), kEnded);
  desktops_.fail_default = false;
  EXPECT_FALSE(conn.logged_on);
  EXPECT_EQ(Recorded(id)->state, ConnectState::kConnected);
  EXPECT_NE(log_.find("has no Default desktop: no display"), std::string::npos) << log_;
  // Nor is it a session the user's next logon could move to.
  FakeConnection& next = NewConnection();
  uint32_t next_id = Start(&next, "alice");
  EXPECT_EQ(LogOn(next_id, "alice"), kStay);
  manager_->LogOffEndedSessions();
  EXPECT_FALSE(Recorded(id));
  ASSERT_TRUE(manager_->LogOff(next_id));
  EXPECT_TRUE(manager_->List().empty());
  EXPECT_EQ(desktops_.live, 0);

  // One that did not start with the session starts at the logon.
  FakeConnection& late = NewConnection();
  desktops_.fail_default = true;
  id = Start(&late, "alice");
  desktops_.fail_default = false;
  EXPECT_EQ(LogOn(id, "alice"), kStay);
  EXPECT_EQ(desktops_.live, 2);
  EXPECT_TRUE(late.logged_on);
  ASSERT_TRUE(manager_->LogOff(id));
  EXPECT_EQ(desktops_.live, 0);

  // Logged off while its Default desktop starts at the logon: that desktop goes too.
  FakeConnection& overtaken = NewConnection();
  desktops_.fail_default = true;
  id = Start(&overtaken, "alice");
  desktops_.fail_default = false;
  desktops_.on_start = [&](DesktopRole) { manager_->LogOff(id); };
  EXPECT_EQ(LogOn(id, "alice"), kEnded);
  desktops_.on_start = nullptr;
  EXPECT_TRUE(manager_->List().empty());
  EXPECT_FALSE(Recorded(id));
  EXPECT_EQ(desktops_.live, 0);
  EXPECT_EQ(logon_.live, 0);

  // Logged off while its desktops start with it: neither stays, nor does a host.
  FakeConnection& early = NewConnection();
  ClientInfo c;
  Fill(&c, "alice", "pw", "WS");
  id = manager_->Open(c);
  desktops_.on_start = [&](DesktopRole role) {
    if (role == DesktopRole::kWinlogon) manager_->LogOff(id);
  };
  std::string error;
  EXPECT_FALSE(manager_->Attach(id, &early, nullptr, c, &error));
  desktops_.on_start = nullptr;
  EXPECT_EQ(error, "session " + std::to_string(id) + " was logged off");
  EXPECT_TRUE(manager_->List().empty());
  EXPECT_FALSE(Recorded(id));
  EXPECT_EQ(desktops_.live, 0);
  EXPECT_EQ(logon_.live, 0);
}

TEST_F(SessionManagerTest, ASwitchToTheUsersDesktopBeforeTheLogonReportStartsThatDesktop) {
  // A logon library may switch to the user's desktop before it returns the logon: the
  // connection shows the waiting desktop, whose cookie is still the server's.
  FakeConnection& conn = NewConnection();
  uint32_t id = Start(&conn, "alice");
  logon_.events->OnDesktop(id, true);
  EXPECT_EQ(desktops_.live, 2);
  EXPECT_EQ(conn.display, ":default1");
  EXPECT_FALSE(conn.logged_on);
  EXPECT_EQ(SessionDesktopDisplay(tm_.machine(), id, "Default"), ":default1");
  EXPECT_EQ(desktops_.Grants(":default1"), 0);
  LogonOutcome outcome = logon_.events->OnLoggedOn(id, "alice", "");
  EXPECT_EQ(outcome.kind, kStay);
  EXPECT_EQ(outcome.default_display, ":default1");
  EXPECT_EQ(desktops_.started, 2);
  EXPECT_TRUE(conn.logged_on);
  EXPECT_GE(desktops_.Grants(":default1"), 1);

  // Without a desktop to switch to, the connection stays on the Winlogon desktop.
  FakeConnection& other = NewConnection();
  desktops_.fail_default = true;
  id = Start(&other, "bob");
  logon_.events->OnDesktop(id, true);
  desktops_.fail_default = false;
  EXPECT_EQ(other.display, ":winlogon2");
  EXPECT_EQ(Recorded(id)->default_display, "");
  manager_->LogOffAll();
  EXPECT_EQ(desktops_.live, 0);
}

TEST_F(SessionManagerTest, DisconnectKeepsTheSessionAndClosesItsConnection) {
  FakeConnection& conn = NewConnection();
  uint32_t id = Start(&conn, "alice");
  EXPECT_FALSE(manager_->Disconnect(id)) << "not logged on yet";
  ASSERT_EQ(LogOn(id, "alice"), kStay);
  ASSERT_TRUE(manager_->Disconnect(id));
  EXPECT_EQ(conn.closes, 1);
  EXPECT_EQ(conn.reason, CloseReason::kDisconnected);
  EXPECT_EQ(Recorded(id)->state, ConnectState::kDisconnected);
  manager_->Detach(id, &conn);
  EXPECT_EQ(Recorded(id)->state, ConnectState::kDisconnected);
  EXPECT_EQ(logon_.live, 1);
  EXPECT_FALSE(manager_->Disconnect(99));

  // The server stops: a connected client hears that, not a log-off of its own.
  FakeConnection& live = NewConnection();
  const uint32_t bob = Start(&live, "bob");
  ASSERT_EQ(LogOn(bob, "bob"), kStay);
  manager_->LogOffAll();
  EXPECT_EQ(live.reason, CloseReason::kServerStop);
  EXPECT_TRUE(manager_->List().empty());
}

constexpr uid_t kAliceUid = 61233;
constexpr uid_t kBobUid = 61234;

TEST_F(SessionManagerTest, OnlyASessionsUserOrTheAdministratorReachesIt) {
  logon_.uids = {{"alice", kAliceUid}, {"bob", kBobUid}};
  FakeConnection* connections[2] = {&NewConnection(), &NewConnection()};
  for (int i = 0; i < 2; ++i) {
    const std::string user = i == 0 ? "alice" : "bob";
    uint32_t id = Start(connections[i], user);
    ASSERT_EQ(LogOn(id, user), kStay);
  }
  EXPECT_EQ(manager_->Owner(1), kAliceUid);
  EXPECT_FALSE(manager_->Owner(3));
  std::string error;
  std::unique_ptr<ControlServer> control = ControlServer::Start(tm_.machine(), *manager_, &error);
  ASSERT_NE(control, nullptr) << error;
  const uid_t stranger = 61235;
  auto status = [](const std::string& reply) { return static_cast<ControlStatus>(reply[0]); };
  struct Case {
    const char* label;
    ControlRequest request;
    uid_t uid;
    ControlStatus want;
  };
  const Case cases[] = {
      {"another user's session",
       {ControlRequestType::kLogoff, 2, 0},
       kAliceUid,
       ControlStatus::kAccessDenied},
      {"another user disconnects",
       {ControlRequestType::kDisconnect, 2, 0},
       kAliceUid,
       ControlStatus::kAccessDenied},
      {"another user asks",
       {ControlRequestType::kQuery, 1, 5},
       kBobUid,
       ControlStatus::kAccessDenied},
      {"a stranger asks",
       {ControlRequestType::kQuery, 2, 10},
       stranger,
       ControlStatus::kAccessDenied},
      {"the console's facts", {ControlRequestType::kQuery, 0, 6}, stranger, ControlStatus::kOk},
      {"a user ends the console",
       {ControlRequestType::kLogoff, 0, 0},
       kBobUid,
       ControlStatus::kAccessDenied},
      {"the console", {ControlRequestType::kLogoff, 0, 0}, geteuid(), ControlStatus::kNotSupported},
      {"no such session",
       {ControlRequestType::kLogoff, 7, 0},
       geteuid(),
       ControlStatus::kNoSession},
      {"an unknown class",
       {ControlRequestType::kQuery, 1, 99},
       kAliceUid,
       ControlStatus::kNotSupported},
      {"a logon report from another process than the session's Winlogon",
       {ControlRequestType::kLogon, 1, 0},
       geteuid(),
       ControlStatus::kAccessDenied},
      {"its own user's name", {ControlRequestType::kQuery, 2, 5}, kBobUid, ControlStatus::kOk},
      {"its own", {ControlRequestType::kLogoff, 2, 0}, kBobUid, ControlStatus::kOk},
      {"the administrator", {ControlRequestType::kDisconnect, 1, 0}, geteuid(), ControlStatus::kOk},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status(control->Answer(c.request, c.uid)), c.want) << c.label;
  }
  ASSERT_EQ(manager_->List().size(), 1u);
  EXPECT_EQ(manager_->List()[0].state, ConnectState::kDisconnected);
  EXPECT_FALSE(connections[0]->logged_off);
  EXPECT_TRUE(connections[1]->logged_off);
}

// The same through the control socket, from processes of the users' uids: each reaches its own
// session and no other; the administrator (root) reaches both.
TEST_F(SessionManagerTest, TheControlSocketKeepsEachUserToTheirOwnSession) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other uids";
  logon_.uids = {{"alice", kAliceUid}, {"bob", kBobUid}};
  FakeConnection* connections[2] = {&NewConnection(), &NewConnection()};
  for (int i = 0; i < 2; ++i) {
    const std::string user = i == 0 ? "alice" : "bob";
    uint32_t id = Start(connections[i], user);
    ASSERT_EQ(LogOn(id, user), kStay);
  }
  std::string error;
  std::unique_ptr<ControlServer> control = ControlServer::Start(tm_.machine(), *manager_, &error);
  ASSERT_NE(control, nullptr) << error;
  setenv("KAVU_ROOT", tm_.root().c_str(), 1);
  // What each call gave, one line per session asked of.
  auto ask = [](std::string* text) {
    for (uint32_t id : {1u, 2u}) {
      char* value = nullptr;
      uint32_t bytes = 0;
      std::string line = std::to_string(id) + ":";
      if (WTSQuerySessionInformationA(WTS_CURRENT_SERVER_HANDLE, id, WtsInfoClass::WTSUserName,
                                      &value, &bytes)) {
        line += std::string(" user ") + value;
        WTSFreeMemory(value);
      } else {
        line += " query " + std::to_string(static_cast<int>(WtsControlError()));
      }
      *text += line + "\n";
    }
    return 0;
  };
  auto end = [](uint32_t id, bool logoff) {
    return [id, logoff](std::string* text) {
      bool ok = logoff ? WTSLogoffSession(WTS_CURRENT_SERVER_HANDLE, id, true)
                       : WTSDisconnectSession(WTS_CURRENT_SERVER_HANDLE, id, true);
      *text = ok ? "ok" : std::to_string(static_cast<int>(WtsControlError()));
      return 0;
    };
  };
  const std::string denied = std::to_string(static_cast<int>(ControlStatus::kAccessDenied));
  testing::OtherUserResult r = testing::RunAsUid(kBobUid, tm_.root(), ask);
  EXPECT_EQ(r.text, "1: query " + denied + "\n2: user bob\n");
  r = testing::RunAsUid(kAliceUid, tm_.root(), ask);
  EXPECT_EQ(r.text, "1: user alice\n2: query " + denied + "\n");
  std::string mine;
  EXPECT_EQ(ask(&mine), 0);
  EXPECT_EQ(mine, "1: user alice\n2: user bob\n") << "the administrator";

  EXPECT_EQ(testing::RunAsUid(kBobUid, tm_.root(), end(1, true)).text, denied);
  EXPECT_EQ(testing::RunAsUid(kBobUid, tm_.root(), end(1, false)).text, denied);
  EXPECT_EQ(testing::RunAsUid(61235, tm_.root(), end(2, false)).text, denied);
  EXPECT_EQ(manager_->List().size(), 2u);
  EXPECT_EQ(connections[0]->closes, 0);
  EXPECT_EQ(testing::RunAsUid(kBobUid, tm_.root(), end(2, false)).text, "ok");
  EXPECT_EQ(connections[1]->closes, 1);
  EXPECT_FALSE(connections[1]->logged_off);
  EXPECT_EQ(testing::RunAsUid(kAliceUid, tm_.root(), end(1, true)).text, "ok");
  EXPECT_TRUE(connections[0]->logged_off);
  EXPECT_EQ(end(2, true)(&mine), 0);
  EXPECT_EQ(mine, "ok") << "the administrator";
  EXPECT_TRUE(manager_->List().empty());
  unsetenv("KAVU_ROOT");
}

// A host user whose account is one of the machine's Administrators administers its sessions.
TEST_F(SessionManagerTest, AnAccountOfTheAdministratorsGroupReachesEverySession) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other uids";
  passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "the host has no user nobody";
  const uid_t uid = nobody->pw_uid;
  logon_.uids = {{"alice", kAliceUid}};
  FakeConnection& connection = NewConnection();
  ASSERT_EQ(LogOn(Start(&connection, "alice"), "alice"), kStay);
  std::string error;
  std::unique_ptr<ControlServer> control = ControlServer::Start(tm_.machine(), *manager_, &error);
  ASSERT_NE(control, nullptr) << error;
  const ControlRequest query{ControlRequestType::kQuery, 1, 5};
  AccountStore accounts(tm_.machine());
  ASSERT_TRUE(accounts.AddUser("nobody", "pw-nobody", &error)) << error;
  ASSERT_TRUE(accounts.AddGroup("Administrators", &error)) << error;
  EXPECT_EQ(static_cast<ControlStatus>(control->Answer(query, uid)[0]),
            ControlStatus::kAccessDenied)
      << "an account of the machine, not an administrator";
  ASSERT_TRUE(accounts.AddMember("Administrators", "nobody", &error)) << error;
  EXPECT_EQ(static_cast<ControlStatus>(control->Answer(query, uid)[0]), ControlStatus::kOk);

  setenv("KAVU_ROOT", tm_.root().c_str(), 1);
  testing::OtherUserResult r = testing::RunAsUid(uid, tm_.root(), [](std::string* text) {
    *text = WTSDisconnectSession(WTS_CURRENT_SERVER_HANDLE, 1, true) ? "ok" : "refused";
    return 0;
  });
  unsetenv("KAVU_ROOT");
  EXPECT_EQ(r.text, "ok");
  EXPECT_EQ(connection.closes, 1);
}

// The channel folder is the server's while the logon runs and the user's once they log on.
TEST_F(SessionManagerTest, ASessionsChannelsBecomeItsUsersAtTheLogon) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to other uids";
  logon_.uids = {{"alice", kAliceUid}};
  FakeConnection& connection = NewConnection();
  uint32_t id = Start(&connection, "alice");
  const std::filesystem::path socket = ChannelSocketPath(tm_.machine(), id);
  auto owner = [](const std::filesystem::path& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0 ? std::optional<uid_t>(st.st_uid) : std::nullopt;
  };
  EXPECT_EQ(owner(socket.parent_path()), geteuid());
  EXPECT_EQ(manager_->Owner(id), geteuid());
  ASSERT_EQ(LogOn(id, "alice"), kStay);
  EXPECT_EQ(owner(socket.parent_path()), kAliceUid);
  EXPECT_EQ(owner(socket), kAliceUid);
  EXPECT_EQ(manager_->Owner(id), kAliceUid);
  ASSERT_TRUE(manager_->LogOff(id));
  EXPECT_FALSE(std::filesystem::exists(socket.parent_path()));

  // A folder that a session left behind with its user's files in it: the next session of the
  // id gets a folder of the server's again, without them.
  const std::filesystem::path left = socket.parent_path() / "left";
  std::filesystem::create_directories(left);
  ASSERT_EQ(chown(left.c_str(), kAliceUid, kAliceUid), 0);
  ASSERT_EQ(chown(left.parent_path().c_str(), kAliceUid, kAliceUid), 0);
  FakeConnection& next = NewConnection();
  ASSERT_EQ(Start(&next, "bob"), id);
  EXPECT_EQ(owner(socket.parent_path()), geteuid());
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(socket));
}

TEST_F(SessionManagerTest, ALogOffWithoutWaitIsAnsweredBeforeItIsDone) {
  FakeConnection& conn = NewConnection();
  uint32_t id = Start(&conn, "alice");
  ASSERT_EQ(LogOn(id, "alice"), kStay);
  std::string error;
  std::unique_ptr<ControlServer> control = ControlServer::Start(tm_.machine(), *manager_, &error);
  ASSERT_NE(control, nullptr) << error;
  ControlRequest request{ControlRequestType::kLogoff, id, 0, false};
  EXPECT_EQ(static_cast<ControlStatus>(control->Answer(request, geteuid())[0]), ControlStatus::kOk);
  // The caller, a program of the session, has its answer while the session still stands.
  EXPECT_EQ(manager_->List().size(), 1u);
  EXPECT_FALSE(conn.logged_off);
  manager_->LogOffEndedSessions();
  EXPECT_TRUE(manager_->List().empty());
  EXPECT_TRUE(conn.logged_off);
  request.session = 9;
  EXPECT_EQ(static_cast<ControlStatus>(control->Answer(request, geteuid())[0]),
            ControlStatus::kNoSession);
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
