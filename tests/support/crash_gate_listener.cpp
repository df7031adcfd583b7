// Linked into every test binary (kavu_add_test): fails a test during which a process it started
// crashed, with the lines the crash gate found.
#include <gtest/gtest.h>

#include "tests/support/crash_gate.h"

namespace kavu::testing {
namespace {

class CrashGateListener final : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { Report(); }
  // What the suite's own set-up and tear-down started fails the suite.
  void OnTestSuiteEnd(const ::testing::TestSuite&) override { Report(); }

  static void Report() {
    std::vector<std::string> found = TakeCrashFindings();
    if (found.empty()) return;
    std::string text;
    for (const std::string& line : found) text += "  " + line + "\n";
    ADD_FAILURE() << "a process of this test crashed:\n" << text;
  }
};

// OnTestEnd reaches the listeners in the reverse order of their appending: this one before the
// printer, so that the failure is in the result it prints.
[[maybe_unused]] const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new CrashGateListener());
  return true;
}();

}  // namespace
}  // namespace kavu::testing
