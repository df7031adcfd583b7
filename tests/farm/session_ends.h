#pragma once

// Sessions of a real kavu-termsrv logged on through the logon library (kavu.dll, its reporting
// thread and Quellan) by RDP test clients on the seamless channel, and ended each of the ways a
// session ends, with what shows that a process of the machine crashed on the way: a crash line
// in the server's output (the hosts write there) and the kernel's log lines of the machine's
// processes. For the tests and the bench.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/accounts/account_store.h"
#include "platform/registry/registry_sqlite.h"
#include "platform/sessions/session_table.h"
#include "platform/sessions/wts_api.h"
#include "platform/termsrv/termsrv_config.h"
#include "shared/db_file_container.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_reaper.h"
#include "tests/support/process_memory.h"
#include "tests/support/rdp_test_client.h"
#include "tests/support/temp_machine.h"
#include "tests/support/terminal_server.h"

namespace kavu::testing {

enum class SessionEnd {
  kProgramEnds,             // the published program ends: Lurra logs the session off
  kClientLogsOff,           // a log-off asked for through the session calls
  kTakeover,                // a second logon of the user takes the active session over
  kReconnectAtAnotherSize,  // disconnected at 1280x1024, reconnected seamless at 1920x1048
  kServiceStop,             // the terminal server stops with the session logged on
  kXpProgramEnds,           // on a Windows XP server the library runs the session itself
};

inline const char* SessionEndName(SessionEnd end) {
  switch (end) {
    case SessionEnd::kProgramEnds:
      return "the program's end";
    case SessionEnd::kClientLogsOff:
      return "a log-off by the client";
    case SessionEnd::kTakeover:
      return "a takeover";
    case SessionEnd::kReconnectAtAnotherSize:
      return "a reconnection at another size";
    case SessionEnd::kServiceStop:
      return "a stop of the service";
    case SessionEnd::kXpProgramEnds:
      return "the XP path";
  }
  return "?";
}

// What a crashing process leaves in its own output (glibc's heap checks, the C++ runtime, the
// sanitizers) or its parent's shell prints.
inline bool IsCrashLine(const std::string& line) {
  for (const char* mark : {"double free", "corrupted", "free(): invalid",
                           "malloc(): ", "Segmentation fault", "Aborted", "terminate called",
                           "pure virtual method called", "AddressSanitizer", "runtime error:"}) {
    if (line.find(mark) != std::string::npos) return true;
  }
  return false;
}

class SessionEnds {
 public:
  static constexpr uint32_t kX = 120, kY = 90, kW = 240, kH = 160, kColour = 0xE07010;

  // With `xp` the machine is a Windows XP server.
  explicit SessionEnds(bool xp) {
    platform::MachineConfig config;
    config.name = "TS1";
    config.address = UniqueServerAddress();
    if (xp) config.os_version = "5.1";
    machine_ = std::make_unique<platform::Machine>(MachineIn(dir_, config));
    reaper_ = std::make_unique<MachineReaper>(*machine_);
    platform::AccountStore(*machine_, 1000).AddUser("alice", "secret");
    platform::SqliteRegistry registry(*machine_);
    platform::WriteRegString(registry, platform::Hive::kLocalMachine, platform::kWinlogonKey,
                             "GinaDLL", "kavu.dll");
    platform::WriteRegString(registry, platform::Hive::kLocalMachine, platform::kLocalParamsKey,
                             "NoSplash", "1");
    CreateContainer(machine_->StorePath().string());
    dmesg_start_ = KernelLog().size();
    sampler_ = std::thread([this] { Sample(); });
  }

  ~SessionEnds() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
    StopServer();
    reaper_.reset();
  }
  SessionEnds(const SessionEnds&) = delete;
  SessionEnds& operator=(const SessionEnds&) = delete;

  const platform::Machine& machine() const { return *machine_; }
  std::filesystem::path output() const { return dir_.path() / "termsrv.out"; }

