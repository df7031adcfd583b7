#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/text.h"
#include "platform/net/hosts_resolver.h"
#include "platform/net/resolver.h"

namespace kavu::testing {

// Answers from a table of names (compared without case); numeric addresses pass through.
class FakeResolver final : public platform::Resolver {
 public:
  void Add(std::string_view name, std::string address) {
    std::lock_guard lock(mutex_);
    names_[platform::ToUpperAscii(name)] = std::move(address);
  }
  std::optional<std::string> Resolve(std::string_view name) const override {
    if (platform::IsNumericAddress(name)) return std::string(name);
    std::lock_guard lock(mutex_);
    auto it = names_.find(platform::ToUpperAscii(name));
    if (it == names_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> names_;
};

}  // namespace kavu::testing
