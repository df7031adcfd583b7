/*
 * Drives Tostrumsvc through a fake registry, a fake process tracker and a RecordingControl that
 * logs every affinity and nice call. The tests check which pid gets which mask and nice value, the
 * event texts, and when a stop is requested. Each test writes rules into the registry, starts the
 * service, sets the tracker's process list and calls Timer1Timer directly, so each call is one
 * tick.
 */
#include "affinity/service/tostrumsvc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "affinity/service/tests/fake_process_tracker.h"
#include "affinity/service/tests/rule_fixture.h"
#include "tests/support/fake_registry.h"

namespace kavu::nostrel {
namespace {

using platform::Hive;
using ::testing::ElementsAre;
using testing::FakeProcessTracker;
using ::testing::IsEmpty;
using ::testing::Pair;
using testing::WriteRule;

// All bits set, the same value as -1 cast to uint32_t; as a priority number it must give no nice
// value.
constexpr uint32_t kNoPriority = static_cast<uint32_t>(-1);

// Records each call in order and always reports success, so the tests compare exact sequences of
// (pid, mask) and (pid, nice).
class RecordingControl final : public ProcessControl {
 public:
  std::vector<std::pair<int32_t, uint32_t>> masks;
  std::vector<std::pair<int32_t, int>> nices;
  bool SetAffinity(int32_t pid, uint32_t mask) override {
    masks.emplace_back(pid, mask);
    return true;
  }
  bool SetNice(int32_t pid, int nice) override {
    nices.emplace_back(pid, nice);
    return true;
  }
};

struct Event {
  std::string text;
  bool error;
  bool operator==(const Event&) const = default;
};
// Lets gtest print an Event on failure as E: or I: followed by its text.
void PrintTo(const Event& e, std::ostream* os) { *os << (e.error ? "E:" : "I:") << e.text; }

class TostrumsvcTest : public ::testing::Test {
 protected:
  // Writes the processor count, builds the service with own pid 4242, runs ServiceStart and then
  // drops the start event, so the tests see only what their ticks write.
  void Start(int processors = 4, int reload_ticks = kReloadTicks) {
    testing::SetProcessorCountValue(reg_, std::to_string(processors));
    svc_ = std::make_unique<Tostrumsvc>(
        reg_, tracker_, control_,
        [this](const std::string& text, bool error) {
          events_.push_back({text, error});
        },
        4242, reload_ticks);
    svc_->ServiceStart();
    events_.clear();
  }

