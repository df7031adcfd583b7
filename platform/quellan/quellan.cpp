#include "platform/quellan/quellan.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/sessions/session_processes.h"
#include "platform/sessions/wts_api.h"

#define QUELLAN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using kavu::platform::WtsInfoClass;

// The terminal server's answer for a session, nullopt when it gives none.
std::optional<std::string> Query(int session_id, WtsInfoClass info_class) {
  if (session_id < 0) return std::nullopt;
  char* buffer = nullptr;
  uint32_t bytes = 0;
  if (!kavu::platform::WTSQuerySessionInformationA(kavu::platform::WTS_CURRENT_SERVER_HANDLE,
                                                   static_cast<uint32_t>(session_id), info_class,
                                                   &buffer, &bytes))
    return std::nullopt;
  std::string value(buffer, bytes);
  kavu::platform::WTSFreeMemory(buffer);
  return value;
}

// A text answer without its closing NUL.
std::optional<std::string> QueryText(int session_id, WtsInfoClass info_class) {
  std::optional<std::string> value = Query(session_id, info_class);
  if (value) value->resize(std::strlen(value->c_str()));
  return value;
}

// Keeps `text` in the calling export's own buffer for this thread.
const char* Keep(std::string* buffer, std::string text) {
  *buffer = std::move(text);
  return buffer->c_str();
}

// The program's file name: the quoted part or the first word, after its last folder.
std::string ProgramName(const std::string& line) {
  std::string program;
  if (!line.empty() && line[0] == '"') {
    size_t end = line.find('"', 1);
    program = line.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  } else {
    program = line.substr(0, line.find_first_of(" \t"));
  }
  size_t folder = program.find_last_of("/\\:");
  return folder == std::string::npos ? program : program.substr(folder + 1);
}

// WTS_CLIENT_ADDRESS: a 32-bit family, then the address bytes (IPv4 from byte 2).
std::string AddressText(const std::string& record) {
  size_t offset = 0;
  uint32_t family = 0;
  if (!kavu::platform::ReadU32(record, &offset, &family) || record.size() < offset + 20) return {};
  const char* bytes = record.data() + offset;
  char text[INET6_ADDRSTRLEN] = {};
  if (family == 2 && inet_ntop(AF_INET, bytes + 2, text, sizeof text) != nullptr) return text;
  if (family == 23 && inet_ntop(AF_INET6, bytes, text, sizeof text) != nullptr) return text;
  return {};
}

}  // namespace

QUELLAN_EXPORT int mysessionid(void) {
  std::optional<uint32_t> id = kavu::platform::CurrentSessionId();
  return id && *id <= 0x7FFFFFFF ? static_cast<int>(*id) : -1;
}

QUELLAN_EXPORT int session_state(int session_id) {
  if (session_id < 0) return -1;
  // A logon library's reporting thread asks twice a round for the life of its Winlogon: the
  // terminal server is asked again only once the session table changed. The library stays
  // loaded once loaded, so the answers outlive the caller's free. Never destroyed: a thread may
  // still ask while the process exits.
  struct Kept {
    std::mutex mutex;
    std::optional<std::string> root;  // KAVU_ROOT the reader was made for
    std::unique_ptr<kavu::platform::ConnectStateReader> states;
  };
  static Kept& kept = *new Kept;
  std::lock_guard<std::mutex> lock(kept.mutex);
  const char* now = std::getenv("KAVU_ROOT");
  if (!kept.states || (now ? std::optional<std::string>(now) : std::nullopt) != kept.root) {
    kept.root = now ? std::optional<std::string>(now) : std::nullopt;
    std::optional<kavu::platform::Machine> machine = kavu::platform::Machine::FromEnvironment();
    kept.states =
        std::make_unique<kavu::platform::ConnectStateReader>(machine ? &*machine : nullptr);
  }
  std::optional<uint32_t> state = kept.states->Read(static_cast<uint32_t>(session_id));
  return state && *state <= 0x7FFFFFFF ? static_cast<int>(*state) : -1;
}

QUELLAN_EXPORT const char* client_name(int session_id) {
  thread_local std::string buffer;
  return Keep(&buffer, QueryText(session_id, WtsInfoClass::WTSClientName).value_or(""));
}

QUELLAN_EXPORT const char* application_name(int session_id) {
  thread_local std::string buffer;
  std::optional<std::string> program = QueryText(session_id, WtsInfoClass::WTSInitialProgram);
  return Keep(&buffer, program ? ProgramName(*program) : std::string());
}

QUELLAN_EXPORT const char* initial_program(int session_id) {
  thread_local std::string buffer;
  std::optional<std::string> program = QueryText(session_id, WtsInfoClass::WTSInitialProgram);
  if (!program || program->empty()) return nullptr;
  return Keep(&buffer, std::move(*program));
}

QUELLAN_EXPORT const char* working_directory(int session_id) {
  thread_local std::string buffer;
  return Keep(&buffer, QueryText(session_id, WtsInfoClass::WTSWorkingDirectory).value_or(""));
}

QUELLAN_EXPORT const char* client_ip_address(int session_id) {
  thread_local std::string buffer;
  std::optional<std::string> record = Query(session_id, WtsInfoClass::WTSClientAddress);
  return Keep(&buffer, record ? AddressText(*record) : std::string());
}
