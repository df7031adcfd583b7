/*
 * Assembles the sync program's parts from the machine named by the environment, in dependency
 * order: machine, registry, log, peer network, command client, then TConfigSync over the store
 * path. The same log sink is handed to the client and to the sync object, writing to the SyncLog
 * the program owns. ServiceStart dereferences sync_ and registry_, so it needs a program returned
 * by Build.
 */
#include "sync/calvot_program.h"

#include <cstdlib>

#include "platform/registry/registry_sqlite.h"
#include "shared/db_file_container.h"
#include "shared/diagnostic_log_file.h"
#include "shared/mycrypt.h"

namespace kavu::sync {

std::chrono::milliseconds Timer2IntervalFromEnvironment() {
  const char* text = std::getenv(kTimerEnvironmentName);
  if (text != nullptr) {
    // Only a parse giving a positive number is used; anything else, or an unset variable, gives
    // kTimer2Interval.
    if (auto ms = ParseDecimal(text); ms && *ms > 0) return std::chrono::milliseconds(*ms);
  }
  return kTimer2Interval;
}

std::unique_ptr<CalvotProgram> CalvotProgram::Build(std::string* error) {
  auto machine = platform::Machine::FromEnvironment(error);
  if (!machine) return nullptr;
  std::unique_ptr<CalvotProgram> p(new CalvotProgram);
  p->machine_ = std::make_unique<platform::Machine>(*machine);
  p->registry_ = std::make_unique<platform::SqliteRegistry>(*p->machine_);
  p->log_ =
      std::make_unique<SyncLog>(DiagnosticLogFolder(*p->machine_), ReadLogMaxBytes(*p->registry_));
  p->network_ = std::make_unique<PlatformPeerNetwork>(*p->machine_);
  PeerClientOptions options = ReadPeerClientOptions(*p->registry_);
  // Replaces whatever reply limit the registry options carried.
  options.max_reply_bytes = kMaxSyncReplyBytes;
  // The sink captures the raw pointer, so the log owned by the program must stay alive as long as
  // the client and sync that use it.
  SyncLog* log = p->log_.get();
  auto sink = [log](std::string_view text) { log->WriteSyncLog(text); };
  p->client_ = std::make_unique<PeerCommandClient>(*p->network_, sink, options);
  std::string folder = p->machine_->VelmgateDirectory().string() + "/";
  p->sync_ = std::make_unique<TConfigSync>(*p->client_, std::string(kStorePath), folder, sink);
  return p;
}

void CalvotProgram::ServiceStart() { sync_->ServiceStart(GetMachineName(*registry_)); }

}  // namespace kavu::sync
