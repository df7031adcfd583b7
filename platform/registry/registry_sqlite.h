#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/machine/machine.h"
#include "platform/registry/registry.h"

namespace kavu::platform {

// The registry of an emulated machine: one SQLite file per hive below the machine's
// registry/ folder (HKCU per user in a folder of that user's own, registry/users/NAME/, 0700).
// A hive file stays open between calls;
// SQLite checks at the start of every transaction whether another process changed it, so
// every process sees the others' writes at once. Writes to HKLM and HKCR need the machine's
// administrator, writes to HKCU the user or the administrator.
//
// Some values are answered by the machine rather than stored, unless a stored value
// exists: ComputerName (the machine's name), NUMBER_OF_PROCESSORS (the online processors)
// and whatever a provider adds with AddDynamicValue. HKEY_PERFORMANCE_DATA is answered by
// the provider given to SetPerformanceDataProvider.
class SqliteRegistry final : public Registry {
 public:
  // `user` names the HKCU hive; empty takes KAVU_USER, else the process's own user name.
  explicit SqliteRegistry(const Machine& machine, std::string user = "");
  ~SqliteRegistry() override;

  using DynamicValue = std::function<std::optional<RegValue>()>;
  void AddDynamicValue(Hive hive, std::string_view key, std::string_view name,
                       DynamicValue provider);
  using PerformanceDataProvider =
      std::function<RegResult(std::string_view name, std::vector<uint8_t>* out)>;
  void SetPerformanceDataProvider(PerformanceDataProvider provider);

  const std::string& user() const { return user_; }

  // The folder of `user`'s HKCU hive, and making it theirs (uid and gid, 0700) with what root
  // wrote into it; false with `error` set when it stays someone else's.
  static std::filesystem::path UserHiveFolder(const Machine& machine, std::string_view user);
  static bool MakeUserHiveFolder(const Machine& machine, const std::string& user, uid_t uid,
                                 gid_t gid, std::string* error);

  RegResult OpenKey(Hive hive, std::string_view key) override;
  RegResult CreateKey(Hive hive, std::string_view key) override;
  RegResult DeleteKey(Hive hive, std::string_view key) override;
  RegResult DeleteTree(Hive hive, std::string_view key) override;
  RegResult QueryValue(Hive hive, std::string_view key, std::string_view name,
                       RegValue* out) override;
  RegResult SetValue(Hive hive, std::string_view key, std::string_view name,
                     const RegValue& value) override;
  RegResult DeleteValue(Hive hive, std::string_view key, std::string_view name) override;
  RegResult TakeValue(Hive hive, std::string_view key, std::string_view name,
                      RegValue* out) override;
  RegResult EnumKeys(Hive hive, std::string_view key, std::vector<std::string>* out) override;
  RegResult EnumValues(Hive hive, std::string_view key, std::vector<std::string>* out) override;

 private:
  struct Dynamic;
  struct Connection;
  class Db;

  std::filesystem::path HivePath(Hive hive) const;
  bool MayWrite(Hive hive) const;
  const Dynamic* FindDynamic(Hive hive, std::string_view key, std::string_view name) const;
  bool DynamicKeyExists(Hive hive, std::string_view key) const;

  Machine machine_;
  std::string user_;
  std::vector<Dynamic> dynamic_;
  PerformanceDataProvider perf_provider_;
  // Open hive files, kept between calls; one call at a time uses them.
  std::recursive_mutex connections_mutex_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace kavu::platform
