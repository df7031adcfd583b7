#include "logon/quellan.h"

#include "platform/loader/library.h"

namespace kavu::logon {

std::filesystem::path QuellanPath(const platform::Machine& machine, platform::Registry& registry) {
  std::optional<std::string> set = platform::ReadRegString(
      registry, platform::Hive::kLocalMachine, platform::kLocalParamsKey, kQuellanPathValue);
  if (set && std::filesystem::path(*set).is_absolute()) return *set;
  std::string error;
  std::filesystem::path found = platform::ResolveLibrary(machine, "QUELLAN.DLL", &error);
  return found.empty() ? machine.SystemDirectory() / "libquellan.so" : found;
}

template <typename F, typename R, typename... A>
R Quellan::Call(std::string_view name, R fallback, A... args) {
  std::string error;
  platform::Library library = platform::LoadLibrary(machine_, path_.string(), &error);
  if (!library.loaded()) return fallback;
  F f = reinterpret_cast<F>(library.GetProcAddress(name, &error));
  if (f == nullptr) return fallback;
  return f(args...);
}

// The answer is copied before the library goes; a null answer stays apart from an empty one.
std::optional<std::string> Quellan::Text(std::string_view name, int32_t session) {
  std::string error;
  platform::Library library = platform::LoadLibrary(machine_, path_.string(), &error);
  if (!library.loaded()) return std::string();
  auto f = reinterpret_cast<PFN_QUELLAN_SESSION_TEXT>(library.GetProcAddress(name, &error));
  if (f == nullptr) return std::string();
  const char* text = f(session);
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

int32_t Quellan::GetMySessionId() {
  return Call<PFN_QUELLAN_MY_SESSION_ID>("mysessionid", int32_t{-1});
}

int32_t Quellan::GetSessionState(int32_t session) {
  return Call<PFN_QUELLAN_SESSION_STATE>("session_state", int32_t{-1}, session);
}

std::string Quellan::GetClientName(int32_t session) {
  return session == 0 ? "" : Text("client_name", session).value_or("");
}

std::string Quellan::GetApplicationName(int32_t session) {
  return session == 0 ? "" : Text("application_name", session).value_or("");
}

std::optional<std::string> Quellan::GetInitialProgram(int32_t session) {
  if (session == 0) return std::string();
  return Text("initial_program", session);
}

std::string Quellan::GetWorkingDirectory(int32_t session) {
  return session == 0 ? "" : Text("working_directory", session).value_or("");
}

std::string Quellan::GetClientIPAddress(int32_t session) {
  return session == 0 ? "Console" : Text("client_ip_address", session).value_or("");
}

}  // namespace kavu::logon
