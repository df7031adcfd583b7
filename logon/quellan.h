#pragma once

#include <filesystem>
#include <string_view>

#include "logon/session_facts.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry.h"

namespace kavu::logon {

// The session library's exports as this library calls them: C linkage, texts as NUL-ended
// bytes that stay valid until the next call of the same thread.
extern "C" {
typedef int32_t (*PFN_QUELLAN_MY_SESSION_ID)(void);
typedef int32_t (*PFN_QUELLAN_SESSION_STATE)(int32_t session);
typedef const char* (*PFN_QUELLAN_SESSION_TEXT)(int32_t session);
}

// HKLM LocalParams value naming the session library by full path; by default the file that
// "QUELLAN.DLL" names in the system directory.
inline constexpr std::string_view kQuellanPathValue = "QuellanPath";
std::filesystem::path QuellanPath(const platform::Machine& machine, platform::Registry& registry);

// Each call loads the library by its full path, calls the export, copies the answer and frees
// the library again.
class Quellan final : public SessionFacts {
 public:
  Quellan(platform::Machine machine, std::filesystem::path path)
      : machine_(std::move(machine)), path_(std::move(path)) {}

  int32_t GetMySessionId() override;
  int32_t GetSessionState(int32_t session) override;
  std::string GetClientName(int32_t session) override;
  std::string GetApplicationName(int32_t session) override;
  std::optional<std::string> GetInitialProgram(int32_t session) override;
  std::string GetWorkingDirectory(int32_t session) override;
  // "Console" for session 0.
  std::string GetClientIPAddress(int32_t session) override;

 private:
  template <typename F, typename R, typename... A>
  R Call(std::string_view name, R fallback, A... args);
  std::optional<std::string> Text(std::string_view name, int32_t session);

  platform::Machine machine_;
  std::filesystem::path path_;
};

}  // namespace kavu::logon
