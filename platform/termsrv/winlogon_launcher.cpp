/*
 * Runs one session's Winlogon host as a child process and speaks to it over one end of a
 * SOCK_SEQPACKET socket pair. Start makes the pair, the host's private home, its arguments and a
 * fresh environment, spawns it, and sends the user's credentials before handing the server's end
 * to a WinlogonProcess. That object registers the host in the session's resources and starts a
 * reader thread that turns the host's messages into LogonHostEvents calls. Its destructor asks the
 * host to log off, kills it after a grace period, stops and joins the reader, then removes the
 * home folder.
 */
#include "platform/termsrv/winlogon_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/base/child_wait.h"
#include "platform/desktop/child_process.h"
#include "platform/sessions/session_processes.h"
#include "platform/winlogon/winlogon_protocol.h"

namespace kavu::platform {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The host's end of the pair, as the host finds it.
constexpr int kHostSocketFd = 3;
// A host asked to log off runs the library's log-off and shutdown first.
constexpr std::chrono::milliseconds kLogoffGrace{3000};

class WinlogonProcess final : public LogonHost {
 public:
  // Takes ownership of `fd` and of the new eventfd; both are closed only by the destructor.
  WinlogonProcess(uint32_t id, pid_t pid, int fd, LogonHostEvents* events, fs::path home,
                  std::shared_ptr<SessionResources> resources)
      : id_(id),
        pid_(pid),
        fd_(fd),
        events_(events),
        stop_(eventfd(0, EFD_CLOEXEC)),
        home_(std::move(home)),
        resources_(std::move(resources)) {
    // The pid and home are recorded before the reader starts, and removed only after the host is
    // gone and its folder deleted.
    if (resources_) {
      resources_->AddProcess(pid_);
      resources_->AddFolder(home_);
    }
    reader_ = std::thread([this] { Read(); });
  }

  ~WinlogonProcess() override {
    SendWinlogonMessage(fd_, WinlogonLogoff{});
    // The host gets kLogoffGrace to run the library's log-off; only a host still running after
    // that is killed and waited on for two more seconds.
    if (!WaitForChild(pid_, Clock::now() + kLogoffGrace)) {
      MarkChildStopping(pid_);
      kill(pid_, SIGKILL);
      WaitForChild(pid_, Clock::now() + std::chrono::seconds(2));
    }
    uint64_t one = 1;
    // Waking the reader through the eventfd lets join return even if the pair has not yet read as
    // ended.
    if (write(stop_, &one, sizeof one) < 0) {
      // The reader also ends when the host's end closes, which it has by now.
    }
    if (reader_.joinable()) reader_.join();
    // The pair is closed only after the join, because the reader polls and reads this descriptor
    // until then.
    close(fd_);
    close(stop_);
    std::error_code ec;
    fs::remove_all(home_, ec);
    if (resources_) {
      resources_->RemoveProcess(pid_);
      resources_->RemoveFolder(home_);
    }
  }

  pid_t pid() const override { return pid_; }

 private:
  // Blocks with no timeout until the host writes, the pair ends, or the destructor signals the
  // eventfd.
  void Read() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // A stop from the destructor returns without calling OnHostEnded. Every other way out of the
      // loop reaches that call.
      if ((p[1].revents & POLLIN) != 0) return;
      std::optional<WinlogonMessage> m = ReceiveWinlogonMessage(fd_);
      // The loop also ends when no message can be read, which covers the host closing its end.
      if (!m || std::holds_alternative<WinlogonLoggedOff>(*m)) break;
      if (const auto* desktop = std::get_if<WinlogonShowDesktop>(&*m)) {
        events_->OnDesktop(id_, desktop->desktop == WinlogonShowDesktop::Desktop::kDefault);
      } else if (const auto* logged_on = std::get_if<WinlogonLoggedOn>(&*m)) {
        LogonOutcome outcome = events_->OnLoggedOn(id_, logged_on->user, logged_on->domain);
        using Kind = WinlogonLogonReply::Kind;
        // Any outcome other than kStay or kMoved is answered as kEnded.
        const Kind kind = outcome.kind == LogonOutcome::Kind::kStay    ? Kind::kStay
                          : outcome.kind == LogonOutcome::Kind::kMoved ? Kind::kMoved
                                                                       : Kind::kEnded;
        SendWinlogonMessage(fd_, WinlogonLogonReply{kind, outcome.default_display});
      } else if (std::holds_alternative<WinlogonDisconnect>(*m)) {
        events_->OnDisconnectRequest(id_);
      }  // the host's messages only
    }
    events_->OnHostEnded(id_);
  }

  const uint32_t id_;
  const pid_t pid_;
  const int fd_;
  LogonHostEvents* const events_;
  const int stop_;
  const fs::path home_;  // the host's HOME and runtime folder
  const std::shared_ptr<SessionResources> resources_;
  std::thread reader_;
};

}  // namespace

