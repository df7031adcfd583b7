#include "platform/termsrv/desktop_starter.h"

#include <mutex>
#include <thread>

#include "platform/desktop/x_display.h"

namespace kavu::platform {

namespace {

// A display that starts on a thread of its own, so that a session's desktops start at once;
// kept in the record of what the sessions hold while it runs.
class XDisplayDesktop final : public SessionDesktop {
 public:
  XDisplayDesktop(const DisplayOptions& options, std::shared_ptr<SessionResources> resources)
      : resources_(std::move(resources)), start_([this, options] {
          display_ = XDisplay::Start(options, &error_);
          if (!display_ || !resources_) return;
          resources_->AddDisplay(display_->number(), display_->server_pid());
          wm_pid_ = display_->wm_pid();
          if (wm_pid_ > 0) resources_->AddProcess(wm_pid_);
          resources_->AddFolder(display_->state_directory());
        }) {}
  ~XDisplayDesktop() override {
    Join();
    if (!display_) return;
    display_->Stop();
    if (!resources_) return;
    resources_->RemoveDisplay(display_->number());
    if (wm_pid_ > 0) resources_->RemoveProcess(wm_pid_);
    resources_->RemoveFolder(display_->state_directory());
  }
  bool Ready(std::string* error) override {
    Join();
    if (!display_) *error = error_;
    return display_ != nullptr;
  }
  std::string name() const override {
    Join();
    return display_ ? display_->name() : std::string();
  }

 private:
  void Join() const {
    std::call_once(joined_, [this] { start_.join(); });
  }

  std::shared_ptr<SessionResources> resources_;
  std::unique_ptr<XDisplay> display_;
  std::string error_;
  pid_t wm_pid_ = -1;  // the one recorded
  mutable std::once_flag joined_;
  mutable std::thread start_;  // last: it fills the members above
};

}  // namespace

DesktopStarter XDisplayDesktops(std::shared_ptr<SessionResources> resources) {
  return [resources](DesktopSize size, std::string*) -> std::unique_ptr<SessionDesktop> {
    DisplayOptions options;
    options.width = static_cast<int>(size.width);
    options.height = static_cast<int>(size.height);
    return std::make_unique<XDisplayDesktop>(options, resources);
  };
}

}  // namespace kavu::platform
