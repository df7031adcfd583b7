/*
 * Turns registry and system result codes into error texts and exceptions, reports component faults
 * to the event log under the TESSARD source, and reads multi-string values through TExRegistry.
 * TExRegistry keeps an open flag and the key path set by OpenKeyReadOnly, and every Query passes
 * that path again. OpenKeyReadOnly must therefore succeed before ReadStrings, or every query
 * answers the invalid-handle code. ReadStrings retries failing queries with pauses from the
 * injected clock, logs how busy the registry was, and throws the exception types defined here.
 */
#include "shared/ex_registry.h"

namespace kavu::shared {

namespace {

// Returned by Query when no key is open; ErrorCodeText gives it the table's text for 6.
constexpr platform::RegResult kErrorInvalidHandle = 6;

struct SystemText {
  uint32_t code;
  const char* text;
};

// The texts of the result codes that the registry and performance data can return.
constexpr SystemText kSystemTexts[] = {
    {0, "The operation completed successfully."},
    {2, "The system cannot find the file specified."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {21, "The device is not ready."},
    {53, "The network path was not found."},
    {87, "The parameter is incorrect."},
    {170, "The requested resource is in use."},
    {234, "More data is available."},
    {259, "No more data is available."},
    {1009, "The configuration registry database is corrupt."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {1722, "The RPC server is unavailable."},
};

}  // namespace

void ReportComponentError(platform::EventLog* log, std::string_view text) {
  if (log == nullptr) return;
  platform::EventEntry entry;
  entry.source = kComponentErrorSource;
  entry.type = platform::EventType::kError;
  entry.strings = {kComponentErrorSource, std::string(text)};
  log->Write(entry);
}

// A linear search of the table; a code not in it, such as 9999, yields the empty text, which tells
// callers there is no text.
std::string GetNetErrorText(uint32_t code) {
  for (const SystemText& t : kSystemTexts) {
    if (t.code == code) return std::string(t.text) + "\r\n";
  }
  return "";
}

// For 5 the result is "Error 5 : Access is denied." followed by CR LF; for a code not in the table
// it is just "Error 9999".
std::string ErrorCodeText(uint32_t code) {
  std::string text = GetNetErrorText(code);
  std::string out = "Error " + std::to_string(code);
  return text.empty() ? out : out + " : " + text;
}

EExRegistryException::EExRegistryException(uint32_t error_code, const std::string& message)
    : ERegistryException(ErrorCodeText(error_code) + ":" + message), error_code_(error_code) {}

EOSError::EOSError(uint32_t error_code)
    : std::runtime_error(ErrorCodeText(error_code)), error_code_(error_code) {}

TExRegistry::TExRegistry(platform::Registry& registry, platform::Hive root, platform::EventLog* log,
                         platform::Clock& clock)
    : registry_(registry), root_(root), log_(log), clock_(clock) {}

bool TExRegistry::OpenKeyReadOnly(std::string_view key) {
  // Only whether OpenKey succeeded is kept; the key path is stored and sent again with every
  // query, and a failed open clears it.
  open_ = registry_.OpenKey(root_, key) == platform::kErrorSuccess;
  key_ = open_ ? std::string(key) : std::string();
  return open_;
}

platform::RegResult TExRegistry::Query(std::string_view value_name, platform::RegValue* out,
                                       bool retrying) {
  if (!open_) return kErrorInvalidHandle;
  // Any exception from the registry becomes ERROR_NOT_READY after a log entry, so ReadStrings
  // treats it like a busy answer and asks again.
  try {
    return registry_.QueryValue(root_, key_, value_name, out);
  } catch (const std::exception& e) {
    ReportComponentError(
        log_, retrying ? "Error " + std::string(e.what()) +
                             " returned in Registry routine during retry of READSTRINGS.  "
                             "Flagging NOT_READY to force another retry"
                       : "Error " + std::string(e.what()) +
                             " returned in Registry routine during READSTRINGS.  Flagging "
                             "NOT_READY to force retry");
    return platform::kErrorNotReady;
  }
}

void TExRegistry::ReadStrings(std::string_view value_name, std::vector<std::string>* list) {
  list->clear();
  platform::RegValue probe;
  platform::RegResult last = Query(value_name, &probe, false);
  int retries = 0;
  // At most kMaxRetries further queries, each after kRetryPause: up to 21 queries and 20 pauses in
  // all. Any answer other than success leads to a retry.
  while (last != platform::kErrorSuccess && retries < kMaxRetries) {
    clock_.SleepFor(kRetryPause);
    last = Query(value_name, &probe, true);
    ++retries;
  }
  // Logged whenever any retry happened, whether the last query succeeded or not.
  if (retries > 0) {
    ReportComponentError(log_,
                         last != platform::kErrorSuccess
                             ? "Registry access failed even after " + std::to_string(retries) +
                                   " retries. The system is extremely busy"
                             : "The system appears to be busy.  Registry access succeeded after " +
                                   std::to_string(retries) + " retries.");
  }
  if (last != platform::kErrorSuccess) {
    throw EExRegistryException(static_cast<uint32_t>(last), "Unable read MULTI_SZ value");
  }
  if (probe.type != platform::RegType::kMultiSz) {
    throw ERegistryException("String list expected");
  }
  // The data is read once more; a failure here leaves the list empty.
  platform::RegValue value;
  if (Query(value_name, &value, false) != platform::kErrorSuccess) return;
  const std::vector<uint8_t>& d = value.data;
  size_t at = 0;
  while (at < d.size()) {
    size_t end = at;
    while (end < d.size() && d[end] != 0) ++end;
    // An empty string (two NULs in a row) ends the list and any text after it is ignored; data
    // without a final NUL still yields its last string.
    if (end == at) break;
    list->emplace_back(reinterpret_cast<const char*>(d.data()) + at, end - at);
    at = end + 1;
  }
}

}  // namespace kavu::shared
