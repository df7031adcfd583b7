#include "loadbalancer/logon_throttle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/fake_clock.h"

namespace kavu::loadbalancer {
namespace {

using namespace std::chrono_literals;
using Verdict = LogonThrottle::Verdict;
using TimePoint = platform::Clock::TimePoint;

// Clients that ask the throttle again and again, stepped on a fake clock in one thread: each
// begins a check, polls it while it waits, runs it for `check_time` and ends it, then asks
// again at the next step (or, with `once`, never).
class Crowd {
 public:
  struct Client {
    std::string address, account;
    bool right = false;  // the check succeeds
    bool once = false;
    TimePoint from{};  // asks from then on
    enum { kIdle, kWaiting, kRunning, kDone } state = kIdle;
    LogonThrottle::Ticket ticket;
    TimePoint ends{};
    std::vector<TimePoint> runs;  // when its checks started
    std::vector<Verdict> refusals;
  };

  Crowd(LogonThrottle& throttle, testing::FakeClock& clock, platform::Clock::Duration check_time)
      : throttle_(throttle), clock_(clock), check_time_(check_time) {}

  Client& Add(Client c) {
    clients_.push_back(std::move(c));
    return clients_.back();
  }
  Client& at(size_t i) { return clients_[i]; }

  // Steps of `step` for `time`.
  void Run(platform::Clock::Duration time, platform::Clock::Duration step = 100ms) {
    const TimePoint end = clock_.Now() + time;
    while (clock_.Now() < end) {
      for (Client& c : clients_) Step(c);
      clock_.Advance(step);
    }
  }

  // Every start of a check by the clients that `pick` selects, in order.
  template <typename Pick>
  std::vector<TimePoint> Starts(Pick pick) const {
    std::vector<TimePoint> all;
    for (const Client& c : clients_)
      if (pick(c)) all.insert(all.end(), c.runs.begin(), c.runs.end());
    std::sort(all.begin(), all.end());
    return all;
  }

 private:
  void Refused(Client& c, Verdict v) {
    c.refusals.push_back(v);
    c.state = c.once ? Client::kDone : Client::kIdle;
  }
  void Started(Client& c) {
    c.state = Client::kRunning;
    c.ends = clock_.Now() + check_time_;
    c.runs.push_back(clock_.Now());
  }
  void Step(Client& c) {
    const TimePoint now = clock_.Now();
    if (now < c.from) return;
    if (c.state == Client::kRunning && now >= c.ends) {
      throttle_.End(c.ticket, !c.right);
      c.state = c.once ? Client::kDone : Client::kIdle;
      return;
    }
    Verdict v = Verdict::kWaiting;
    if (c.state == Client::kIdle) {
      v = throttle_.Begin(c.address, c.account, &c.ticket);
    } else if (c.state == Client::kWaiting) {
      TimePoint until;
      v = throttle_.Poll(c.ticket, &until);
    } else {
      return;
    }
    if (v == Verdict::kAllowed)
      Started(c);
    else if (v == Verdict::kWaiting)
      c.state = Client::kWaiting;
    else
      Refused(c, v);
  }