  kavu::testing::FakeRegistry reg_;
  FakeProcessTracker tracker_;
  RecordingControl control_;
  std::vector<Event> events_;
  std::unique_ptr<Tostrumsvc> svc_;
};

// Builds its own service instead of calling Start, since Start would clear the start event; the
// one reset comes from ServiceStart.
TEST_F(TostrumsvcTest, StartWritesItsEventWithPidAndProcessorCount) {
  testing::SetProcessorCountValue(reg_, "6");
  Tostrumsvc svc(
      reg_, tracker_, control_,
      [this](const std::string& text, bool error) {
        events_.push_back({text, error});
      },
      4242);
  svc.ServiceStart();
  EXPECT_THAT(events_,
              ElementsAre(Event{"Ostrum Service started on PID = 4242 with 6 CPU's", false}));
  EXPECT_EQ(tracker_.resets, 1);
}

TEST_F(TostrumsvcTest, FirstTickGivesEveryProcessItsRuleAndLaterTicksOnlyNewOnes) {
  WriteRule(reg_, "static.exe", 0b1010, 1, 4);    // whole mask, High
  WriteRule(reg_, "BALANCED.EXE", 0b0111, 0, 0);  // one processor in turn, Idle
  WriteRule(reg_, "NOMASK.EXE", std::nullopt, std::nullopt, 4);
  Start();
  tracker_.processes = {{"static.exe", 10},
                        {"balanced.exe", 11},
                        {"other.exe", 12},
                        {"NOMASK.EXE", 13},
                        {"BALANCED.EXE", 14}};
  // Trace: static.exe has Static 1, so pid 10 gets 0b1010 whole; BALANCED.EXE is matched by pid 11
  // (lower case) and pid 14, which share one round over 0b0111 and get 0b0010 then 0b0100;
  // NOMASK.EXE gets neither a mask nor a nice value.
  svc_->Timer1Timer();
  EXPECT_THAT(control_.masks, ElementsAre(Pair(10, 0b1010u), Pair(11, 0b0010u), Pair(14, 0b0100u)));
  EXPECT_THAT(control_.nices, ElementsAre(Pair(10, -10), Pair(11, 19), Pair(14, 19)));

  control_.masks.clear();
  control_.nices.clear();
  svc_->Timer1Timer();
  EXPECT_THAT(control_.masks, IsEmpty());

  tracker_.processes.push_back({"balanced.exe", 15});
  tracker_.processes.push_back({"balanced.exe", 16});
  svc_->Timer1Timer();
  // After processor 2 the round goes on at processor 0, then 1 again.
  EXPECT_THAT(control_.masks, ElementsAre(Pair(15, 0b0001u), Pair(16, 0b0010u)));
  EXPECT_THAT(events_, IsEmpty());
}

TEST_F(TostrumsvcTest, PriorityNumbersMapToNiceValues) {
  const std::map<uint32_t, std::optional<int>> cases = {{0, 19},
                                                        {1, 10},
                                                        {2, 0},
                                                        {3, -5},
                                                        {4, -10},
                                                        {5, -20},
                                                        {6, std::nullopt},
                                                        {kNoPriority, std::nullopt}};
  int pid = 100;
  for (const auto& [priority, nice] : cases) {
    // Each priority gets its own rule and a pid counting up from 100 in map order, so the second
    // loop walks the same order to find each pid.
    WriteRule(reg_, "P" + std::to_string(priority) + ".EXE", 1, 1, priority);
    tracker_.processes.push_back({"P" + std::to_string(priority) + ".EXE", pid++});
  }
  // A rule with no Priority value; its pid is the one after the last case.
  WriteRule(reg_, "DEFAULT.EXE", 1, 1);
  tracker_.processes.push_back({"DEFAULT.EXE", pid});
  Start();
  svc_->Timer1Timer();
  std::map<int32_t, int> got(control_.nices.begin(), control_.nices.end());
  pid = 100;
  for (const auto& [priority, nice] : cases) {
    SCOPED_TRACE(priority);
    if (nice) {
      EXPECT_EQ(got.at(pid), *nice);
    } else {
      EXPECT_EQ(got.count(pid), 0u);
    }
    ++pid;
  }
  EXPECT_EQ(got.at(pid), 0);  // no Priority value: Normal
  // Affinity is applied whatever the priority number.
  EXPECT_EQ(control_.masks.size(), cases.size() + 1);
}

TEST_F(TostrumsvcTest, ModeOtherThanOneIsBalanced) {
  // Static 2, Static all ones and no Static value all count as balanced; each rule has its own
  // round, so each first process gets processor 1.
  WriteRule(reg_, "TWO.EXE", 0b11, 2);
  WriteRule(reg_, "MINUS.EXE", 0b11, static_cast<uint32_t>(-1));
  WriteRule(reg_, "NONE.EXE", 0b11);
  Start();
  tracker_.processes = {{"TWO.EXE", 1}, {"MINUS.EXE", 2}, {"NONE.EXE", 3}};
  svc_->Timer1Timer();
  EXPECT_THAT(control_.masks, ElementsAre(Pair(1, 0b10u), Pair(2, 0b10u), Pair(3, 0b10u)));
}

TEST_F(TostrumsvcTest, BalancedMaskIsLimitedToExistingProcessors) {
  // Processors 1 and 2 on a 2-processor machine: only processor 1 exists, so every process
  // goes there instead of failing on processor 2.
  WriteRule(reg_, "APP.EXE", 0b110);
  WriteRule(reg_, "GHOST.EXE", 0b1100);  // none exists: the mask stays as it is
  Start(2);
  tracker_.processes = {
      {"APP.EXE", 1}, {"APP.EXE", 2}, {"APP.EXE", 3}, {"GHOST.EXE", 4}, {"GHOST.EXE", 5}};
  svc_->Timer1Timer();
  EXPECT_THAT(control_.masks, ElementsAre(Pair(1, 0b010u), Pair(2, 0b010u), Pair(3, 0b010u),
                                          Pair(4, 0b0100u), Pair(5, 0b0100u)));
}

TEST_F(TostrumsvcTest, NamesWithoutExeOrMatchingOnlyExactly) {
  WriteRule(reg_, "SETUP.NEW", 1, 1);
  WriteRule(reg_, "SETUP.EXE", 2, 1);
  Start();
  // Only setup.new matches, through SETUP.NEW; the SETUP.EXE rule is not applied to it, and the
  // two system entries have no rule.
  tracker_.processes = {{"setup.new", 1}, {"System Idle Process", 0}, {"System Process", 8}};
  svc_->Timer1Timer();
  EXPECT_THAT(control_.masks, ElementsAre(Pair(1, 1u)));
}

// snapshot_fails holds the outcome of each TakeProcessSnapshot in turn, true meaning it throws;
// reset_throws makes ResetProcessTracker throw.
struct LadderCase {
  const char* label;
  std::deque<bool> snapshot_fails;
  bool reset_throws;
  std::vector<std::string> texts;
  bool stops;
};

TEST_F(TostrumsvcTest, SnapshotFailureLadder) {
  const std::string first = "Failed to take processSnapshot.  Resetting service parameters";
  const std::string reset = "Failed to reset service parameters.  Stopping service";
  const std::string again = "Failed to take processSnapshot after reset, stopping service";
  const std::vector<LadderCase> cases = {
      {"snapshot works", {false}, false, {}, false},
      {"second snapshot works", {true, false}, false, {first}, false},
      {"second snapshot fails", {true, true}, false, {first, again}, true},
      {"reset fails, snapshot works", {true, false}, true, {first, reset}, true},
      {"reset and snapshot fail", {true, true}, true, {first, reset, again}, true},
  };
  for (const LadderCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Assigning fresh fakes keeps the objects the service refers to while clearing their recorded
    // state.
    tracker_ = FakeProcessTracker{};
    control_ = RecordingControl{};
    WriteRule(reg_, "APP.EXE", 1, 1);
    Start();
    tracker_.processes = {{"APP.EXE", 7}};
    tracker_.snapshot_fails = c.snapshot_fails;
    // Set after Start, so ServiceStart's own reset never throws and only the tick's reset is
    // affected.
    tracker_.reset_throws = c.reset_throws;
    svc_->Timer1Timer();
    std::vector<Event> want;
    for (const std::string& t : c.texts) want.push_back({t, true});
    EXPECT_EQ(events_, want);
    EXPECT_EQ(svc_->stop_requested(), c.stops);
    // A snapshot that worked, first or second, gives the process its rule.
    bool applied = !c.snapshot_fails.back();
    EXPECT_EQ(control_.masks.size(), applied ? 1u : 0u);
    // One reset from ServiceStart, plus one from the tick when its first snapshot fails.
    EXPECT_EQ(tracker_.resets, c.snapshot_fails.front() ? 2 : 1);
  }
}

TEST_F(TostrumsvcTest, ReloadTickReadsChangedRulesAndReappliesToAll) {
  WriteRule(reg_, "APP.EXE", 0b11, 0, 2);
  // Reload every 3 ticks. Tick 1 gives pids 1 and 2 processors 1 and 0 with nice 0 from priority
  // 2; tick 2 continues the old round to processor 1 for pid 3; on tick 3 pid 4 gets processor 0,
  // then the counter reaches 3 and all four get the reread static 0b1100 and nice -5.
  Start(4, 3);
  tracker_.processes = {{"APP.EXE", 1}, {"APP.EXE", 2}};
  svc_->Timer1Timer();
  EXPECT_THAT(control_.masks, ElementsAre(Pair(1, 0b10u), Pair(2, 0b01u)));

  WriteRule(reg_, "APP.EXE", 0b1100, 1, 3);
  tracker_.processes.push_back({"APP.EXE", 3});
  control_ = RecordingControl{};
  svc_->Timer1Timer();  // tick 2: still the old rule for the new process
  EXPECT_THAT(control_.masks, ElementsAre(Pair(3, 0b10u)));

  control_ = RecordingControl{};
  tracker_.processes.push_back({"APP.EXE", 4});
  svc_->Timer1Timer();  // tick 3: the new process under the old rule, then reload and reapply
  EXPECT_THAT(control_.masks, ElementsAre(Pair(4, 0b01u), Pair(1, 0b1100u), Pair(2, 0b1100u),
                                          Pair(3, 0b1100u), Pair(4, 0b1100u)));
  EXPECT_THAT(control_.nices,
              ElementsAre(Pair(4, 0), Pair(1, -5), Pair(2, -5), Pair(3, -5), Pair(4, -5)));
  EXPECT_EQ(svc_->tick_counter(), 0);
  EXPECT_THAT(events_, IsEmpty());
}

TEST_F(TostrumsvcTest, ReloadRestartsTheRoundAfterProcessorZero) {
  WriteRule(reg_, "APP.EXE", 0b11);
  // Reload every 2 ticks: tick 2 rereads and reapplies, giving pids 1 and 2 processors 1 and 0
  // again; tick 3 is below the count, so only the new pid 3 is handled and gets processor 1, the
  // next after processor 0.
  Start(4, 2);
  tracker_.processes = {{"APP.EXE", 1}, {"APP.EXE", 2}};
  svc_->Timer1Timer();
  svc_->Timer1Timer();  // reload and reapply: 1 to processor 1, 2 to processor 0
  tracker_.processes.push_back({"APP.EXE", 3});
  svc_->Timer1Timer();
  EXPECT_THAT(control_.masks, ElementsAre(Pair(1, 0b10u), Pair(2, 0b01u), Pair(1, 0b10u),
                                          Pair(2, 0b01u), Pair(3, 0b10u)));
}

TEST_F(TostrumsvcTest, FailingReloadOrReapplyIsAnEventAndTicksGoOn) {
  WriteRule(reg_, "APP.EXE", 1, 1);
  // Reload on every tick. The second snapshot, the one ReapplyAllRules takes, fails: the error is
  // only an event and no stop is asked.
  Start(4, 1);
  tracker_.processes = {{"APP.EXE", 1}};
  tracker_.snapshot_fails = {false, true};  // the tick's snapshot works, the reapply's fails
  svc_->Timer1Timer();
  EXPECT_THAT(events_, ElementsAre(Event{"Failed to reapply the affinity rules", true}));
  EXPECT_FALSE(svc_->stop_requested());

  events_.clear();
  // Reading AMask now fails with a bad-database result, so the reload reports APP.EXE as broken.
  reg_.query_hook = [](Hive, std::string_view,
                       std::string_view name) -> std::optional<platform::RegResult> {
    if (name == "AMask") return platform::kErrorBadDb;
    return std::nullopt;
  };
  tracker_.processes.push_back({"APP.EXE", 2});
  // LoadRules returning false does not stop the reapply, which then sets no mask and writes no
  // event of its own.
  svc_->Timer1Timer();
  EXPECT_THAT(events_,
              ElementsAre(Event{"Affinity rules ignored, they cannot be read: APP.EXE", true}));
  // The new process got the rule of the old table; after the reload there is no rule.
  EXPECT_THAT(control_.masks, ElementsAre(Pair(1, 1u), Pair(2, 1u)));
  EXPECT_EQ(svc_->rules().names(), std::vector<std::string>{"***"});
  EXPECT_FALSE(svc_->stop_requested());
}

}  // namespace
}  // namespace kavu::nostrel
