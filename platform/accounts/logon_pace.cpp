#include "platform/accounts/logon_pace.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "platform/accounts/record_file.h"
#include "platform/base/text.h"

namespace kavu::platform {

namespace {

using Millis = std::chrono::milliseconds;

// Tries kept per key: enough to know that `max_failures` fell within the window.
constexpr size_t kTriesKept = 32;
constexpr size_t kMaxKeyBytes = 256;

struct Tally {
  int64_t last_start = 0;  // the latest start given to a try of this key
  std::vector<int64_t> tries;
};
using Tallies = std::map<std::string, Tally>;

int64_t Ms(Clock::TimePoint t) {
  return std::chrono::duration_cast<Millis>(t.time_since_epoch()).count();
}

Clock::TimePoint FromMs(int64_t ms) { return Clock::TimePoint(Millis(ms)); }

std::string Key(char kind, std::string_view text) {
  std::string key(1, kind);
  key += ':';
  for (char c : text.substr(0, kMaxKeyBytes)) {
    key += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
  }
  return key;
}

std::optional<int64_t> ParseMs(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return v;
}

// A record that does not parse counts for nothing.
Tallies Read(const std::filesystem::path& file) {
  Tallies out;
  std::optional<std::vector<Record>> records = ReadRecords(file);
  if (!records) return out;
  for (const Record& r : *records) {
    if (r.size() < 2 || r[0].empty() || r.size() > kTriesKept + 2) continue;
    Tally t;
    std::optional<int64_t> last = ParseMs(r[1]);
    bool ok = last.has_value();
    for (size_t i = 2; ok && i < r.size(); ++i) {
      std::optional<int64_t> at = ParseMs(r[i]);
      ok = at.has_value();
      if (ok) t.tries.push_back(*at);
    }
    if (!ok) continue;
    t.last_start = *last;
    out[r[0]] = std::move(t);
  }
  return out;
}

bool Write(const std::filesystem::path& file, const Tallies& tallies) {
  std::vector<Record> records;
  for (const auto& [key, t] : tallies) {
    Record r = {key, std::to_string(t.last_start)};
    for (int64_t at : t.tries) r.push_back(std::to_string(at));
    records.push_back(std::move(r));
  }
  return WriteRecords(file, records, 0600);
}

}  // namespace

LogonPace::LogonPace(const Machine& machine, Clock& clock, LogonPaceRule rule)
    : LogonPace(machine.DataDirectory("accounts") / "logon-pace", clock, rule) {}

LogonPace::LogonPace(std::filesystem::path file, Clock& clock, LogonPaceRule rule)
    : file_(std::move(file)), clock_(clock), rule_(rule) {}

LogonPace::Try LogonPace::Begin(std::string_view address, std::string_view account) {
  Try t;
  t.address_key = Key('A', address);
  // The domain is left out: "", "." and the machine's name all reach the same account.
  t.account_key = Key('U', ToUpperAscii(account));
  // An address holds no '/': the pair's key splits at its first.
  t.pair_key = Key('P', std::string(address.substr(0, kMaxKeyBytes)) + "/" + ToUpperAscii(account));
  const Clock::TimePoint now = clock_.Now();
  t.start = now;
  RecordFileLock lock(file_);
  if (!lock.locked()) return t;
  Tallies tallies = Read(file_);

  // What lies outside the window goes, and so does anything from further ahead than this
  // record ever looks (a clock that restarted).
  const int64_t oldest = Ms(now - rule_.window);
  const int64_t newest = Ms(now + rule_.longest_wait + rule_.wait);
  for (auto it = tallies.begin(); it != tallies.end();) {
    Tally& tally = it->second;
    std::erase_if(tally.tries, [&](int64_t at) { return at <= oldest || at > newest; });
    if (tally.last_start > newest) tally.last_start = 0;
    if (tally.tries.empty() && tally.last_start <= Ms(now))
      it = tallies.erase(it);
    else
      ++it;
  }

  // Failures count against the account over all addresses, against the (address, account)
  // pair, and mark the address as one that has failed. Another account's try from a guesser's
  // address goes at once; the pair's tries are spaced; an account that is over takes its tries
  // from addresses that have failed one after another, and those from addresses that have not
  // on a lane of their own, so that its user's try never queues behind the guesser's.
  Tally& by_address = tallies[t.address_key];
  Tally& by_account = tallies[t.account_key];
  Tally& by_pair = tallies[t.pair_key];
  const auto over = [&](const Tally& tally) {
    return static_cast<int>(tally.tries.size()) >= rule_.max_failures;
  };
  const Clock::TimePoint latest = now + rule_.longest_wait;
  // Each try of a paced queue waits `wait` after the one before, and at least `wait`.
  const auto queue = [&](Tally& tally) {
    Clock::TimePoint next = std::max(now, FromMs(tally.last_start)) + rule_.wait;
    next = std::min(next, latest);
    tally.last_start = Ms(next);
    t.start = std::max(t.start, next);
  };
  if (over(by_pair)) queue(by_pair);
  if (over(by_account)) {
    if (!by_address.tries.empty()) {
      queue(by_account);
    } else {
      // The lane of addresses that have not failed: one try per `wait`, the first at once.
      Tally& lane = tallies[Key('N', t.account_key.substr(2))];
      const Clock::TimePoint next = std::min(std::max(now, FromMs(lane.last_start)), latest);
      lane.last_start = Ms(next + rule_.wait);
      t.start = std::max(t.start, next);
    }
  }
  t.paced = t.start > now;
  for (Tally* tally : {&by_address, &by_account, &by_pair}) {
    tally->tries.push_back(Ms(t.start));
    if (tally->tries.size() > kTriesKept)
      tally->tries.erase(
          tally->tries.begin(),
          tally->tries.begin() + static_cast<std::ptrdiff_t>(tally->tries.size() - kTriesKept));
  }

  // Bounded: past the limit the keys whose latest try is oldest go first.
  while (tallies.size() > rule_.max_keys) {
    auto latest = [](const Tally& tally) {
      return std::max(tally.last_start, tally.tries.empty() ? 0 : tally.tries.back());
    };
    auto victim = tallies.end();
    for (auto it = tallies.begin(); it != tallies.end(); ++it) {
      if (it->first == t.address_key || it->first == t.account_key || it->first == t.pair_key)
        continue;
      if (victim == tallies.end() || latest(it->second) < latest(victim->second)) victim = it;
    }
    if (victim == tallies.end()) break;
    tallies.erase(victim);
  }
  Write(file_, tallies);
  return t;
}

void LogonPace::Wait(const Try& t) {
  const Clock::TimePoint now = clock_.Now();
  if (t.start > now) clock_.SleepFor(std::chrono::duration_cast<Clock::Duration>(t.start - now));
}

void LogonPace::End(const Try& t, bool failed) {
  if (failed) return;  // counted as one since its start
  RecordFileLock lock(file_);
  if (!lock.locked()) return;
  Tallies tallies = Read(file_);
  bool changed = false;
  for (const std::string* key : {&t.address_key, &t.account_key, &t.pair_key}) {
    auto it = tallies.find(*key);
    if (it == tallies.end()) continue;
    auto at = std::find(it->second.tries.begin(), it->second.tries.end(), Ms(t.start));
    if (at == it->second.tries.end()) continue;
    it->second.tries.erase(at);
    changed = true;
  }
  if (changed) Write(file_, tallies);
}

}  // namespace kavu::platform
