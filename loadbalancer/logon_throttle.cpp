/*
 * Decides, under one mutex, whether a farm logon check may run now, must wait, or is refused,
 * keeping per-address and per-account tallies of recent askings and failures. Begin records the
 * asking, refuses a blocked address, and puts the check's Place either in its account's queue or
 * straight into the ready set. Poll and Wait then drive it through Advance from queued to ready to
 * running, and End frees the running place and records any failure. A Place's stage tells which
 * structure holds it: an account queue, ready_, running_, or none (kGone, kept only until its
 * holder polls and learns why). Prune drops idle tallies once the maps grow large.
 */
#include "loadbalancer/logon_throttle.h"

#include <algorithm>
#include <thread>

#include "platform/base/text.h"

namespace kavu::loadbalancer {

namespace {
// Past this many entries the tables drop those with nothing recent.
constexpr size_t kPruneAbove = 4096;
// Askings kept per address: its rank stops growing there.
constexpr size_t kAskedKept = 64;
}  // namespace

LogonThrottle::LogonThrottle(platform::Clock& clock, LogonThrottleRule rule)
    : clock_(clock), rule_(rule) {
  // A non-positive max_running takes the default, and max_queued is at least 1, so a full account
  // queue always holds a check to compare the newcomer with.
  if (rule_.max_running <= 0) rule_.max_running = DefaultMaxRunning();
  rule_.max_queued = std::max<size_t>(1, rule_.max_queued);
}

int LogonThrottle::DefaultMaxRunning() {
  // hardware_concurrency may report 0; 0 / 2 is 0 and the max then gives 1, as it does for one
  // processor.
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 2));
}

size_t LogonThrottle::waiting() const {
  std::lock_guard lock(mutex_);
  return std::count_if(places_.begin(), places_.end(), [](const auto& entry) {
    // Only queued and ready places count; running places and gone places awaiting their last poll
    // do not.
    return entry.second.stage == Stage::kQueued || entry.second.stage == Stage::kReady;
  });
}

// Drops the times that have left the window.
void LogonThrottle::Forget(std::deque<TimePoint>& times, TimePoint now) const {
  while (!times.empty() && now - times.front() >= rule_.window) times.pop_front();
}

// Failures within the window plus the checks already past the queue (ready or running) are
// compared with max_failures; with the default 5, three recent failures and two checks in flight
// make the account over.
bool LogonThrottle::Over(AccountTally& account, TimePoint now) const {
  Forget(account.failures, now);
  return static_cast<int>(account.failures.size()) + account.passed >= rule_.max_failures;
}

// asked is in time order, so upper_bound finds the first asking after now - window and the
// distance to the end counts the askings inside it; an unknown address ranks 0, and the cap on
// asked stops the rank at 64.
size_t LogonThrottle::Rank(const Place& p, TimePoint now) const {
  auto it = addresses_.find(p.address);
  if (it == addresses_.end()) return 0;
  const std::deque<TimePoint>& asked = it->second.asked;
  return static_cast<size_t>(asked.end() -
                             std::upper_bound(asked.begin(), asked.end(), now - rule_.window));
}

// Fewer askings go first and, between equal ranks, the higher order, that is the later check; a
// user who asked once (rank 1) goes before a flooding address of rank 40 whatever their order.
bool LogonThrottle::Before(const Place& a, const Place& b, TimePoint now) const {
  size_t ra = Rank(a, now);
  size_t rb = Rank(b, now);
  return ra != rb ? ra < rb : a.order > b.order;
}

// Keeps the best so far while scanning; with last set it keeps the one that all others go before.
// An empty queue gives 0, which is never an id since ids start at 1.
uint64_t LogonThrottle::InQueue(const AccountTally& account, TimePoint now, bool last) const {
  uint64_t pick = 0;
  for (uint64_t id : account.queue) {
    if (pick == 0) {
      pick = id;
      continue;
    }
    const Place& p = places_.at(id);
    const Place& q = places_.at(pick);
    if (last ? Before(q, p, now) : Before(p, q, now)) pick = id;
  }
  return pick;
}

// True when no other ready place would get its turn before this one under Before.
bool LogonThrottle::FirstReady(uint64_t id, TimePoint now) const {
  const Place& mine = places_.at(id);
  for (uint64_t other : ready_) {
    if (other != id && Before(places_.at(other), mine, now)) return false;
  }
  return true;
}

