#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavu::platform {

// Turns a host name into a numeric address ("127.0.0.12", "::1").
class Resolver {
 public:
  virtual ~Resolver() = default;
  // A numeric address is returned as it stands; nullopt when the name is unknown.
  virtual std::optional<std::string> Resolve(std::string_view name) const = 0;
};

}  // namespace kavu::platform
