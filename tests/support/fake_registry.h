#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/eventlog/event_log.h"
#include "platform/registry/registry.h"

namespace kavu::testing {

// An in-memory registry. `query_hook`, when set, is asked before every QueryValue and may
// answer in its place (return anything but nullopt) to make the registry fail on cue.
class FakeRegistry final : public platform::Registry {
 public:
  using Hook = std::function<std::optional<platform::RegResult>(
      platform::Hive, std::string_view key, std::string_view name)>;
  Hook query_hook;
  int query_count = 0;

  platform::RegResult OpenKey(platform::Hive hive, std::string_view key) override;
  platform::RegResult CreateKey(platform::Hive hive, std::string_view key) override;
  platform::RegResult DeleteKey(platform::Hive hive, std::string_view key) override;
  platform::RegResult DeleteTree(platform::Hive hive, std::string_view key) override;
  platform::RegResult QueryValue(platform::Hive hive, std::string_view key, std::string_view name,
                                 platform::RegValue* out) override;
  platform::RegResult SetValue(platform::Hive hive, std::string_view key, std::string_view name,
                               const platform::RegValue& value) override;
  platform::RegResult DeleteValue(platform::Hive hive, std::string_view key,
                                  std::string_view name) override;
  platform::RegResult EnumKeys(platform::Hive hive, std::string_view key,
                               std::vector<std::string>* out) override;
  platform::RegResult EnumValues(platform::Hive hive, std::string_view key,
                                 std::vector<std::string>* out) override;

 private:
  struct Key {
    std::string name;
    std::map<std::string, std::pair<std::string, platform::RegValue>> values;  // by upper name
    std::map<std::string, Key> children;                                       // by upper name
  };
  Key* Find(platform::Hive hive, std::string_view key, bool create);

  std::recursive_mutex mutex_;
  std::map<platform::Hive, Key> hives_;
};

// Keeps the entries written to it.
class FakeEventLog final : public platform::EventLog {
 public:
  bool Write(const platform::EventEntry& entry) override;
  std::vector<platform::EventEntry> entries() const;
  std::vector<std::string> Texts() const;  // each entry's strings joined by "|"

 private:
  mutable std::mutex mutex_;
  std::vector<platform::EventEntry> entries_;
};

}  // namespace kavu::testing