  // Starts the terminal server; false when it does not listen.
  bool StartServer() {
    std::vector<std::string> args = {ProgramPath("kavu-termsrv").string(), "--run"};
    server_ = std::make_unique<ChildProcess>(args, std::vector{machine_->RootEnvironmentEntry()},
                                             "", output().string());
    return WaitUntilListening(machine_->address(), 3389);
  }

  // Stops the terminal server as a service stop does and waits for it: its exit code, -1 when
  // it did not end in time or ended by a signal (a note in `problems`), 0 when none ran.
  int StopServer() {
    if (!server_) return 0;
    kill(server_->pid(), SIGTERM);
    const int code = server_->Wait(std::chrono::seconds(40));
    if (code != 0) Note("the terminal server ended with " + std::to_string(code));
    server_.reset();
    return code;
  }

  // One session logged on and ended so; empty when it went as it should, else what did not.
  std::string Run(SessionEnd end) {
    using namespace std::chrono_literals;
    if (!server_ && !StartServer()) return "the terminal server does not listen";
    std::string error;
    const bool reconnect = end == SessionEnd::kReconnectAtAnotherSize;
    // A program that stays through SIGTERM (as one asking to save its work would) where the
    // session's end ends it: the host's end then takes a while.
    const bool stays = end == SessionEnd::kClientLogsOff || end == SessionEnd::kServiceStop;
    auto client = Client(reconnect ? 1280 : 1920, reconnect ? 1024 : 1048, !reconnect, stays);
    if (!client->Connect(30s, &error)) return "no connection: " + error;
    if (!Shows(*client)) return "the program does not show";
    if (!reconnect && !Reports(*client)) return "the program's window is not reported";
    const std::optional<uint32_t> id = SessionOf("alice");
    if (!id) return "no session of alice";
    switch (end) {
      case SessionEnd::kProgramEnds:
      case SessionEnd::kXpProgramEnds:
        if (!EndProgram()) return "no program to end";
        break;
      case SessionEnd::kClientLogsOff: {
        setenv("KAVU_ROOT", machine_->root().c_str(), 1);
        const bool asked =
            platform::WTSLogoffSession(platform::WTS_CURRENT_SERVER_HANDLE, *id, true);
        unsetenv("KAVU_ROOT");
        if (!asked) return "the log-off was refused";
        break;
      }
      case SessionEnd::kTakeover: {
        auto second = Client(1920, 1048, true);
        if (!second->Connect(30s, &error)) return "no second connection: " + error;
        if (!client->WaitForEnd(30s)) return "the first client stays connected";
        client = std::move(second);
        if (!Shows(*client)) return "the program does not show after the takeover";
        if (!Reports(*client)) return "the program's window is not reported after the takeover";
        if (!EndProgram()) return "no program to end after the takeover";
        break;
      }
      case SessionEnd::kReconnectAtAnotherSize: {
        client->Disconnect();
        if (!WaitUntil([&] { return State(*id) == platform::ConnectState::kDisconnected; }, 30s))
          return "the session is not disconnected";
        client = Client(1920, 1048, true);
        if (!client->Connect(30s, &error)) return "no reconnection: " + error;
        if (!Shows(*client)) return "the program does not show after the reconnection";
        if (!Reports(*client)) return "the program's window is not reported after the reconnection";
        if (!EndProgram()) return "no program to end after the reconnection";
        break;
      }
      case SessionEnd::kServiceStop:
        if (StopServer() != 0) return "the terminal server did not stop cleanly";
        break;
    }
    if (end != SessionEnd::kServiceStop && !client->WaitForEnd(40s))
      return "the client stays connected";
    if (!WaitUntil([&] { return platform::SessionTable(*machine_).List().empty(); }, 40s))
      return "a session stays";
    if (!WaitUntil([&] { return Running("kavu-winlogon").empty(); }, 20s))
      return "a Winlogon host stays";
    return {};
  }

