#include "platform/termsrv/logon_watchdog.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kavu::platform {
namespace {

using namespace std::chrono_literals;

// One connection's socket pair: the watchdog holds one end, the test watches the other.
struct Conn {
  int server = -1, client = -1;
  uint64_t id = 0;
  std::string address;
};

class LogonWatchdogTest : public ::testing::Test {
 protected:
  LogonWatchdogTest() {
    LogonLimits limits;
    limits.slots = 6;
    limits.per_address = 3;
    watchdog_ = std::make_unique<LogonWatchdog>(
        limits, [this](const std::string& line) { lines_.push_back(line); });
  }
  ~LogonWatchdogTest() override {
    watchdog_.reset();
    for (Conn& c : conns_) {
      close(c.server);
      close(c.client);
    }
  }

  // A new connection from `address` taken to `phase`; its index in conns_.
  size_t Add(const std::string& address, LogonPhase phase = LogonPhase::kHandshake) {
    Conn c;
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    c.server = fds[0];
    c.client = fds[1];
    c.address = address;
    c.id = watchdog_->Admit(c.server, address);
    if (c.id != 0 && phase != LogonPhase::kRequest) watchdog_->Reached(c.id, phase);
    conns_.push_back(c);
    return conns_.size() - 1;
  }

  // Whether the watchdog shut the connection's socket down.
  bool Cut(size_t i) const {
    pollfd p{conns_[i].client, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

  std::vector<size_t> CutOnes() const {
    std::vector<size_t> out;
    for (size_t i = 0; i < conns_.size(); ++i)
      if (conns_[i].id != 0 && Cut(i)) out.push_back(i);
    return out;
  }

  std::unique_ptr<LogonWatchdog> watchdog_;
  std::vector<Conn> conns_;
  std::vector<std::string> lines_;
};

TEST_F(LogonWatchdogTest, RoomComesFromTheAddressThatHoldsTheMostAndShowedTheLeast) {
  // Slots full: 3 from A (a request each), 2 from B, and a client from C through TLS.
  const size_t a0 = Add("10.0.0.1");
  Add("10.0.0.1");
  Add("10.0.0.1");
  Add("10.0.0.2");
  Add("10.0.0.2");
  const size_t c = Add("10.0.0.3", LogonPhase::kClientInfo);
  ASSERT_EQ(watchdog_->waiting(), 6u);
  // A newcomer from a fourth address pushes out A's oldest.
  const size_t d = Add("10.0.0.4");
  EXPECT_NE(conns_[d].id, 0u);
  EXPECT_EQ(CutOnes(), std::vector<size_t>{a0});
  // Now A and B hold 2 each, C and D one: another newcomer from D's address takes room from A
  // (its oldest), from C's never.
  const size_t d2 = Add("10.0.0.4");
  EXPECT_NE(conns_[d2].id, 0u);
  EXPECT_FALSE(Cut(c));
  EXPECT_EQ(CutOnes().size(), 2u);
  // A and C hold 1, B and D 2: a third from D's address renews D's own, and C holds on; a
  // second from C's own takes room from B.
  const size_t d3 = Add("10.0.0.4");
  EXPECT_NE(conns_[d3].id, 0u);
  EXPECT_TRUE(Cut(d));
  EXPECT_FALSE(Cut(c));
  EXPECT_EQ(CutOnes().size(), 3u);
  const size_t c2 = Add("10.0.0.3");
  EXPECT_NE(conns_[c2].id, 0u);
  EXPECT_FALSE(Cut(c));
  EXPECT_EQ(CutOnes().size(), 4u);
  EXPECT_EQ(watchdog_->waiting(), 6u);
}

TEST_F(LogonWatchdogTest, ConnectionsInTheirLogonGoOnlyForAnAddressThatHoldsMore) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, LogonPhase>> holders;
    std::string newcomer;
    int cut;  // index in holders, -1: refused
  };
  const auto logon = LogonPhase::kLogon;
  const auto info = LogonPhase::kClientInfo;
  const auto request = LogonPhase::kHandshake;
  const Case cases[] = {
      {"a dialog flood from one address gives way to a newcomer from another",
       {{"10.0.0.1", logon},
        {"10.0.0.1", logon},
        {"10.0.0.1", logon},
        {"10.0.0.2", logon},
        {"10.0.0.3", logon},
        {"10.0.0.4", logon}},
       "10.0.0.9",
       0},
      {"at the address's share its own logons stay and the newcomer is refused",
       {{"10.0.0.1", logon}, {"10.0.0.1", logon}, {"10.0.0.1", logon}},
       "10.0.0.1",
       -1},
      {"at the address's share its own least shown goes",
       {{"10.0.0.1", info}, {"10.0.0.1", request}, {"10.0.0.1", info}},
       "10.0.0.1",
       1},
      {"among as many held, a request goes before a logon",
       {{"10.0.0.1", logon},
        {"10.0.0.1", logon},
        {"10.0.0.2", logon},
        {"10.0.0.2", request},
        {"10.0.0.3", logon},
        {"10.0.0.3", logon}},
       "10.0.0.9",
       3},
      {"one each: a newcomer from one of them renews its own",
       {{"10.0.0.1", request},
        {"10.0.0.2", request},
        {"10.0.0.3", request},
        {"10.0.0.4", request},
        {"10.0.0.5", request},
        {"10.0.0.6", request}},
       "10.0.0.6",
       5},
      {"one each, in their logon: nobody makes room for a newcomer from one of them",
       {{"10.0.0.1", logon},
        {"10.0.0.2", logon},
        {"10.0.0.3", logon},
        {"10.0.0.4", logon},
        {"10.0.0.5", logon},
        {"10.0.0.6", logon}},
       "10.0.0.6",
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    watchdog_->CutAll();
    watchdog_ = std::make_unique<LogonWatchdog>(LogonLimits{.slots = 6, .per_address = 3},
                                                [](const std::string&) {});
    const size_t first = conns_.size();
    for (const auto& [address, phase] : c.holders) {
      const size_t i = Add(address, phase);
      ASSERT_NE(conns_[i].id, 0u);
    }
    const size_t n = Add(c.newcomer);
    EXPECT_EQ(conns_[n].id != 0, c.cut >= 0);
    std::vector<size_t> cut;
    for (size_t i = first; i < n; ++i)
      if (Cut(i)) cut.push_back(i - first);
    EXPECT_EQ(cut,
              c.cut >= 0 ? std::vector<size_t>{static_cast<size_t>(c.cut)} : std::vector<size_t>{});
  }
}

}  // namespace
}  // namespace kavu::platform
