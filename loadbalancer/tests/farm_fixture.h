#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "loadbalancer/command_context.h"
#include "loadbalancer/farm_context.h"
#include "loadbalancer/service_log.h"
#include "shared/db_file_container.h"
#include "shared/peer_command_client.h"
#include "tests/support/fake_peer_network.h"
#include "tests/support/fake_registry.h"
#include "tests/support/temp_machine.h"

namespace kavu::loadbalancer::testing {

// A farm command context over a fresh store, a fake registry, a fake network of peers TS2 to
// TS9 (127.0.0.12 ...) and a DRONEL.LOG whose lines (without their stamp) the test can read.
// This server is TS1.
class FarmFixture : public ::testing::Test {
 protected:
  FarmFixture()
      : store_((dir_.path() / "kavu.tdb").string()),
        log_({dir_.path()}),
        peers_(net_, [this](std::string_view t) { log_.WriteServiceLog(std::string(t)); }) {
    EXPECT_EQ(CreateContainer(store_), StoreStatus::kOk);
    std::ofstream(dir_.path() / "DRONEL.LOG").close();
    for (int i = 2; i <= 9; ++i) {
      net_.AddHost("TS" + std::to_string(i), "127.0.0." + std::to_string(10 + i));
    }
    net_.AddHost("TS1", "127.0.0.11");
    ctx_.store_path = store_;
    ctx_.registry = &registry_;
    ctx_.log = &log_;
    ctx_.own_server_name = "TS1";
    ctx_.farm = &farm_;
    ctx_.local_address = "127.0.0.11";
    farm_.peers = &peers_;
  }

  void Write(const std::string& name, const std::vector<std::string>& lines) {
    ASSERT_EQ(ReplaceContainerFile(store_, name, lines), StoreStatus::kOk);
  }
  std::vector<std::string> Read(const std::string& name) {
    std::vector<std::string> lines;
    ReadContainerFile(store_, name, &lines);
    return lines;
  }
  // The log lines written so far, without their "DRONEL-<date> <time>> " stamp.
  std::vector<std::string> LogLines() {
    std::ifstream in(dir_.path() / "DRONEL.LOG");
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t stamp = line.find("> ");
      lines.push_back(stamp == std::string::npos ? line : line.substr(stamp + 2));
    }
    return lines;
  }
  std::string LogText() {
    std::ifstream in(dir_.path() / "DRONEL.LOG");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  kavu::testing::TempDir dir_;
  std::string store_;
  kavu::testing::FakeRegistry registry_;
  ServiceLog log_;
  kavu::testing::FakePeerNetwork net_;
  PeerCommandClient peers_;
  FarmContext farm_;
  CommandContext ctx_;
};

}  // namespace kavu::loadbalancer::testing