  // Crash lines since the start: the server's output, and the kernel's log lines of the
  // machine's processes (`kernel_log_read` false when it could not be read).
  std::vector<std::string> Crashes(bool* kernel_log_read = nullptr) {
    std::vector<std::string> out;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      out = notes_;
    }
    std::istringstream text(ReadFileText(output()));
    for (std::string line; std::getline(text, line);) {
      if (IsCrashLine(line)) out.push_back(line);
    }
    const std::vector<std::string> kernel = KernelLog();
    if (kernel_log_read != nullptr) *kernel_log_read = !kernel.empty();
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = std::min(dmesg_start_, kernel.size()); i < kernel.size(); ++i) {
      for (const auto& [pid, program] : seen_) {
        if (kernel[i].find(program + "[" + std::to_string(pid) + "]") != std::string::npos)
          out.push_back(kernel[i]);
      }
    }
    return out;
  }

  // The machine's processes seen so far, by program.
  std::map<std::string, int> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, int> out;
    for (const auto& [pid, program] : seen_) ++out[program];
    return out;
  }

 private:
  std::unique_ptr<RdpTestClient> Client(uint32_t width, uint32_t height, bool seamless,
                                        bool stays = false) {
    RdpClientOptions o;
    o.host = machine_->address();
    o.user = "alice";
    o.password = "secret";
    o.shell = ProgramPath("kavu-test-color-window").string() + " " + std::to_string(kX) + " " +
              std::to_string(kY) + " " + std::to_string(kW) + " " + std::to_string(kH) + " E07010" +
              (stays ? " ignore-term" : "");
    o.width = width;
    o.height = height;
    o.remote_fx = false;
    if (seamless) o.channels = {"SEAMLES"};
    return std::make_unique<RdpTestClient>(o);
  }

  static bool Shows(const RdpTestClient& client) {
    return client.WaitForPixel(kX + kW / 2, kY + kH / 2, kColour, std::chrono::seconds(60));
  }

  // The session's window handler reports the program's window on the seamless channel.
  static bool Reports(RdpTestClient& client) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      std::optional<std::string> m = client.Receive("SEAMLES", std::chrono::milliseconds(500));
      if (m && m->rfind("SET", 0) == 0 && m->find("color E07010") != std::string::npos) return true;
    }
    return false;
  }

  std::optional<uint32_t> SessionOf(const std::string& user) const {
    for (const platform::SessionInfo& s : platform::SessionTable(*machine_).List()) {
      if (s.user == user) return s.id;
    }
    return std::nullopt;
  }

  std::optional<platform::ConnectState> State(uint32_t id) const {
    std::optional<platform::SessionInfo> s = platform::SessionTable(*machine_).Find(id);
    if (!s) return std::nullopt;
    return s->state;
  }

  std::vector<pid_t> Running(const std::string& program) const {
    std::vector<pid_t> out;
    for (pid_t pid : MachineProcesses(*machine_)) {
      if (testing::ProcessExecutableName(pid) == program) out.push_back(pid);
    }
    return out;
  }

  // The session's program ends as its user closing it would (one session at a time runs).
  bool EndProgram() const {
    std::vector<pid_t> pids = Running("kavu-test-color-window");
    for (pid_t pid : pids) kill(pid, SIGTERM);
    return !pids.empty();
  }

  // The kernel's log, a line each; empty when it cannot be read.
  static std::vector<std::string> KernelLog() {
    RunResult r = RunProgram({"/usr/bin/dmesg"}, {}, std::chrono::seconds(10));
    std::vector<std::string> lines;
    if (r.exit_code != 0) return lines;
    std::istringstream text(r.output);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  // Keeps the pids and programs of the machine's processes, so that the kernel's lines of
  // those that went can be told from other processes' lines.
  void Sample() {
    while (!stop_) {
      for (pid_t pid : MachineProcesses(*machine_)) {
        std::string program = testing::ProcessExecutableName(pid);
        if (program.empty()) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.emplace(pid, program.substr(0, 15));  // the kernel's name of a task
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  void Note(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    notes_.push_back(line);
  }

  TempDir dir_;
  std::unique_ptr<platform::Machine> machine_;
  std::unique_ptr<MachineReaper> reaper_;
  std::unique_ptr<ChildProcess> server_;
  size_t dmesg_start_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<pid_t, std::string> seen_;
  std::vector<std::string> notes_;
  std::thread sampler_;
};

}  // namespace kavu::testing
