#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace kavu::platform {

// A run of Unix ids that one emulated machine hands to its accounts and groups: uid and gid
// numbers `first` to `first + count - 1`. An empty range (count 0) is a machine without ids of
// its own, such as a --host machine.
struct IdRange {
  uint32_t first = 0;
  uint32_t count = 0;

  bool empty() const { return count == 0; }
  bool Contains(uint32_t id) const { return id >= first && id - first < count; }
  bool Overlaps(const IdRange& other) const {
    return !empty() && !other.empty() && first < other.first + other.count &&
           other.first < first + count;
  }
  bool operator==(const IdRange&) const = default;
};

// Machines take their ranges from an area above the ids that hosts hand out to people, system
// services and containers, and below 2^31, where some tools would read an id as negative.
inline constexpr uint32_t kIdAreaFirst = 0x70000000;
inline constexpr uint32_t kIdAreaEnd = 0x7fff0000;
inline constexpr uint32_t kIdRangeSize = 4096;

// The ids the host itself uses.
class HostIds {
 public:
  virtual ~HostIds() = default;
  // Whether any uid or gid of `range` names a user or group of the host.
  virtual bool Uses(const IdRange& range) const = 0;
};

// The host's users and groups as its NSS enumerates them, read once at construction.
class NssHostIds final : public HostIds {
 public:
  NssHostIds();
  bool Uses(const IdRange& range) const override;

 private:
  std::set<uint32_t> uids_;
  std::set<uint32_t> gids_;
};

// The host's record of which machine holds which range: a folder with one file per reserved
// range, named by its first id and holding the machine's root. A range stays reserved while
// that root's machine.conf still records it; when the machine is gone (its root removed) or
// records another range, the next reservation takes the file back. Every reservation works
// under the folder's lock, so machines made at once never share a range.
class IdRangeRegistry {
 public:
  explicit IdRangeRegistry(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // KAVU_ID_RANGES when set; for root /var/lib/kavu/id-ranges; for anyone else a folder of
  // their own under the temporary directory (their machines' ids name accounts but cannot be
  // taken on by processes, so only root's need to be apart from every other machine's).
  static std::filesystem::path DefaultFolder();

  // Picks a range for the machine at `root` that no live reservation, no machine beside `root`
  // and no id of `host` overlaps, starting from a block derived from the root's path, records
  // it here and calls `record` with it while the lock is held (the caller writes it into the
  // machine's configuration there). Fails when `record` fails or no block is free.
  std::optional<IdRange> Reserve(const std::filesystem::path& root, const HostIds& host,
                                 const std::function<bool(const IdRange&)>& record,
                                 std::string* error = nullptr) const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace kavu::platform