  LogonThrottle& throttle_;
  testing::FakeClock& clock_;
  platform::Clock::Duration check_time_;
  std::vector<Client> clients_;
};

// The most starts within any `span`.
size_t MostWithin(const std::vector<TimePoint>& starts, platform::Clock::Duration span) {
  size_t most = 0;
  for (size_t i = 0; i < starts.size(); ++i) {
    size_t n = std::upper_bound(starts.begin() + i, starts.end(), starts[i] + span - 1ms) -
               (starts.begin() + i);
    most = std::max(most, n);
  }
  return most;
}

std::string Address(int i) { return "127.0.1." + std::to_string(i); }

TEST(LogonThrottleTest, AnAccountUnderAFloodIsSpacedAndItsUserGetsTheNextTurn) {
  testing::FakeClock clock;
  LogonThrottle throttle(clock, {.max_running = 8});
  Crowd crowd(throttle, clock, 200ms);
  for (int i = 1; i <= 40; ++i) crowd.Add({.address = Address(i), .account = "FARM\\alice"});
  Crowd::Client& user = crowd.Add({.address = "127.0.2.1",
                                   .account = "farm\\ALICE",
                                   .right = true,
                                   .once = true,
                                   .from = clock.Now() + 60s});
  crowd.Run(4min);

  // Five checks at once, then one per 10 s: at most 6 a minute, however the addresses ask.
  auto guesses = crowd.Starts([](const Crowd::Client& c) { return !c.right; });
  ASSERT_GE(guesses.size(), 5u);
  for (size_t i = 5; i < guesses.size(); ++i) EXPECT_GE(guesses[i] - guesses[i - 1], 10s) << i;
  EXPECT_LE(MostWithin(std::vector(guesses.begin() + 5, guesses.end()), 1min), 6u);
  EXPECT_GE(guesses.size(), 20u);  // spaced, not refused

  // The user asks once, at 60 s, and is checked at the account's next turn.
  ASSERT_EQ(user.runs.size(), 1u) << user.refusals.size() << " refusals";
  EXPECT_LE(user.runs[0] - user.from, 10s + 200ms);
  EXPECT_TRUE(user.refusals.empty());
}

TEST(LogonThrottleTest, TheUserOfAFloodOfMadeUpAccountsGetsTheNextFreePlace) {
  testing::FakeClock clock;
  LogonThrottle throttle(clock, {.max_running = 2});
  Crowd crowd(throttle, clock, 1s);
  // 40 addresses, each asking for a new made-up account every time: the cap is what holds.
  for (int i = 1; i <= 40; ++i) {
    crowd.Add({.address = Address(i), .account = "TS1\\nobody" + std::to_string(i)});
  }
  Crowd::Client& user = crowd.Add({.address = "127.0.2.1",
                                   .account = "TS1\\carol",
                                   .right = true,
                                   .once = true,
                                   .from = clock.Now() + 3s});
  crowd.Run(30s);
  ASSERT_EQ(user.runs.size(), 1u);
  EXPECT_TRUE(user.refusals.empty());
  // Two places, checks of 1 s: the user's check takes the next one that frees.
  EXPECT_LE(user.runs[0] - user.from, 1s);
  // The flood got checks too, two at a time, and the ones that waited out 10 s were refused.
  auto flood = crowd.Starts([](const Crowd::Client& c) { return !c.right; });
  EXPECT_GE(flood.size(), 50u);
  EXPECT_LE(MostWithin(flood, 1s), 2u);
  size_t busy = 0;
  for (int i = 0; i < 40; ++i) {
    busy += std::count(crowd.at(i).refusals.begin(), crowd.at(i).refusals.end(), Verdict::kBusy);
  }
  EXPECT_GT(busy, 0u);
}

TEST(LogonThrottleTest, ABusyRefusalComesOnlyWithEveryPlaceTakenAndIsNoFailure) {
  testing::FakeClock clock;
  LogonThrottle throttle(clock, {.max_failures = 1, .max_running = 1});
  LogonThrottle::Ticket running, waiting;
  TimePoint until;
  ASSERT_EQ(throttle.Begin("127.0.3.1", "a", &running), Verdict::kAllowed);
  ASSERT_EQ(throttle.Begin("127.0.3.2", "b", &waiting), Verdict::kWaiting);
  EXPECT_EQ(throttle.waiting(), 1u);
  clock.Advance(9999ms);
  EXPECT_EQ(throttle.Poll(waiting, &until), Verdict::kWaiting);
  EXPECT_EQ(until, clock.Now() + 1ms);
  clock.Advance(1ms);
  EXPECT_EQ(throttle.Poll(waiting, &until), Verdict::kBusy);
  EXPECT_EQ(throttle.waiting(), 0u);
  // With one failure allowed, a counted refusal would shut the address and the account out.
  EXPECT_EQ(throttle.Begin("127.0.3.2", "b", &waiting), Verdict::kWaiting);
  throttle.End(running, false);
  EXPECT_EQ(throttle.Poll(waiting, &until), Verdict::kAllowed);
  throttle.End(waiting, false);

  // A check that has waited out its time takes a free place even when another is first.
  LogonThrottle two(clock, {.max_running = 1});
  LogonThrottle::Ticket first, noisy, quiet;
  ASSERT_EQ(two.Begin("127.0.4.1", "a", &first), Verdict::kAllowed);
  ASSERT_EQ(two.Begin("127.0.4.2", "b", &noisy), Verdict::kWaiting);
  for (int i = 0; i < 3; ++i) {
    LogonThrottle::Ticket more;
    ASSERT_EQ(two.Begin("127.0.4.2", "c" + std::to_string(i), &more), Verdict::kWaiting);
    clock.Advance(10s);
    EXPECT_EQ(two.Poll(more, &until), Verdict::kBusy);
  }
  ASSERT_EQ(two.Begin("127.0.4.3", "d", &quiet), Verdict::kWaiting);
  two.End(first, true);
  EXPECT_EQ(two.Poll(noisy, &until), Verdict::kAllowed);  // waited out: takes the free place
  two.End(noisy, true);
  EXPECT_EQ(two.Poll(quiet, &until), Verdict::kAllowed);
  two.End(quiet, true);
}

TEST(LogonThrottleTest, TheQueueOfAnAccountIsBounded) {
  testing::FakeClock clock;
  LogonThrottle throttle(clock, {.max_queued = 2, .max_running = 8});
  TimePoint until;
  // Five failures space the account.
  for (int i = 1; i <= 5; ++i) {
    LogonThrottle::Ticket t;
    ASSERT_EQ(throttle.Begin(Address(i), "bob", &t), Verdict::kAllowed);
    throttle.End(t, true);
  }
  // Two queue; a third from an address that asked as often comes later and takes the place of
  // the earlier one; from an address that asked more it is refused at once.
  LogonThrottle::Ticket a, b, c, d;
  EXPECT_EQ(throttle.Begin(Address(6), "bob", &a), Verdict::kWaiting);
  EXPECT_EQ(throttle.Begin(Address(7), "bob", &b), Verdict::kWaiting);
  EXPECT_EQ(throttle.Begin(Address(8), "bob", &c), Verdict::kWaiting);
  EXPECT_EQ(throttle.Poll(a, &until), Verdict::kAccountQueueFull);
  EXPECT_EQ(throttle.Begin(Address(1), "bob", &d), Verdict::kAccountQueueFull);
  EXPECT_EQ(throttle.waiting(), 2u);
  // The latest goes first at the turn, 10 s after the last start; the other waits 10 s more.
  clock.Advance(9s);
  EXPECT_EQ(throttle.Poll(c, &until), Verdict::kWaiting);
  EXPECT_EQ(until, clock.Now() + 1s);
  clock.Advance(1s);
  EXPECT_EQ(throttle.Poll(b, &until), Verdict::kWaiting);
  EXPECT_EQ(throttle.Poll(c, &until), Verdict::kAllowed);
  throttle.End(c, true);
  clock.Advance(10s);
  EXPECT_EQ(throttle.Poll(b, &until), Verdict::kAllowed);
  throttle.End(b, true);
  // No check waits longer than the longest wait, however often later ones go first.
  LogonThrottle::Ticket e, f, g, h;
  clock.Advance(10s);
  EXPECT_EQ(throttle.Begin(Address(9), "bob", &e), Verdict::kAllowed);
  throttle.End(e, true);
  EXPECT_EQ(throttle.Begin(Address(10), "bob", &f), Verdict::kWaiting);
  EXPECT_EQ(throttle.Begin(Address(11), "bob", &g), Verdict::kWaiting);
  clock.Advance(10s);
  EXPECT_EQ(throttle.Poll(g, &until), Verdict::kAllowed);
  throttle.End(g, true);
  EXPECT_EQ(throttle.Begin(Address(12), "bob", &h), Verdict::kWaiting);
  clock.Advance(10s);
  EXPECT_EQ(throttle.Poll(h, &until), Verdict::kAllowed);
  throttle.End(h, true);
  clock.Advance(4999ms);
  EXPECT_EQ(throttle.Poll(f, &until), Verdict::kWaiting);
  clock.Advance(1ms);
  EXPECT_EQ(throttle.Poll(f, &until), Verdict::kAccountOutwaited);
  EXPECT_EQ(throttle.waiting(), 0u);
}

}  // namespace
}  // namespace kavu::loadbalancer
