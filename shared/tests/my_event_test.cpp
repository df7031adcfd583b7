/*
 * Tests WriteEventLog in two forms: writing to a log object it is given, and writing to the log of
 * the machine found through KAVU_ROOT.
 */
#include "shared/my_event.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/support/fake_registry.h"
#include "tests/support/temp_machine.h"

namespace kavu {
namespace {

using platform::EventType;

TEST(WriteEventLogTest, WritesOneEntryWithSourceAndText) {
  struct Case {
    bool is_error;
    EventType type;
  };
  // The flag picks an error or an information entry. Category and id stay 0, and the strings hold
  // the source followed by the text.
  for (const Case& c : {Case{true, EventType::kError}, Case{false, EventType::kInformation}}) {
    testing::FakeEventLog log;
    WriteEventLog(log, "OSTRUM", "Failed to reset service parameters.  Stopping service",
                  c.is_error);
    std::vector<platform::EventEntry> entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source, "OSTRUM");
    EXPECT_EQ(entries[0].type, c.type);
    EXPECT_EQ(entries[0].category, 0);
    EXPECT_EQ(entries[0].id, 0u);
    EXPECT_EQ(entries[0].strings,
              (std::vector<std::string>{"OSTRUM",
                                        "Failed to reset service parameters.  Stopping service"}));
  }
}

TEST(WriteEventLogTest, GoesToTheLogOfThisMachineOrNowhere) {
  testing::TempMachine ts1;
  // The old value is saved and restored afterwards, so later tests see the same environment.
  const char* old = std::getenv("KAVU_ROOT");
  std::string saved = old ? old : "";
  setenv("KAVU_ROOT", ts1.root().c_str(), 1);
  WriteEventLog("KAVUTRANSEC", "SSL Relay mode enabled", false);
  setenv("KAVU_ROOT", (ts1.root() / "missing").c_str(), 1);
  // With the root pointing at a missing directory the call writes nothing, which is why only one
  // entry is read back.
  WriteEventLog("KAVUTRANSEC", "dropped", true);  // no machine: nothing, no failure
  if (old)
    setenv("KAVU_ROOT", saved.c_str(), 1);
  else
    unsetenv("KAVU_ROOT");

  std::vector<platform::EventEntry> entries = platform::FileEventLog::ReadAll(ts1.machine());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].source, "KAVUTRANSEC");
  EXPECT_EQ(entries[0].type, EventType::kInformation);
  EXPECT_EQ(entries[0].strings,
            (std::vector<std::string>{"KAVUTRANSEC", "SSL Relay mode enabled"}));
}

}  // namespace
}  // namespace kavu
