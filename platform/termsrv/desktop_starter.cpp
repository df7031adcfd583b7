#include "platform/termsrv/desktop_starter.h"

#include "platform/desktop/x_display.h"

namespace kavu::platform {

namespace {

class XDisplayDesktop final : public SessionDesktop {
 public:
  explicit XDisplayDesktop(std::unique_ptr<XDisplay> display) : display_(std::move(display)) {}
  std::string name() const override { return display_->name(); }

 private:
  std::unique_ptr<XDisplay> display_;
};

}  // namespace

DesktopStarter XDisplayDesktops() {
  return [](DesktopSize size, std::string* error) -> std::unique_ptr<SessionDesktop> {
    DisplayOptions options;
    options.width = static_cast<int>(size.width);
    options.height = static_cast<int>(size.height);
    std::unique_ptr<XDisplay> display = XDisplay::Start(options, error);
    if (!display) return nullptr;
    return std::make_unique<XDisplayDesktop>(std::move(display));
  };
}

}  // namespace kavu::platform