// From here the check counts in passed, so Over treats it like a failure until End or Drop, and
// last_start sets when the next queued check of the account may start.
void LogonThrottle::Pass(uint64_t id, Place& p, AccountTally& account, TimePoint now) {
  std::erase(account.queue, id);
  ++account.passed;
  account.last_start = now;
  p.stage = Stage::kReady;
  p.since = now;
  ready_.insert(id);
}

// Undoes what the place's stage counted and its address's outstanding count, then marks it gone
// with the reason; the Place stays in places_ until Advance reports that reason, unless the caller
// erases it at once.
void LogonThrottle::Drop(uint64_t id, Place& p, Verdict why) {
  if (p.stage == Stage::kQueued) {
    std::erase(accounts_[p.account].queue, id);
  } else if (p.stage == Stage::kReady) {
    ready_.erase(id);
    --accounts_[p.account].passed;
  }
  --addresses_[p.address].outstanding;
  p.stage = Stage::kGone;
  p.gone = why;
}

LogonThrottle::Verdict LogonThrottle::Begin(const std::string& address, const std::string& account,
                                            Ticket* ticket) {
  std::lock_guard lock(mutex_);
  const TimePoint now = clock_.Now();
  // Pruning only past kPruneAbove entries keeps the scan off the common path.
  if (addresses_.size() + accounts_.size() > kPruneAbove) Prune(now);
  AddressTally& from = addresses_[address];
  Forget(from.asked, now);
  // Every asking is recorded, refused ones too, and only the newest kAskedKept are kept, so a
  // flooding address keeps a high rank.
  from.asked.push_back(now);
  if (from.asked.size() > kAskedKept) from.asked.pop_front();
  Forget(from.failures, now);
  // Checks still outstanding count with the failures, so an address with max_failures checks in
  // flight is refused until one ends.
  if (now < from.blocked_until ||
      static_cast<int>(from.failures.size()) + from.outstanding >= rule_.max_failures) {
    return Verdict::kAddressBlocked;
  }

  Place p;
  p.address = address;
  // Accounts are keyed in upper case, so differently cased names share one tally.
  p.account = platform::ToUpperAscii(account);
  // order equals the id, so among equal ranks Before prefers the newer check.
  p.order = next_id_;
  p.since = now;
  AccountTally& of = accounts_[p.account];
  const uint64_t id = next_id_++;
  // A check queues behind any already queued one even when the account is not over, so it cannot
  // overtake them.
  bool queued = !of.queue.empty() || Over(of, now);
  if (queued && of.queue.size() >= rule_.max_queued) {
    // The one that would go last makes room, unless that is this one.
    uint64_t last = InQueue(of, now, true);
    Place& other = places_.at(last);
    // When the newcomer would not go before the current last, it is refused itself with nothing
    // yet counted; otherwise the last is marked gone and learns kAccountQueueFull at its next
    // poll.
    if (!Before(p, other, now)) return Verdict::kAccountQueueFull;
    Drop(last, other, Verdict::kAccountQueueFull);
  }
  // outstanding counts from here until End or Drop.
  ++from.outstanding;
  Place& placed = places_.emplace(id, std::move(p)).first->second;
  if (queued) {
    of.queue.push_back(id);
  } else {
    Pass(id, placed, of, now);
  }
  ticket->id = id;
  TimePoint until;
  // Advancing at once lets a check with a free place be allowed within Begin; the time is not
  // passed on, as the caller polls for it.
  return Advance(id, placed, now, &until);
}

