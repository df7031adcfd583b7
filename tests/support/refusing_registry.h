#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/text.h"
#include "tests/support/fake_registry.h"

namespace kavu::testing {

// A registry that refuses the writes `refuse` picks, as one without the rights would (`value` is
// nullopt when a key is created), and fails every read while `unreadable` is set. It forwards
// the rest to the registry given, or to its own in memory.
class RefusingRegistry final : public platform::Registry {
 public:
  using Hive = platform::Hive;
  using RegResult = platform::RegResult;
  using Refuse =
      std::function<bool(Hive, std::string_view key, std::optional<std::string_view> value)>;

  RefusingRegistry() : inner(own) {}
  explicit RefusingRegistry(platform::Registry& forward_to) : inner(forward_to) {}
  // Refuses creating `key` and writing its values, the key's name compared without case.
  RefusingRegistry(platform::Registry& forward_to, std::string_view key)
      : RefusingRegistry(forward_to) {
    refuse = [key = platform::ToUpperAscii(key)](Hive, std::string_view k,
                                                 std::optional<std::string_view>) {
      return platform::ToUpperAscii(k) == key;
    };
  }

  FakeRegistry own;  // where the writes go when no other registry is given
  platform::Registry& inner;
  Refuse refuse;
  bool unreadable = false;

  RegResult OpenKey(Hive h, std::string_view k) override { return inner.OpenKey(h, k); }
  RegResult CreateKey(Hive h, std::string_view k) override {
    return Refused(h, k, std::nullopt) ? platform::kErrorAccessDenied : inner.CreateKey(h, k);
  }
  RegResult DeleteKey(Hive h, std::string_view k) override { return inner.DeleteKey(h, k); }
  RegResult DeleteTree(Hive h, std::string_view k) override { return inner.DeleteTree(h, k); }
  RegResult QueryValue(Hive h, std::string_view k, std::string_view n,
                       platform::RegValue* out) override {
    return unreadable ? platform::kErrorBadDb : inner.QueryValue(h, k, n, out);
  }
  RegResult SetValue(Hive h, std::string_view k, std::string_view n,
                     const platform::RegValue& v) override {
    return Refused(h, k, n) ? platform::kErrorAccessDenied : inner.SetValue(h, k, n, v);
  }
  RegResult DeleteValue(Hive h, std::string_view k, std::string_view n) override {
    return inner.DeleteValue(h, k, n);
  }
  RegResult EnumKeys(Hive h, std::string_view k, std::vector<std::string>* o) override {
    return inner.EnumKeys(h, k, o);
  }
  RegResult EnumValues(Hive h, std::string_view k, std::vector<std::string>* o) override {
    return inner.EnumValues(h, k, o);
  }

 private:
  bool Refused(Hive h, std::string_view k, std::optional<std::string_view> n) const {
    return refuse && refuse(h, k, n);
  }
};

}  // namespace kavu::testing
