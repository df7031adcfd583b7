// The affinity dialog's loading and applying of one rule, on a real machine registry.
#include "affinity/console/affinity_dialog_presenter.h"

#include <gtest/gtest.h>

#include "affinity/console/affinity_console.h"
#include "platform/registry/registry_sqlite.h"
#include "shared/affinity_rules.h"
#include "tests/support/refusing_registry.h"
#include "tests/support/temp_machine.h"

namespace kavu::morsk {
namespace {

using platform::Hive;
using platform::RegResult;
using platform::RegValue;
using Outcome = AffinityDialogPresenter::Outcome;

// The processor count given to each presenter; boxes at this index and above are disabled.
constexpr int kCpus = 4;

class AffinityDialogPresenterTest : public ::testing::Test {
 protected:
  AffinityDialogPresenterTest() : reg_(machine_.machine()) {}

  // A nullopt value is left unwritten, so a key can exist with none of the three values.
  void WriteRule(const std::string& app, std::optional<uint32_t> mask, std::optional<uint32_t> mode,
                 std::optional<uint32_t> priority) {
    reg_.CreateKey(Hive::kLocalMachine, AppKey(app));
    for (auto [name, v] :
         {std::pair{"AMask", mask}, {"AMaskStatic", mode}, {"Priority", priority}}) {
      if (v) platform::WriteRegDword(reg_, Hive::kLocalMachine, AppKey(app), name, *v);
    }
  }
  std::optional<uint32_t> Dword(const std::string& app, const char* name) {
    return platform::ReadRegDword(reg_, Hive::kLocalMachine, AppKey(app), name);
  }
  // Sets the application before loading, because the load reads that application's key.
  AffinityDialogPresenter Load(const std::string& app, platform::Registry* reg = nullptr) {
    AffinityDialogPresenter p(reg ? *reg : reg_, kCpus);
    p.SetApplication(app);
    p.LoadAffinityDialog();
    return p;
  }
  // Collects the ticked flag of all kBoxes boxes, in order.
  std::vector<bool> Ticked(const AffinityDialogPresenter& p) {
    std::vector<bool> t;
    for (const auto& b : p.boxes()) t.push_back(b.ticked);
    return t;
  }

