#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loadbalancer/command_context.h"

namespace kavu::shared {
class TProcessTracker;
struct ProcessRecord;
}  // namespace kavu::shared

namespace kavu::loadbalancer {

// The two load figures. Each returns the load as a whole number; the dispatcher writes it in
// decimal. A calculation that fails gives 1 for the server load and 2 for the application load.
// Nothing raises out of them.

// The process tables of one tracker, shared by figures asked at about the same time: a figure
// takes the newest table whose reading began after it was asked, or reads one itself. The
// tracker stays ready between figures, so a figure costs one reading, not a new reader's three.
// Every use of the tracker goes through here, under `lock`.
class ProcessReadings {
 public:
  using Table = std::shared_ptr<const std::vector<shared::ProcessRecord>>;

  ProcessReadings(shared::TProcessTracker* tracker, std::mutex* lock)
      : tracker_(tracker), lock_(lock) {}

  // A table read after this call began; empty when the reading fails.
  Table FreshTable();
  // The instance count of a new reading; 0 when it fails.
  int FreshCount();

 private:
  // Under the lock: the tracker with a reader, reset when it has none. False when it has none.
  bool Ready();

  shared::TProcessTracker* tracker_;
  std::mutex* lock_;
  bool ready_ = false;
  std::atomic<uint64_t> begun_{0};  // readings begun so far
  uint64_t last_index_ = 0;         // which of them `last_` is
  Table last_;
};

// Where the figures take their processes from: the readings of the process-wide tracker, and
// the system's process-to-session query, unless a test gives its own.
struct LoadSources {
  ProcessReadings* readings = nullptr;
  std::function<std::optional<uint32_t>(int32_t pid)> session_of_process;

  static LoadSources System();
};

// "SRVLOAD".
int64_t GetServerLoad(const CommandContext& ctx);
int64_t GetServerLoadFrom(const CommandContext& ctx, const LoadSources& sources);
// Every line the dispatcher does not recognise: an application reference, optionally "|" and
// the asking account (DOMAIN\USER).
int64_t GetAppLoad(const CommandContext& ctx, std::string_view argument);
int64_t GetAppLoadFrom(const CommandContext& ctx, std::string_view argument,
                       const LoadSources& sources);

// A store file's lines, through the command's store cache when it has one: true with the lines,
// false when the file is missing; a store that cannot be read throws StoreError.
bool ReadStoreFile(const CommandContext& ctx, std::string_view name,
                   std::vector<std::string>* lines);

// The values `user` and `domain` of HKLM ...\Kavu\Sessions\<id>; empty when missing.
std::string GetSessionUser(const CommandContext& ctx, uint32_t session_id);
std::string GetSessionDomain(const CommandContext& ctx, uint32_t session_id);

}  // namespace kavu::loadbalancer
