/*
 * Gives each console test a fresh emulated machine, a store path inside it, and a Services object
 * whose factory builds a ServiceManager over that same machine. MakeSetup hands the console
 * prompts and a wizard hook. These record into shown_, asked_ and wizard_starts_ and reply with
 * answer_ and wizard_result_, so a test sets those fields before the code under test asks. Write
 * and Read go straight to the container store, so a test can stage files and check what the
 * console wrote without going through the console.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "console/publisher_console.h"
#include "platform/base/clock.h"
#include "platform/services/service_manager.h"
#include "shared/db_file_container.h"
#include "tests/support/temp_machine.h"

namespace kavu::pellow::testing {

// A console over the store of a fresh emulated machine (TS1), its message boxes recorded.
class ConsoleFixture : public ::testing::Test {
 protected:
  // machine_ is declared before store_ and services_, so it is built before these initializers
  // read its store path; declaring either above it would read an unbuilt machine.
  ConsoleFixture()
      : store_(machine_.machine().StorePath().string()),
        services_(
            [this](const std::string&) -> std::unique_ptr<platform::ServiceControl> {
              // The service name passed in is ignored; every call builds a new ServiceManager over
              // the fixture's machine.
              return std::make_unique<platform::ServiceManager>(machine_.machine());
            },
            platform::SystemClock::Instance()) {}

  ConsoleSetup MakeSetup() {
    ConsoleSetup setup;
    setup.store_path = store_;
    setup.machine_name = "TS1";
    setup.services = &services_;
    // Every box is recorded with its kind, in order; Texts drops the kinds when only the wording
    // matters.
    setup.prompts.show = [this](BoxKind kind, const std::string& text) {
      shown_.emplace_back(kind, text);
    };
    // The reply is read through this at each call, so changing answer_ after MakeSetup still
    // changes what later questions get.
    setup.prompts.ask = [this](const std::string& question) {
      asked_.push_back(question);
      return answer_;
    };
    // Counts the wizard's starts and returns whatever wizard_result_ holds when it is started.
    setup.start_wizard = [this] {
      ++wizard_starts_;
      return wizard_result_;
    };
    return setup;
  }

  std::unique_ptr<PublisherConsole> StartConsole() {
    auto console = std::make_unique<PublisherConsole>(MakeSetup());
    console->Start();
    return console;
  }

  void Write(const std::string& file, const std::vector<std::string>& lines) {
    // A container is created only when the store file is absent, so later writes add files to the
    // same container instead of replacing it; an ASSERT failure here returns from Write only, not
    // from the calling test.
    if (ContainerFileExists(store_, file) == StoreStatus::kNoStore) CreateContainer(store_);
    ASSERT_EQ(ReplaceContainerFile(store_, file, lines), StoreStatus::kOk) << file;
  }

  // The file's lines; {"<missing>"} when it is not in the store.
  std::vector<std::string> Read(const std::string& file) {
    std::vector<std::string> lines;
    StoreStatus status = ReadContainerFile(store_, file, &lines);
    // A missing file becomes one sentinel line so tests can compare it with ElementsAre; any other
    // failure is recorded as non-fatal and the lines read so far are returned.
    if (status == StoreStatus::kMissing) return {"<missing>"};
    EXPECT_EQ(status, StoreStatus::kOk) << file;
    return lines;
  }

  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& [kind, text] : shown_) texts.push_back(text);
    return texts;
  }

  kavu::testing::TempMachine machine_;
  std::string store_;
  Services services_;
  std::vector<std::pair<BoxKind, std::string>> shown_;
  std::vector<std::string> asked_;
  // Every question is answered yes unless a test sets this to false first.
  bool answer_ = true;
  int wizard_starts_ = 0;
  bool wizard_result_ = true;
};

}  // namespace kavu::pellow::testing
