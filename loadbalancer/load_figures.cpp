/*
 * Computes the load figures a farm server reports: one for the whole server and one per
 * application. Each figure is the product of memory, process, page-file and session counts divided
 * by the processor count, and flag lines read from the store can switch each factor off. Process
 * data comes from a shared ProcessReadings, which serializes use of the process tracker behind one
 * lock and lets concurrent callers share a table built after they asked. Session data comes from
 * TS_Supp and the processor count from the registry. Store files are read through the cache when
 * the context has one, and store failures throw StoreError.
 */
#include "loadbalancer/load_figures.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>

#include "loadbalancer/store_cache.h"
#include "platform/base/number.h"
#include "platform/base/text.h"
#include "platform/machine/machine.h"
#include "platform/perfdata/program_name.h"
#include "platform/sessions/session_table.h"
#include "shared/db_file_container.h"
#include "shared/ex_registry.h"
#include "shared/farm_files.h"
#include "shared/performance_support.h"
#include "shared/tssup_class.h"

namespace kavu::loadbalancer {

namespace {

// A session's values are read from a subkey of this prefix named by the decimal session id;
// session 7 uses the prefix followed by "7".
constexpr std::string_view kSessionsKey = "SOFTWARE\\Brennholt\\Kavu\\Sessions\\";

// The five flag lines of a load file; the service counts a missing file or line as on.
ResourceLines ReadFlags(const CommandContext& ctx, const std::string& file) {
  std::vector<std::string> lines;
  // An absent file leaves no lines, so every flag reads as on; a store failure throws from
  // ReadStoreFile instead.
  if (!ReadStoreFile(ctx, file, &lines)) lines.clear();
  return ResourceLinesFrom(lines, MissingResource::kOn);
}

// A factor looks at the first character of its line; a gate wants the whole line to be "1".
bool FactorOn(const std::string& line) { return ResourceFirstCharOn(line); }
// In GetAppLoadFrom a gate decides whether a source is read at all, while a factor only decides in
// Finish whether the value that was read is kept.
bool GateOpen(const std::string& line) { return ResourceExactlyOn(line); }

// Active, Connected, Shadow and Disconnected sessions count; the others do not.
bool Counted(int state) { return state == 0 || state == 1 || state == 3 || state == 4; }

// GatherProcesses leaves these ids out of both memory sums.
bool SkippedProcess(int32_t pid) { return pid == 0 || pid == 4 || pid == 8; }

// NUMBER_OF_PROCESSORS; nullopt (with the result code behind it) when it is missing, not a
// number or negative, which fails the calculation.
std::optional<int32_t> ReadCpus(const CommandContext& ctx, uint32_t* error) {
  *error = platform::kErrorFileNotFound;
  // With no registry, the error stays file-not-found, so the failure log names that code.
  if (ctx.registry == nullptr) return std::nullopt;
  platform::RegResult r =
      ctx.registry->OpenKey(platform::Hive::kLocalMachine, platform::kEnvironmentKey);
  platform::RegValue value;
  if (r == platform::kErrorSuccess)
    r = ctx.registry->QueryValue(platform::Hive::kLocalMachine, platform::kEnvironmentKey,
                                 "NUMBER_OF_PROCESSORS", &value);
  // A failed open or a failed query hands its own registry code to the caller.
  if (r != platform::kErrorSuccess) {
    *error = static_cast<uint32_t>(r);
    return std::nullopt;
  }
  *error = 0;
  std::optional<std::string> text = value.AsString();
  if (!text) return std::nullopt;
  std::string_view t = platform::Trim(*text);
  std::optional<int32_t> n = platform::ParseNumber<int32_t>(t);
  // Example: " 8 " trims to "8" and gives 8, while "-2" or "eight" give nullopt.
  if (!n || *n < 0) return std::nullopt;
  return n;
}

// The system text of a code without its line end, for the log.
std::string MessageText(uint32_t code) {
  // Trailing CR and LF are stripped so the log line ends where the message ends.
  std::string text = shared::GetNetErrorText(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// cpus starts at 1, so an unread processor count divides by one; cpus_bad marks a failed read,
// which Calculate refuses.
struct Figures {
  uint32_t cpus = 1, mem = 0, pagf = 0, proc = 0, sesc = 0;
  bool cpus_bad = false;
  uint32_t cpus_error = 0;
};

// Adds 1 to the four counts, applies the factor rules and logs the five values.
void Finish(const ResourceLines& flags, Figures& f) {
  // The +1 keeps an empty count from zeroing the product: with no sessions, sesc becomes 1, not 0.
  f.mem += 1;
  f.sesc += 1;
  f.proc += 1;
  f.pagf += 1;
  // Turning the processor factor off also clears a failed read, so a bad processor count cannot
  // fail the figure while its factor is off.
  if (!FactorOn(flags[0])) {
    f.cpus = 1;
    f.cpus_bad = false;
  }
  // A factor that is off becomes 1, which leaves the product unchanged.
  if (!FactorOn(flags[1])) f.mem = 1;
  if (!FactorOn(flags[2])) f.proc = 1;
  if (!FactorOn(flags[3])) f.pagf = 1;
  if (!FactorOn(flags[4])) f.sesc = 1;
}

void LogValues(const CommandContext& ctx, const Figures& f) {
  ctx.Log("mem  = " + std::to_string(f.mem));
  ctx.Log("proc = " + std::to_string(f.proc));
  ctx.Log("pagf = " + std::to_string(f.pagf));
  ctx.Log("sesc = " + std::to_string(f.sesc));
  ctx.Log("cpus = " + std::to_string(static_cast<int32_t>(f.cpus)));
}

// product / cpus, halves to even; nullopt when the calculation fails.
std::optional<int64_t> Calculate(const Figures& f) {
  // Example: mem 3, proc 2, pagf 2 and sesc 3 give 36; with 8 cpus that is 4.5, which rounds to 4
  // under the default rounding mode.
  if (f.cpus_bad || f.cpus == 0) return std::nullopt;
  uint32_t product = f.mem * f.proc * f.pagf * f.sesc;
  return static_cast<int64_t>(
      std::nearbyint(static_cast<double>(product) / static_cast<int32_t>(f.cpus)));
}

// The calculated load, or `failed` (with its log line) when the calculation fails.
int64_t LoadOr(const CommandContext& ctx, const Figures& f, int64_t failed) {
  if (std::optional<int64_t> computed = Calculate(f)) return *computed;
  // The log uses the code that ReadCpus stored, so a processor count that was read as zero logs
  // the text for code 0.
  ctx.Log("Actual Load calculation causes exception - " + MessageText(f.cpus_error));
  return failed;
}

void CountSessions(const CommandContext& ctx, uint32_t* sesc) {
  // Without a machine the count stays 0, and Finish raises it to 1.
  if (ctx.machine == nullptr) return;
  // An exception keeps the sessions counted before it.
  try {
    shared::TS_Supp ts(*ctx.machine);
    ts.EnumerateSessions(shared::TS_Supp::kThisServer);
    for (uint32_t id : ts.SessionIds) {
      // Session 0 is never counted.
      if (id != 0 && Counted(ts.QueryConnectState(shared::TS_Supp::kThisServer, id))) ++*sesc;
    }
  } catch (const std::exception&) {
  }
}

void ReadCpusInto(const CommandContext& ctx, Figures& f) {
  std::optional<int32_t> cpus = ReadCpus(ctx, &f.cpus_error);
  // A failed read leaves cpus at 1 but marked bad, so the figure fails unless Finish turns the
  // factor off.
  f.cpus_bad = !cpus.has_value();
  f.cpus = cpus ? static_cast<uint32_t>(*cpus) : 1;
}

// A fresh table's records that `match`, idle and system entries aside, add their memory to
// the sums and are handed to `each`; the sums become whole MiB. A failed reading sums nothing.
template <typename Match, typename Each>
void GatherProcesses(const LoadSources& sources, Figures& f, Match match, Each each) {
  ProcessReadings::Table table;
  // The table stays null when there are no readings or the reading fails, and then both sums stay
  // at their start of 0.
  if (sources.readings != nullptr) table = sources.readings->FreshTable();
  if (table) {
    for (const shared::ProcessRecord& r : *table) {
      if (SkippedProcess(r.ProcessId) || !match(r)) continue;
      f.mem += static_cast<uint32_t>(r.PrivateBytes);
      f.pagf += static_cast<uint32_t>(r.PageFileBytes);
      each(r);
    }
  }
  // The byte sums become whole MiB by dropping the remainder; for example, 3,500,000 bytes gives
  // 3.
  f.mem >>= 20;
  f.pagf >>= 20;
}

std::string ReadSessionValue(const CommandContext& ctx, uint32_t id, std::string_view name) {
  // No registry, a key that does not open and a missing value all give an empty string.
  if (ctx.registry == nullptr) return "";
  std::string key = std::string(kSessionsKey) + std::to_string(id);
  if (ctx.registry->OpenKey(platform::Hive::kLocalMachine, key) != platform::kErrorSuccess)
    return "";
  return platform::ReadRegString(*ctx.registry, platform::Hive::kLocalMachine, key, name)
      .value_or("");
}

}  // namespace

bool ProcessReadings::Ready() {
  // The tracker is reset once and then reused until a failure clears ready_.
  if (!ready_) ready_ = tracker_->ResetProcessTracker();
  return ready_;
}

ProcessReadings::Table ProcessReadings::FreshTable() {
  if (tracker_ == nullptr || lock_ == nullptr) return nullptr;
  // The counter is sampled before the lock is taken. Example: begun_ is 5 when asked, and another
  // caller builds reading 6 while this one waits; since 6 > 5, that table is returned without a
  // new build.
  const uint64_t asked = begun_.load();
  std::lock_guard lock(*lock_);
  // A reading that began after this figure was asked is as fresh as one of its own.
  if (last_ && last_index_ > asked) return last_;
  // Each build takes the next index, which later callers compare with their own sample.
  const uint64_t index = ++begun_;
  try {
    if (Ready() && tracker_->BuildProcessTable()) {
      // The table is kept in a shared const vector, so callers can iterate it after the lock is
      // released.
      last_ = std::make_shared<const std::vector<shared::ProcessRecord>>(tracker_->Table());
      last_index_ = index;
      return last_;
    }
  } catch (const std::exception&) {
  }
  // The next figure starts again with a new reader.
  ready_ = false;
  tracker_->FreeProcessTracker();
  return nullptr;
}

int ProcessReadings::FreshCount() {
  // Without a tracker or a lock the count is 0, which Finish raises to 1.
  if (tracker_ == nullptr || lock_ == nullptr) return 0;
  std::lock_guard lock(*lock_);
  try {
    // A negative count from the tracker is clamped to 0.
    if (Ready()) return std::max(tracker_->RefreshProcessCount(), 0);
  } catch (const std::exception&) {
  }
  // As in FreshTable, a failure frees the tracker, so the next call resets it before reading.
  ready_ = false;
  tracker_->FreeProcessTracker();
  return 0;
}

LoadSources LoadSources::System() {
  // Dronel never replaces its process-wide tracker, so one set of readings serves it.
  static ProcessReadings* readings =
      new ProcessReadings(&shared::ProcessTracker(), &shared::ProcessTableLock());
  LoadSources s;
  s.readings = readings;
  // GetAppLoadFrom uses this to map each matching process to its session.
  s.session_of_process = [](int32_t pid) { return platform::ProcessIdToSessionId(pid); };
  return s;
}

bool ReadStoreFile(const CommandContext& ctx, std::string_view name,
                   std::vector<std::string>* lines) {
  // Without a cache the container is read directly, and its own failures throw.
  if (ctx.store_cache == nullptr) return ReadContainerFileOrThrow(ctx.store_path, name, lines);
  StoreStatus status = ctx.store_cache->Read(ctx.store_path, name, lines);
  // A failure status throws; any other status but kOk returns false, and the callers here treat
  // that as an absent file and clear the lines.
  if (IsStoreFailure(status)) throw StoreError(status, name);
  return status == StoreStatus::kOk;
}

std::string GetSessionUser(const CommandContext& ctx, uint32_t id) {
  return ReadSessionValue(ctx, id, "user");
}

std::string GetSessionDomain(const CommandContext& ctx, uint32_t id) {
  return ReadSessionValue(ctx, id, "domain");
}

int64_t GetServerLoad(const CommandContext& ctx) {
  return GetServerLoadFrom(ctx, LoadSources::System());
}

int64_t GetAppLoad(const CommandContext& ctx, std::string_view argument) {
  return GetAppLoadFrom(ctx, argument, LoadSources::System());
}

int64_t GetServerLoadFrom(const CommandContext& ctx, const LoadSources& sources) {
  ctx.Log("GET_LOAD called");
  ctx.Log("GET_LOAD load SL_GEN.LDI");
  // Only the factor rules of these flags apply here; no gate is consulted, so every source is
  // read.
  ResourceLines flags = ReadFlags(ctx, std::string(kGeneralResourcesFile));
  Figures f;
  ctx.Log("GET_LOAD check/count TS sessions");
  CountSessions(ctx, &f.sesc);
  ctx.Log("GET_LOAD count processor #s");
  ReadCpusInto(ctx, f);
  ctx.Log("GET_LOAD count processes");
  // Only the memory and page-file sums are wanted: every process counts, and nothing is kept per
  // process.
  GatherProcesses(
      sources, f, [](const shared::ProcessRecord&) { return true; },
      [](const shared::ProcessRecord&) {});
  // The process count comes from the tracker's separate count, not from the table's records.
  f.proc = sources.readings != nullptr ? static_cast<uint32_t>(sources.readings->FreshCount()) : 0;
  Finish(flags, f);
  ctx.Log("GET_LOAD do the calculation");
  LogValues(ctx, f);
  // A failed calculation gives load 1.
  int64_t load = LoadOr(ctx, f, 1);
  // sesc already includes Finish's +1, so 5 means four counted sessions; XP then reports -1, the
  // value GetAppLoadFrom gives when its session limit is reached.
  if (ctx.windows_xp && f.sesc == 5) {
    load = -1;
    ctx.Log("IamXP and we have 4 sessions, setting load to -1");
  }
  ctx.Log("GET_LOAD result = " + std::to_string(load));
  return load;
}

int64_t GetAppLoadFrom(const CommandContext& ctx, std::string_view argument,
                       const LoadSources& sources) {
  ctx.Log("ENTERED APP_LOAD FOR " + std::string(argument));
  // The argument is "reference" or "reference|account", and the account is uppercased to compare
  // with session owners. For example, "APP1|corp\\ann" gives "APP1" and "CORP\\ANN".
  size_t bar = argument.find('|');
  const std::string reference(argument.substr(0, bar));
  const std::string account =
      bar == std::string_view::npos ? "" : platform::ToUpperAscii(argument.substr(bar + 1));
  ctx.Log("APP_LOAD app = " + reference);
  ctx.Log("USER (if any)= " + account);

  Figures f;
  std::vector<std::string> session_list;
  // Without an own host line, the reference itself is the program name matched against processes.
  std::string exe = reference;
  int32_t max = 0;

  ctx.Log("Load Load Information File for this app if it exists");
  ResourceLines flags = ReadFlags(ctx, ResourcesFileName(reference));
  ctx.Log("Load Server Information File for this app if it exists");
  std::vector<std::string> servers;
  // Without a hosts file there is no session limit, except on XP.
  if (!ReadStoreFile(ctx, HostsFileName(reference), &servers)) servers.clear();

  if (!servers.empty()) {
    ctx.Log("Found Server Information File, scanning for details of this machine");
    try {
      for (const std::string& line : servers) {
        // Never by a prefix: TS1 must not take TS10's line.
        if (!IsOwnHostLine(line, ctx.own_server_name)) continue;
        ctx.Log("Found entry for this machine - " + line);
        std::vector<std::string> fields = platform::Split(line, ',');
        // The second field is a command line, and its program name replaces the reference.
        std::string command = fields.size() > 1 ? fields[1] : "";
        exe = platform::ProgramNameFromPath(platform::ProgramFromCommandLine(command));
        ctx.Log("Application for this machine is APP = " + exe);
        size_t at = std::string::npos;
        size_t from = 0;
        // Finds the fourth comma; the rest of the line after it holds the limit. Example:
        // "TS1,c:\\apps\\calc.exe,a,b,3" leaves "3", made "3,", so first is "3" and max 3. A line
        // with fewer commas leaves an empty rest and max 0. Each own line overwrites max, so the
        // last one wins.
        for (int comma = 0; comma < 4; ++comma) {
          at = line.find(',', from);
          if (at == std::string::npos) break;
          from = at + 1;
        }
        std::string rest = at == std::string::npos ? "" : line.substr(at + 1);
        if (rest.empty() || rest.back() != ',') rest += ",";
        std::string first = rest.substr(0, rest.find(','));
        ctx.Log("Attempting to use " + first);
        ctx.Log("MSTR = " + rest);
        // A field that is not a number gives 0, which means no limit.
        max = platform::ParseNumber<int32_t>(first).value_or(0);
      }
    } catch (const std::exception&) {
      // Any exception while parsing disables the limit.
      max = 0;
    }
  }
  if (ctx.windows_xp) {
    // XP forces a limit of four, whatever the hosts file said.
    max = 4;
    ctx.Log("Running on XP, therefore, overriding MAXsession Count");
  }
  ctx.Log("Max Session count allowed is " + std::to_string(max) + " (0=disabled, ie. no maximum)");
  // The name is uppercased once here, so the process match compares uppercase names.
  exe = platform::ToUpperAscii(exe);

  // Sessions are scanned only when the session gate line is exactly "1".
  if (GateOpen(flags[4]) && ctx.machine != nullptr) {
    try {
      shared::TS_Supp ts(*ctx.machine);
      ts.EnumerateSessions(shared::TS_Supp::kThisServer);
      for (uint32_t id : ts.SessionIds) {
        int state = ts.QueryConnectState(shared::TS_Supp::kThisServer, id);
        if (id != 0 && Counted(state)) ++f.sesc;
        // Only disconnected sessions (state 4) are checked for their owner, and only when an
        // account was given.
        if (state != 4 || account.empty()) continue;
        ctx.Log("Checking disconnected session id " + std::to_string(id) + " ownership.");
        // On XP the owner comes from the session's registry values; otherwise it comes from the
        // session queries.
        std::string owner = ctx.windows_xp
                                ? GetSessionDomain(ctx, id) + "\\" + GetSessionUser(ctx, id)
                                : ts.QueryDomainName(shared::TS_Supp::kThisServer, id) + "\\" +
                                      ts.QueryUserName(shared::TS_Supp::kThisServer, id);
        owner = platform::ToUpperAscii(owner);
        ctx.Log("Is owned by " + owner);
        if (owner == account) {
          ctx.Log("Disconnected session for " + account + " found on session id " +
                  std::to_string(id));
          ctx.Log("Flagging server load for this server as 1 for reconnection to this session");
          // A disconnected session of the account returns 1 at once and skips the rest. Every
          // other path turns a 1 into 2, so 1 only ever means this reconnection.
          return 1;
        }
      }
    } catch (const std::exception&) {
    }
  }

  // With the processor gate closed, cpus stays 1 and is not marked bad.
  if (GateOpen(flags[0])) ReadCpusInto(ctx, f);

  // The process table is read when the memory, page-file or session gate is open. The process gate
  // plays no part here, so with these three closed proc stays 0 and becomes 1.
  if (GateOpen(flags[1]) || GateOpen(flags[3]) || GateOpen(flags[4])) {
    GatherProcesses(
        sources, f,
        [&exe](const shared::ProcessRecord& r) { return platform::ToUpperAscii(r.Name) == exe; },
        [&](const shared::ProcessRecord& r) {
          // Every matching process counts; its session is recorded once, compared by its decimal
          // text.
          ++f.proc;
          std::optional<uint32_t> sid =
              sources.session_of_process ? sources.session_of_process(r.ProcessId) : std::nullopt;
          // A process with no known session still counts, but adds no session.
          if (!sid) return;
          std::string text = std::to_string(*sid);
          if (std::find(session_list.begin(), session_list.end(), text) == session_list.end())
            session_list.push_back(text);
          ctx.Log("ProcessID " + std::to_string(r.ProcessId) + "  found in session " + text);
        });
  }

  Finish(flags, f);
  LogValues(ctx, f);
  // A failed calculation gives 2.
  int64_t load = LoadOr(ctx, f, 2);
  if (max > 0) {
    ctx.Log("sidlist count = " + std::to_string(session_list.size()));
    // Example: with max 3 and the program running in sessions 2, 5 and 7, three distinct sessions
    // reach the limit and the load becomes -1.
    if (session_list.size() >= static_cast<size_t>(max)) load = -1;
  }
  // A computed 1 becomes 2, which leaves 1 to the reconnection case above.
  if (load == 1) load = 2;
  ctx.Log("EXIT APP_LOAD FOR " + exe + " LOAD = " + std::to_string(load));
  return load;
}

}  // namespace kavu::loadbalancer