// If the symlink cannot be read, the result is the bare relative name "kavu-winlogon".
fs::path WinlogonProgramPath() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return self.parent_path() / "kavu-winlogon";
}

std::unique_ptr<LogonHost> WinlogonLauncher::Start(const LogonHostLaunch& launch,
                                                   ClientInfo& client, LogonHostEvents* events,
                                                   std::string* error) {
  int pair[2];
  // This failure path, like the spawn failure below, wipes the client's password, so no path
  // leaves it in `client`.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    *error = "no socket pair for the Winlogon host";
    client.WipePassword();
    return nullptr;
  }
  const std::string id = std::to_string(launch.session_id);
  // The socket descriptor number given here must match where the child finds the passed end of the
  // pair.
  std::vector<std::string> args = {program_.string(),
                                   "--session",
                                   id,
                                   "--winlogon-display",
                                   launch.winlogon_display,
                                   "--socket-fd",
                                   std::to_string(kHostSocketFd)};
  // One folder per session id, restricted to its owner. Errors are ignored, so a missing folder
  // surfaces only in the host.
  fs::path home = machine_.DataDirectory("sessions") / ("winlogon-" + id);
  std::error_code ec;
  fs::create_directories(home, ec);
  fs::permissions(home, fs::perms::owner_all, ec);
  // The environment is built from scratch; only LANG, LC_ALL, TZ and KAVU_DEBUG are copied from
  // the server's own.
  std::vector<std::string> env = {machine_.RootEnvironmentEntry(),
                                  std::string(kSessionEnvironmentName) + "=" + id,
                                  "DISPLAY=" + launch.winlogon_display,
                                  "QT_QPA_PLATFORM=xcb",
                                  "HOME=" + home.string(),
                                  "XDG_RUNTIME_DIR=" + home.string(),
                                  "PATH=/usr/local/bin:/usr/bin:/bin"};
  if (!launch.winlogon_authority.empty())
    env.push_back("XAUTHORITY=" + launch.winlogon_authority.string());
  for (const char* name : {"LANG", "LC_ALL", "TZ", "KAVU_DEBUG"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  ChildLaunch child;
  child.argv = std::move(args);
  child.env = std::move(env);
  child.output_to_stderr = true;
  child.pass_fd = pair[1];
  child.new_session = true;
  // A host whose terminal server is gone logs its session off (it reads that as the end of the
  // pair too; the signal also reaches a host that does not read).
  child.parent_death_signal = SIGTERM;
  std::string spawn_error;
  pid_t pid = SpawnChild(child, &spawn_error);
  // The server drops its copy of the child's end, so the pair reads as ended once the host's
  // process is gone.
  close(pair[1]);
  if (pid < 0) {
    close(pair[0]);
    client.WipePassword();
    *error = "cannot start " + program_.string() + ": " + spawn_error;
    return nullptr;
  }
  // The password is copied into the message before the client's copy is wiped.
  WinlogonConnect connect{client.user, client.domain, SecretText(client.password),
                          client.client_name};
  client.WipePassword();
  // A host that dies at once is seen by the reader as the end of the pair.
  SendWinlogonMessage(pair[0], connect);
  // Ownership of pair[0] passes to the WinlogonProcess.
  return std::make_unique<WinlogonProcess>(launch.session_id, pid, pair[0], events, home,
                                           resources_);
}

}  // namespace kavu::platform
