#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/termsrv/left_session_notice.h"

namespace kavu::seamless {

// The seamless windows a session reported to a client and did not remove; when the client's
// connection moves to another session they are reported gone, in one update.
class LeftSessionWindows final : public platform::LeftSessionNotice {
 public:
  std::string_view channel() const override;
  void Note(std::string_view message) override;
  std::vector<std::string> Leave() override;

 private:
  // A session that reports windows without end cannot make the server keep them all.
  static constexpr size_t kMaxShownWindows = 4096;
  std::set<std::string> shown_windows_;
};

}  // namespace kavu::seamless
