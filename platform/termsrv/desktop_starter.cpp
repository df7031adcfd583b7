#include "platform/termsrv/desktop_starter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/base/debug_log.h"
#include "platform/desktop/x_authority.h"
#include "platform/desktop/x_display.h"

namespace kavu::platform {

namespace {

// Displays of this server that start at the same time, at most.
constexpr int kConcurrentStarts = 4;

class StartTurn {
 public:
  StartTurn() {
    std::unique_lock<std::mutex> lock(mutex_);
    turn_.wait(lock, [] { return starting_ < kConcurrentStarts; });
    ++starting_;
  }
  ~StartTurn() {
    std::lock_guard<std::mutex> lock(mutex_);
    --starting_;
    turn_.notify_one();
  }
  StartTurn(const StartTurn&) = delete;
  StartTurn& operator=(const StartTurn&) = delete;

 private:
  static inline std::mutex mutex_;
  static inline std::condition_variable turn_;
  static inline int starting_ = 0;
};

// A display kept in the record of what the sessions hold while it runs.
class XDisplayDesktop final : public SessionDesktop {
 public:
  XDisplayDesktop(std::unique_ptr<XDisplay> display, std::shared_ptr<SessionResources> resources)
      : display_(std::move(display)),
        resources_(std::move(resources)),
        number_(display_->number()),
        wm_pid_(display_->wm_pid()),
        folder_(display_->state_directory()) {
    if (!resources_) return;
    resources_->AddDisplay(number_, display_->server_pid());
    if (wm_pid_ > 0) resources_->AddProcess(wm_pid_);
    resources_->AddFolder(folder_);
  }
  ~XDisplayDesktop() override {
    display_->Stop();
    std::error_code ec;
    if (!user_folder_.empty()) std::filesystem::remove_all(user_folder_, ec);
    if (!resources_) return;
    resources_->RemoveDisplay(number_);
    if (wm_pid_ > 0) resources_->RemoveProcess(wm_pid_);
    resources_->RemoveFolder(folder_);
    if (!user_folder_.empty()) resources_->RemoveFolder(user_folder_);
  }
  std::string name() const override { return display_->name(); }
  std::filesystem::path authority() const override { return display_->authority_file(); }

  bool GrantUser(const std::filesystem::path& file, uid_t uid, gid_t gid,
                 std::string* error) override {
    // A display that takes anyone has no cookie to give.
    if (!user_folder_.empty() || display_->authority_file().empty()) return true;
    const std::filesystem::path folder = file.parent_path();
    // A folder an earlier server left under the name goes; the new one is the user's alone.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (mkdir(folder.c_str(), 0700) != 0) {
      *error = "cannot make " + folder.string() + ": " + std::strerror(errno);
      return false;
    }
    user_folder_ = folder;
    if (resources_) resources_->AddFolder(user_folder_);
    const bool give = geteuid() == 0;
    if (give && chown(folder.c_str(), uid, gid) != 0) {
      *error = "cannot give " + folder.string() + " away: " + std::strerror(errno);
      return false;
    }
    std::string cookie = ReadXCookie(display_->authority_file(), number_);
    if (cookie.empty()) {
      *error = "no cookie for " + display_->name();
      return false;
    }
    const bool ok = WriteXAuthorityFile(
        file, number_, cookie,
        give ? std::optional<XAuthorityOwner>(XAuthorityOwner{uid, gid}) : std::nullopt, error);
    WipeXCookie(&cookie);
    return ok;
  }

 private:
  std::unique_ptr<XDisplay> display_;
  std::shared_ptr<SessionResources> resources_;
  const int number_;
  const pid_t wm_pid_;
  const std::filesystem::path folder_;
  std::filesystem::path user_folder_;  // the user's copy of the cookie
};

}  // namespace

DesktopStarter XDisplayDesktops(std::shared_ptr<SessionResources> resources) {
  return [resources](DesktopSize size, DesktopRole role,
                     std::string* error) -> std::unique_ptr<SessionDesktop> {
    DisplayOptions options;
    options.width = static_cast<int>(size.width);
    options.height = static_cast<int>(size.height);
    options.authorization = true;
    // Only the logon host and its library draw on the Winlogon desktop, none of them with GL.
    options.gl = role != DesktopRole::kWinlogon;
    const auto begin = std::chrono::steady_clock::now();
    std::unique_ptr<XDisplay> display;
    {
      // Many X servers and window managers coming up at once starve each other past what a
      // client waits for: the rest wait their turn here.
      StartTurn turn;
      display = XDisplay::Start(options, error);
    }
    if (!display) return nullptr;
    if (DebugEnabled("logon")) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - begin);
      DebugMark("logon", std::string(role == DesktopRole::kWinlogon ? "Winlogon" : "Default") +
                             " desktop " + display->name() + " up in " +
                             std::to_string(ms.count()) + " ms");
    }
    return std::make_unique<XDisplayDesktop>(std::move(display), resources);
  };
}

}  // namespace kavu::platform
