#include "platform/termsrv/desktop_starter.h"

#include "platform/desktop/x_display.h"

namespace kavu::platform {

namespace {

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
    if (!resources_) return;
    resources_->RemoveDisplay(number_);
    if (wm_pid_ > 0) resources_->RemoveProcess(wm_pid_);
    resources_->RemoveFolder(folder_);
  }
  std::string name() const override { return display_->name(); }

 private:
  std::unique_ptr<XDisplay> display_;
  std::shared_ptr<SessionResources> resources_;
  const int number_;
  const pid_t wm_pid_;
  const std::filesystem::path folder_;
};

}  // namespace

DesktopStarter XDisplayDesktops(std::shared_ptr<SessionResources> resources) {
  return [resources](DesktopSize size, std::string* error) -> std::unique_ptr<SessionDesktop> {
    DisplayOptions options;
    options.width = static_cast<int>(size.width);
    options.height = static_cast<int>(size.height);
    std::unique_ptr<XDisplay> display = XDisplay::Start(options, error);
    if (!display) return nullptr;
    return std::make_unique<XDisplayDesktop>(std::move(display), resources);
  };
}

}  // namespace kavu::platform
