/*
 * Keeps a record of the processes, X displays and folders that terminal-server sessions hold,
 * mirrored to a text file so that a later server can end them. The constructor loads the file, and
 * each Add or Remove changes the maps under mutex_ and rewrites the whole file. EndLeftovers kills
 * the recorded processes that still run with their recorded start time, their descendants, the
 * display servers and the other processes carrying a session mark. It then waits for them, removes
 * display leftovers, folders, channel directories and session records, and empties the record.
 */
#include "platform/termsrv/session_resources.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/desktop/x_display.h"
#include "platform/perfdata/proc_processes.h"
#include "platform/services/service_status.h"
#include "platform/sessions/session_processes.h"
#include "platform/sessions/session_table.h"

namespace kavu::platform {

namespace {

namespace fs = std::filesystem;

// Takes the fields after the last ')' of /proc/PID/stat, since the command name in parentheses may
// hold spaces or ')'. For example, "42 (a b) S 7 ..." gives state 'S' and parent 7. An unreadable
// file or a line with no ')' gives 0.
pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 1));
  char state = 0;
  long ppid = 0;
  fields >> state >> ppid;
  return static_cast<pid_t>(ppid);
}

// The processes of the machine marked with a session, never this process or one it runs under
// (a test that starts the server may carry a session's mark itself).
std::vector<pid_t> MarkedProcesses(const Machine& machine) {
  std::set<pid_t> spared;
  // Climbs from this process through its ancestors, stopping at pid 1, at 0 (a parent that cannot
  // be read) or at a pid already seen.
  for (pid_t p = getpid(); p > 1 && spared.insert(p).second;) p = ParentOf(p);
  const std::string root_entry = machine.RootEnvironmentEntry();
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Only all-digit entries of /proc are processes; entries such as "self" are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    std::string value;
    // A process is taken only when its environment holds this machine's root entry and a session
    // value.
    if (spared.count(pid) != 0 || !perf::ProcessEnvironmentHas(pid, root_entry) ||
        !perf::ProcessEnvironmentValue(pid, kSessionEnvironmentName, &value))
      continue;
    std::optional<uint32_t> id = ParseSessionId(value);
    // A value that does not parse, or session id 0, does not count as a session mark.
    if (id && *id > 0) out.push_back(pid);
  }
  return out;
}

}  // namespace

SessionResources::SessionResources(const Machine& machine)
    : machine_(machine), file_(machine.DataDirectory("sessions") / "resources") {
  // Load runs before the object is shared, so it takes no lock.
  Load();
}

// A missing file leaves all three collections empty; lines of an unknown kind or with bad fields
// are skipped.
void SessionResources::Load() {
  std::ifstream in(file_);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "process") {
      long pid = 0;
      uint64_t start = 0;
      if (fields >> pid >> start && pid > 0) processes_[static_cast<pid_t>(pid)] = start;
    } else if (kind == "display") {
      int number = -1;
      long pid = 0;
      uint64_t start = 0;
      if (fields >> number >> pid >> start && number >= 0 && pid > 0)
        displays_[number] = {static_cast<pid_t>(pid), start};
    } else if (kind == "folder" && line.size() > 7) {
      fs::path folder = line.substr(7);
      if (folder.is_absolute()) folders_.insert(folder);
    }
  }
}

// Writes a ".new" file and renames it over the record, so a write cut short leaves the earlier
// record whole.
void SessionResources::Save() {
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  const fs::path temp = file_.string() + ".new";
  {
    std::ofstream out(temp, std::ios::trunc);
    for (const auto& [pid, start] : processes_) out << "process " << pid << " " << start << "\n";
    for (const auto& [number, s] : displays_)
      out << "display " << number << " " << s.pid << " " << s.start << "\n";
    for (const fs::path& folder : folders_) out << "folder " << folder.string() << "\n";
  }
  fs::rename(temp, file_, ec);
}

void SessionResources::AddProcess(pid_t pid) {
  // The start time is read before locking; a process already gone has none and is not recorded.
  std::optional<uint64_t> start = ProcessStartTime(pid);
  if (!start) return;
  std::lock_guard<std::mutex> lock(mutex_);
  processes_[pid] = *start;
  Save();
}

void SessionResources::RemoveProcess(pid_t pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (processes_.erase(pid) != 0) Save();
}

void SessionResources::AddDisplay(int number, pid_t server) {
  std::optional<uint64_t> start = ProcessStartTime(server);
  if (!start) return;
  std::lock_guard<std::mutex> lock(mutex_);
  displays_[number] = {server, *start};
  Save();
}

void SessionResources::RemoveDisplay(int number) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (displays_.erase(number) != 0) Save();
}

void SessionResources::AddFolder(const fs::path& folder) {
  if (!folder.is_absolute()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  folders_.insert(folder);
  Save();
}

void SessionResources::RemoveFolder(const fs::path& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (folders_.erase(folder) != 0) Save();
}

void SessionResources::EndLeftovers(const Log& log, std::chrono::milliseconds kill_wait) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<pid_t> ended;
  auto end = [&](pid_t pid, uint64_t start) {
    if (!ProcessAlive(pid, start)) return;
    kill(pid, SIGKILL);
    ended.push_back(pid);
  };
  // What a host started beside the session's programs carries no session mark: it is found
  // below the host before the host goes.
  std::vector<pid_t> below;
  for (const auto& [pid, start] : processes_) {
    // Only hosts that still run are walked, so the children of a reused pid are not taken.
    if (!ProcessAlive(pid, start)) continue;
    for (pid_t child : Descendants(pid)) below.push_back(child);
  }
  for (const auto& [pid, start] : processes_) end(pid, start);
  for (pid_t pid : below) end(pid, 0);
  for (const auto& [number, s] : displays_) end(s.pid, s.start);
  for (pid_t pid : MarkedProcesses(machine_)) end(pid, 0);
  // Killed processes are gone at once, or zombies of a parent that is gone too.
  const auto deadline = std::chrono::steady_clock::now() + kill_wait;
  // One deadline is shared by all pids, polled every 10 ms, so the whole wait stays within
  // kill_wait rather than kill_wait per pid.
  for (pid_t pid : ended) {
    while (ProcessStartTime(pid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended.empty()) log("ended " + std::to_string(ended.size()) + " processes left by sessions");

  // Lock and socket leftovers are removed only after their servers were killed and waited for.
  for (const auto& [number, s] : displays_) XDisplay::RemoveLeftovers(number, s.pid);
  std::error_code ec;
  for (const fs::path& folder : folders_) fs::remove_all(folder, ec);
  const fs::path sessions = machine_.DataDirectory("sessions");
  for (const auto& e : fs::directory_iterator(sessions, ec)) {
    const std::string name = e.path().filename().string();
    // rfind with position 0 tests for the "channels-" prefix.
    if (name.rfind("channels-", 0) == 0 && e.is_directory(ec)) fs::remove_all(e.path(), ec);
  }
  SessionTable table(machine_);
  for (const SessionInfo& s : table.List()) {
    std::string error;
    if (!table.Remove(s.id, &error))
      log("cannot remove the record of session " + std::to_string(s.id) + ": " + error);
  }
  // Emptied and saved, so the next start finds nothing left to end.
  processes_.clear();
  displays_.clear();
  folders_.clear();
  Save();
}

}  // namespace kavu::platform
