#include "platform/machine/id_range.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "platform/machine/machine.h"
#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A host whose users hold the listed ids, or, with `free_firsts`, every range but those.
class FakeHostIds final : public HostIds {
 public:
  std::set<uint32_t> ids;
  std::set<uint32_t> free_firsts;
  bool Uses(const IdRange& range) const override {
    if (!free_firsts.empty()) return free_firsts.count(range.first) == 0;
    auto it = ids.lower_bound(range.first);
    return it != ids.end() && range.Contains(*it);
  }
};

// Reserves a range for a machine root below `dir`, writing its machine.conf as Create does.
std::optional<IdRange> ReserveFor(const IdRangeRegistry& registry, const fs::path& root,
                                  const HostIds& host, std::string* error = nullptr) {
  fs::create_directories(root);
  return registry.Reserve(
      root, host,
      [&](const IdRange& r) {
        MachineConfig config;
        config.name = root.filename().string();
        config.ids = r;
        return WriteMachineConfig(root / "machine.conf", config);
      },
      error);
}

TEST(IdRangeTest, ReservationsNeverOverlapAndStayInTheArea) {
  TempDir dir;
  IdRangeRegistry registry(dir.path() / "ranges");
  FakeHostIds host;
  std::vector<IdRange> ranges;
  // Machines of several farms (folders) on one host.
  for (int farm = 0; farm < 4; ++farm) {
    for (int i = 0; i < 12; ++i) {
      fs::path root = dir.path() / ("farm" + std::to_string(farm)) / ("TS" + std::to_string(i));
      std::string error;
      std::optional<IdRange> r = ReserveFor(registry, root, host, &error);
      ASSERT_TRUE(r) << error;
      EXPECT_EQ(r->count, kIdRangeSize);
      EXPECT_GE(r->first, kIdAreaFirst);
      EXPECT_LE(r->first + r->count, kIdAreaEnd);
      EXPECT_EQ(ReadMachineConfig(root / "machine.conf")->ids, *r);
      ranges.push_back(*r);
    }
  }
  for (size_t a = 0; a < ranges.size(); ++a) {
    for (size_t b = a + 1; b < ranges.size(); ++b) {
      EXPECT_FALSE(ranges[a].Overlaps(ranges[b])) << ranges[a].first << " " << ranges[b].first;
    }
  }
}

TEST(IdRangeTest, TheHostsIdsAreAvoided) {
  TempDir dir;
  fs::path root = dir.path() / "TS1";
  // Where the machine would go on an empty host...
  std::optional<IdRange> alone = ReserveFor(IdRangeRegistry(dir.path() / "a"), root, FakeHostIds());
  ASSERT_TRUE(alone);
  fs::remove(root / "machine.conf");
  // ...holds a host user's uid (or a host group's gid) on this one.
  FakeHostIds host;
  host.ids = {alone->first + 17};
  std::optional<IdRange> moved = ReserveFor(IdRangeRegistry(dir.path() / "b"), root, host);
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->first, alone->first);
  EXPECT_FALSE(moved->Contains(alone->first + 17));

  // The real host: its own users are seen, the area is clear of them.
  NssHostIds nss;
  EXPECT_TRUE(nss.Uses({0, 1}));
  EXPECT_TRUE(nss.Uses({::getuid(), 1}));
  EXPECT_TRUE(nss.Uses({65534, 1}));
}

TEST(IdRangeTest, OnlyFreeRangesAreTakenWhetherReservedHereOrBesideTheMachine) {
  TempDir dir;
  FakeHostIds host;
  uint32_t b1 = kIdAreaFirst + 100 * kIdRangeSize;
  uint32_t b2 = kIdAreaFirst + 7000 * kIdRangeSize;
  host.free_firsts = {b1, b2};
  // A sibling made under another registry still holds its range.
  std::optional<IdRange> first =
      ReserveFor(IdRangeRegistry(dir.path() / "other"), dir.path() / "farm" / "TS1", host);
  ASSERT_TRUE(first);
  IdRangeRegistry registry(dir.path() / "ranges");
  std::optional<IdRange> second = ReserveFor(registry, dir.path() / "farm" / "TS2", host);
  ASSERT_TRUE(second);
  EXPECT_EQ(std::set<uint32_t>({first->first, second->first}), std::set<uint32_t>({b1, b2}));
  // Reserved here, in another farm.
  std::optional<IdRange> third = ReserveFor(registry, dir.path() / "farm2" / "TS1", host);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->first, first->first);  // the sibling's registry is not this one
  std::string error;
  EXPECT_FALSE(ReserveFor(registry, dir.path() / "farm2" / "TS2", host, &error));
  EXPECT_NE(error.find("no free id range"), std::string::npos) << error;
}

TEST(IdRangeTest, AGoneMachinesRangeIsTakenBackALiveOneIsNot) {
  TempDir dir;
  IdRangeRegistry registry(dir.path() / "ranges");
  FakeHostIds host;
  fs::path root = dir.path() / "farm" / "TS1";
  std::optional<IdRange> first = ReserveFor(registry, root, host);
  ASSERT_TRUE(first);
  // The machine is still there: reserving again at its root leaves its range alone.
  std::optional<IdRange> live = ReserveFor(registry, root, host);
  ASSERT_TRUE(live);
  EXPECT_NE(live->first, first->first) << "a live reservation was handed out again";
  // The machine is gone now: both ranges are free again.
  fs::remove_all(dir.path() / "farm");
  std::optional<IdRange> reborn = ReserveFor(registry, root, host);
  ASSERT_TRUE(reborn);
  EXPECT_EQ(reborn->first, first->first);
  EXPECT_FALSE(fs::exists(registry.folder() / std::to_string(live->first)));
}

TEST(IdRangeTest, CreateRecordsTheRangeAndGivesTheRootToTheUsersGroup) {
  TempDir dir;
  IdRangeRegistry registry(dir.path() / "ranges");
  MachineConfig config = testing::TempMachine::DefaultConfig();
  std::string error;
  ASSERT_TRUE(Machine::Create(dir.path() / "TS1", config, &error, &registry)) << error;
  std::optional<Machine> m = Machine::Open(dir.path() / "TS1");
  ASSERT_TRUE(m);
  ASSERT_FALSE(m->config().ids.empty());
  EXPECT_EQ(m->UsersGroupId(), m->config().ids.first);
  EXPECT_TRUE(fs::exists(registry.folder() / std::to_string(m->config().ids.first)));
  if (::geteuid() == 0) {
    struct stat st {};
    ASSERT_EQ(::stat(m->root().c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, m->config().ids.first);
  }

  config.name = "REAL";
  config.host = true;
  ASSERT_TRUE(Machine::Create(dir.path() / "REAL", config, &error, &registry)) << error;
  std::optional<Machine> host = Machine::Open(dir.path() / "REAL");
  ASSERT_TRUE(host);
  EXPECT_TRUE(host->config().ids.empty()) << "a --host machine's ids are the host's";
  EXPECT_FALSE(host->UsersGroupId());
}

}  // namespace
}  // namespace kavu::platform
