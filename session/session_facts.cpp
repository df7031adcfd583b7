/*
 * Answers the handler's questions about its session through the terminal server's calls. Each
 * direct query fetches one info class as raw bytes and reads them either as text cut at the first
 * NUL or as a 32-bit number at offset 0. A failed query turns into the interface's defaults: -1,
 * empty text or 0. The connection number and the started program come from the caller's row of the
 * session table, which is read only when a machine was given.
 */
#include "session/session_facts.h"

#include <optional>

#include "platform/base/byte_reader.h"
#include "platform/sessions/session_processes.h"
#include "platform/sessions/session_table.h"
#include "platform/sessions/wts_api.h"

namespace kavu::session {

namespace {

using platform::WtsInfoClass;

// The raw value of one query; nullopt when it failed.
std::optional<std::string> Query(uint32_t session, WtsInfoClass info_class) {
  char* buffer = nullptr;
  uint32_t bytes = 0;
  if (!platform::WTSQuerySessionInformationA(platform::WTS_CURRENT_SERVER_HANDLE, session,
                                             info_class, &buffer, &bytes))
    return std::nullopt;
  // The bytes are copied before the buffer is freed, and a null buffer gives an empty value.
  std::string value(buffer == nullptr ? "" : std::string(buffer, bytes));
  platform::WTSFreeMemory(buffer);
  return value;
}

// A text value without its closing NUL.
std::string Text(std::optional<std::string> value) {
  if (!value) return "";
  // With no NUL, find gives npos and the whole value is kept; "calc.exe\0" gives "calc.exe".
  return value->substr(0, value->find('\0'));
}

std::optional<uint32_t> U32(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return platform::ByteReader(*value).U32(0);
}

}  // namespace

int64_t WtsSessionFacts::CurrentSessionId() {
  std::optional<uint32_t> id =
      U32(Query(platform::WTS_CURRENT_SESSION, WtsInfoClass::WTSSessionId));
  // Widened to 64 bits, so every 32-bit id stays apart from the -1 of a failure.
  return id ? static_cast<int64_t>(*id) : -1;
}

std::string WtsSessionFacts::QueryInitialProgram(uint32_t session) {
  return Text(Query(session, WtsInfoClass::WTSInitialProgram));
}

std::string WtsSessionFacts::QueryUserName(uint32_t session) {
  return Text(Query(session, WtsInfoClass::WTSUserName));
}

WtsSessionFacts::WtsSessionFacts(const platform::Machine* machine)
    : machine_(machine), states_(machine) {
  // Without a machine, version_ stays null; OwnSession checks machine_ first, so it never reads
  // it.
  if (machine_ != nullptr) version_ = std::make_unique<platform::SessionTableVersion>(*machine_);
}

int WtsSessionFacts::QueryConnectState() {
  std::optional<uint32_t> state = states_.Read(platform::WTS_CURRENT_SESSION);
  return state ? static_cast<int>(*state) : 0;
}

std::optional<platform::SessionInfo> WtsSessionFacts::OwnSession() {
  const std::optional<uint32_t> id = platform::CurrentSessionId();
  if (machine_ == nullptr || !id) return std::nullopt;
  // The table is read again only when its version differs from the one the cached row was taken
  // under.
  return session_.Get(version_->Read(),
                      [&] { return platform::SessionTable(*machine_).Find(*id); });
}

uint32_t WtsSessionFacts::QueryConnectionNumber() {
  std::optional<platform::SessionInfo> s = OwnSession();
  return s ? s->connection : 0;
}

std::optional<platform::StartedProcess> WtsSessionFacts::QueryStartedProgram() {
  std::optional<platform::SessionInfo> s = OwnSession();
  // A pid of 0 or less means the starter has not recorded the program yet.
  if (!s || s->program.pid <= 0) return std::nullopt;
  return s->program;
}

bool WtsSessionFacts::LogoffSession() {
  return platform::WTSLogoffSession(platform::WTS_CURRENT_SERVER_HANDLE,
                                    platform::WTS_CURRENT_SESSION, false);
}

}  // namespace kavu::session