LogonThrottle::Verdict LogonThrottle::Advance(uint64_t id, Place& p, TimePoint now,
                                              TimePoint* until) {
  // A gone place is erased only now, so its holder learns why it lost the place; a later Poll no
  // longer finds it and gets kBusy.
  if (p.stage == Stage::kGone) {
    Verdict why = p.gone;
    places_.erase(id);
    return why;
  }
  if (p.stage == Stage::kQueued) {
    AccountTally& of = accounts_[p.account];
    // When the account is over, its turn comes spacing after the last start, 10 s by default;
    // otherwise it is now.
    TimePoint turn = Over(of, now) ? of.last_start + rule_.spacing : now;
    bool next = InQueue(of, now, false) == id;
    if (next && now >= turn) {
      Pass(id, p, of, now);
    } else if (now - p.since >= rule_.longest_queue_wait) {
      Drop(id, p, Verdict::kAccountOutwaited);
      places_.erase(id);
      return Verdict::kAccountOutwaited;
    } else {
      *until = std::min(next ? turn : now + rule_.poll, p.since + rule_.longest_queue_wait);
      return Verdict::kWaiting;
    }
  }
  if (p.stage == Stage::kReady) {
    // A check that has waited its time takes any free place, first or not: a free place is
    // never the reason for a refusal.
    bool waited_out = now - p.since >= rule_.busy_wait;
    // A ready check starts when a place is free and either no ready check goes before it or it has
    // waited busy_wait.
    if (running_ < rule_.max_running && (waited_out || FirstReady(id, now))) {
      ready_.erase(id);
      ++running_;
      p.stage = Stage::kRunning;
      return Verdict::kAllowed;
    }
    if (waited_out) {
      Drop(id, p, Verdict::kBusy);
      places_.erase(id);
      return Verdict::kBusy;
    }
    *until = std::min(now + rule_.poll, p.since + rule_.busy_wait);
    return Verdict::kWaiting;
  }
  // A running place stays allowed; further polls change nothing.
  return Verdict::kAllowed;
}

// until starts at now, so any verdict other than kWaiting asks for no wait; an unknown ticket,
// already ended or already told its refusal, gets kBusy.
LogonThrottle::Verdict LogonThrottle::Poll(const Ticket& ticket, TimePoint* until) {
  std::lock_guard lock(mutex_);
  const TimePoint now = clock_.Now();
  *until = now;
  auto it = places_.find(ticket.id);
  if (it == places_.end()) return Verdict::kBusy;
  return Advance(ticket.id, it->second, now, until);
}

// Sleeps until the time Advance gave, rounded up to whole clock ticks and held between one tick
// and poll, so a past time still sleeps briefly and the place is looked at again at least every
// poll.
LogonThrottle::Verdict LogonThrottle::Wait(const Ticket& ticket) {
  for (;;) {
    TimePoint until;
    Verdict v = Poll(ticket, &until);
    if (v != Verdict::kWaiting) return v;
    auto d = std::chrono::ceil<platform::Clock::Duration>(until - clock_.Now());
    clock_.SleepFor(std::clamp(d, platform::Clock::Duration(1), rule_.poll));
  }
}

// Only a running place ends; a ticket that never reached kAllowed, or that ends twice, is ignored.
void LogonThrottle::End(const Ticket& ticket, bool failed) {
  std::lock_guard lock(mutex_);
  const TimePoint now = clock_.Now();
  auto it = places_.find(ticket.id);
  if (it == places_.end() || it->second.stage != Stage::kRunning) return;
  Place& p = it->second;
  --running_;
  AccountTally& of = accounts_[p.account];
  AddressTally& from = addresses_[p.address];
  --of.passed;
  --from.outstanding;
  if (failed) {
    // kept bounds both failure lists at max_failures, at least 1.
    const size_t kept = static_cast<size_t>(std::max(1, rule_.max_failures));
    from.failures.push_back(now);
    Forget(from.failures, now);
    // With the defaults, the fifth failure of an address within 5 minutes blocks it for 5 minutes,
    // and its failures then start over from none.
    if (from.failures.size() >= kept) {
      from.blocked_until = now + rule_.block;
      from.failures.clear();
    }
    of.failures.push_back(now);
    Forget(of.failures, now);
    while (of.failures.size() > kept) of.failures.pop_front();
  }
  places_.erase(it);
}

// An address goes only when idle: nothing outstanding, not blocked, newest failure and asking out
// of the window. An account goes only with nothing passed or queued, no recent failure and spacing
// elapsed since its last start, so no count the rules rely on is lost.
void LogonThrottle::Prune(TimePoint now) {
  auto old = [&](const std::deque<TimePoint>& times) {
    return times.empty() || now - times.back() >= rule_.window;
  };
  std::erase_if(addresses_, [&](const auto& entry) {
    const AddressTally& t = entry.second;
    return t.outstanding == 0 && now >= t.blocked_until && old(t.failures) && old(t.asked);
  });
  std::erase_if(accounts_, [&](const auto& entry) {
    const AccountTally& t = entry.second;
    return t.passed == 0 && t.queue.empty() && old(t.failures) &&
           now - t.last_start >= rule_.spacing;
  });
}

}  // namespace kavu::loadbalancer
