#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "platform/eventlog/event_log.h"
#include "platform/registry/registry.h"

namespace kavu::shared {

// The event source of the registry and performance data units.
inline constexpr char kComponentErrorSource[] = "TESSARD";

// Writes one error entry under "TESSARD" with the strings "TESSARD" and `text`. Nothing is
// written, and nothing fails, without a log or when the log refuses the entry.
void ReportComponentError(platform::EventLog* log, std::string_view text);

// The system's text for a result code, line end included; empty when there is none.
std::string GetNetErrorText(uint32_t code);
// "Error <code> : <system text>", or "Error <code>" when the system has no text for it.
std::string ErrorCodeText(uint32_t code);

// A registry failure.
class ERegistryException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A registry failure with the result code that caused it; the message is the code's error
// text, ":", and `message`.
class EExRegistryException : public ERegistryException {
 public:
  EExRegistryException(uint32_t error_code, const std::string& message);
  uint32_t ErrorCode() const { return error_code_; }

 private:
  uint32_t error_code_;
};

// A failure of a system call with its result code; the message is the code's error text.
class EOSError : public std::runtime_error {
 public:
  explicit EOSError(uint32_t error_code);
  uint32_t ErrorCode() const { return error_code_; }

 private:
  uint32_t error_code_;
};

// Registry access below one root key, with a multi-string reader that waits out a registry
// that does not answer.
class TExRegistry {
 public:
  static constexpr int kMaxRetries = 20;
  static constexpr platform::Clock::Duration kRetryPause{100};

  TExRegistry(platform::Registry& registry, platform::Hive root, platform::EventLog* log,
              platform::Clock& clock);

  // Makes `key` the current key when it exists; false (and no current key) otherwise.
  bool OpenKeyReadOnly(std::string_view key);

  // Replaces `list` with the strings of a REG_MULTI_SZ value of the current key. Every
  // failing answer is asked again up to 20 times, 100 ms apart; throws EExRegistryException
  // when the value still cannot be read and ERegistryException for another type.
  void ReadStrings(std::string_view value_name, std::vector<std::string>* list);

 private:
  // One query of the current key; a fault of the call counts as ERROR_NOT_READY.
  platform::RegResult Query(std::string_view value_name, platform::RegValue* out, bool retrying);

  platform::Registry& registry_;
  platform::Hive root_;
  platform::EventLog* log_;
  platform::Clock& clock_;
  bool open_ = false;
  std::string key_;
};

}  // namespace kavu::shared