  kavu::testing::TempMachine machine_;
  platform::SqliteRegistry reg_;
};

TEST_F(AffinityDialogPresenterTest, AKeyWithoutMaskShowsEveryProcessorAndMustBeEnabledToApply) {
  WriteRule("TOOL.EXE", std::nullopt, std::nullopt, std::nullopt);
  AffinityDialogPresenter p = Load("TOOL.EXE");
  EXPECT_EQ(p.Caption(), "CPU Affinity for TOOL.EXE");
  for (int n = 0; n < AffinityDialogPresenter::kBoxes; ++n) {
    EXPECT_TRUE(p.boxes()[n].ticked) << n;
    // With no stored AMask every box is ticked, including boxes of missing processors, while only
    // the first kCpus boxes are enabled.
    EXPECT_EQ(p.boxes()[n].enabled, n < kCpus) << n;
  }
  EXPECT_FALSE(p.affinity_enabled());
  EXPECT_EQ(p.mode(), 0);      // Balanced
  EXPECT_EQ(p.priority(), 2);  // Normal
  EXPECT_FALSE(p.apply_enabled());

  EXPECT_EQ(p.Apply(), Outcome::kNotEnabled);
  EXPECT_EQ(p.Message(Outcome::kNotEnabled),
            "You need to enable these settings\r\nin order to apply them");
  EXPECT_EQ(Dword("TOOL.EXE", "AMask"), std::nullopt);

  // The enable box alone does not enable Apply; a processor box does.
  p.SetAffinityEnabled(true);
  EXPECT_FALSE(p.apply_enabled());
  // Unticking box 1 of four leaves boxes 0, 2 and 3, giving mask 0b1101. Boxes 4 and above stay
  // ticked but disabled.
  p.SetBox(1, false);
  EXPECT_TRUE(p.apply_enabled());
  EXPECT_EQ(p.Apply(), Outcome::kWritten);
  EXPECT_EQ(Dword("TOOL.EXE", "AMask"), 0b1101u);  // boxes of missing processors never count
  // The default mode 0 and priority 2 are written along with the mask.
  EXPECT_EQ(Dword("TOOL.EXE", "AMaskStatic"), 0u);
  EXPECT_EQ(Dword("TOOL.EXE", "Priority"), 2u);
}

TEST_F(AffinityDialogPresenterTest, NoProcessorTickedIsRefusedAndWritesNothing) {
  WriteRule("TOOL.EXE", 0b11, 1, 4);
  AffinityDialogPresenter p = Load("TOOL.EXE");
  for (int n = 0; n < kCpus; ++n) p.SetBox(n, false);
  p.SetBox(7, false);  // disabled: the click does not reach it
  EXPECT_TRUE(p.boxes()[7].ticked);
  EXPECT_EQ(p.Apply(), Outcome::kNoProcessor);
  EXPECT_EQ(p.Message(Outcome::kNoProcessor), "You cannot set the CPU affinity to 0 CPU's");
  // A refused Apply keeps the stored mask, 0b11.
  EXPECT_EQ(Dword("TOOL.EXE", "AMask"), 0b11u);
}

TEST_F(AffinityDialogPresenterTest, StoredValuesShowAsTheListsAndBoxesAndComeBackAsPositions) {
  struct Case {
    uint32_t mask, mode, priority;
    std::vector<bool> ticked;  // the machine's four boxes
    int shown_mode, shown_priority;
    int set_mode, set_priority;  // what the lists are then set to (no change: -2)
    uint32_t written_mask, written_mode, written_priority;
  };
  // Case 1: mask 0b100101 has bits 0, 2 and 5 set. Only bits 0 and 2 lie within the four boxes, so
  // Apply writes 0b101. Case 2: priority 7 shows as -1, and it is written back as 0xFFFFFFFF. Case
  // 3: mode 5 shows as -1, and after both lists are set to -1 both are written as 0xFFFFFFFF.
  const Case cases[] = {
      // Bits of missing processors are lost on Apply.
      {0b100101, 1, 4, {true, false, true, false}, 1, 4, -2, -2, 0b101, 1, 4},
      // The empty third mode entry writes 2; a priority of 7 names no entry.
      {0b10, 0, 7, {false, true, false, false}, 0, -1, 2, -2, 0b10, 2, 0xFFFFFFFF},
      // Text typed into a list without choosing an entry writes -1.
      {0b1111, 5, 0, {true, true, true, true}, -1, 0, -1, -1, 0b1111, 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    WriteRule("APP.EXE", c.mask, c.mode, c.priority);
    AffinityDialogPresenter p = Load("APP.EXE");
    // A stored AMask turns the enable box on, whatever its value.
    EXPECT_TRUE(p.affinity_enabled());
    std::vector<bool> want = c.ticked;
    // Boxes above the four real processors stay ticked whatever the mask, so the expected flags
    // are padded with true.
    want.resize(AffinityDialogPresenter::kBoxes, true);
    EXPECT_EQ(Ticked(p), want);
    EXPECT_EQ(p.mode(), c.shown_mode);
    EXPECT_EQ(p.priority(), c.shown_priority);
    if (c.set_mode != -2) p.SetMode(c.set_mode);
    if (c.set_priority != -2) p.SetPriority(c.set_priority);
    ASSERT_EQ(p.Apply(), Outcome::kWritten);
    EXPECT_EQ(Dword("APP.EXE", "AMask"), c.written_mask);
    EXPECT_EQ(Dword("APP.EXE", "AMaskStatic"), c.written_mode);
    EXPECT_EQ(Dword("APP.EXE", "Priority"), c.written_priority);
  }
}

TEST_F(AffinityDialogPresenterTest, AMissingKeyLoadsZeroesAndApplyCreatesIt) {
  AffinityDialogPresenter p = Load("NEW.EXE");
  std::vector<bool> want(AffinityDialogPresenter::kBoxes, true);
  // A missing key loads mask 0, which unticks the four real boxes; the disabled boxes stay ticked.
  for (int n = 0; n < kCpus; ++n) want[n] = false;
  EXPECT_EQ(Ticked(p), want);
  EXPECT_EQ(p.mode(), 0);
  EXPECT_EQ(p.priority(), 0);  // Idle: the values stay as they were made
  p.SetAffinityEnabled(true);
  // Only box 3 is ticked, so the mask written is 0b1000.
  p.SetBox(3, true);
  ASSERT_EQ(p.Apply(), Outcome::kWritten);
  EXPECT_EQ(Dword("NEW.EXE", "AMask"), 0b1000u);
  EXPECT_EQ(Dword("NEW.EXE", "Priority"), 0u);
}

TEST_F(AffinityDialogPresenterTest, AKeyThatCannotBeMadeIsReportedAndKeepsTheDialogOpen) {
  // Creating the rule's key is refused, as a key without rights would be.
  testing::RefusingRegistry refusing(reg_);
  // Refuses only calls on this key that name no value; every other call goes through to reg_.
  refusing.refuse = [key = AppKey("LOCKED.EXE")](Hive, std::string_view k,
                                                 std::optional<std::string_view> value) {
    return !value && k == key;
  };
  AffinityDialogPresenter p = Load("LOCKED.EXE", &refusing);
  p.SetAffinityEnabled(true);
  p.SetBox(0, true);
  EXPECT_EQ(p.Apply(), Outcome::kKeyFailed);
  EXPECT_EQ(p.Message(Outcome::kKeyFailed), "Cannot write the affinity settings of LOCKED.EXE");
  // The underlying registry still has no key, so nothing was written in part.
  EXPECT_EQ(reg_.OpenKey(Hive::kLocalMachine, AppKey("LOCKED.EXE")), platform::kErrorFileNotFound);
}

TEST_F(AffinityDialogPresenterTest, AProcessorCountThatCannotBeReadOffersNoProcessor) {
  WriteRule("APP.EXE", std::nullopt, std::nullopt, std::nullopt);
  // With a count of -1 no box is enabled, so Apply finds no processor even though boxes are
  // ticked.
  AffinityDialogPresenter p(reg_, -1);
  p.SetApplication("APP.EXE");
  p.LoadAffinityDialog();
  for (const auto& box : p.boxes()) EXPECT_FALSE(box.enabled);
  p.SetAffinityEnabled(true);
  EXPECT_EQ(p.Apply(), Outcome::kNoProcessor);
}

}  // namespace
}  // namespace kavu::morsk
