#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"

namespace kavu::setup {

inline constexpr std::string_view kWinlogonKey =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
inline constexpr std::string_view kClientLocalParamsKey =
    "SOFTWARE\\Brennholt\\Kavu\\Client\\LocalParams";
inline constexpr std::string_view kStandardGina = "MSGINA.DLL";
inline constexpr std::string_view kServerGina = "KAVU.DLL";
inline constexpr std::string_view kSsoGina = "KAVUSSO.DLL";
inline constexpr std::string_view kSavedGinaFile = "BRAX.CNF";

// The sign-on dialog's three methods, numbered as its result.
enum class SignOnMethod { kSingleSignOn = 1, kAlternate = 2, kNone = 3 };

// A logon library name that the logon library loads from the system folder: letters, digits,
// "_", "-" and "." only (no folder, no drive), not empty.
bool IsBareLibraryName(std::string_view name);

struct ClientSetupParts {
  platform::Registry* registry = nullptr;
  std::string store_path;
  // The Yes/No question of the client install; true for Yes.
  std::function<bool(const std::string& question)> ask;
  // The sign-on dialog, run modally; nullopt when it was not answered.
  std::function<std::optional<SignOnMethod>()> choose_method;
  // The relay dialog, run modally; it closes only after a good check.
  std::function<void()> relay_dialog;
  // Why a step failed or was left alone (the program writes it to stderr).
  std::function<void(const std::string& text)> report;
};

// Skarn's switches: each puts a logon library into the Winlogon chain or takes it out, or sets
// the client's sign-on mode, and ends. Every step that cannot read or write what it must makes
// the exit status non-zero.
class ClientSetup {
 public:
  explicit ClientSetup(ClientSetupParts parts) : parts_(std::move(parts)) {}

  // The program's whole run for its arguments (without the program name); the exit status.
  int Run(const std::vector<std::string>& args);

  // nullopt when the value cannot be read (a registry failure other than a missing key).
  std::optional<std::string> GetGinaDll();
  bool SetGinaDll(std::string_view name);
  std::string GetSavedGina();
  bool SaveGina(std::string_view name);

  bool InstallServerGina();
  bool RemoveServerGina();
  // `from_gui`: the sign-on dialog chose it, so no question is asked.
  bool InstallSsoGina(bool from_gui);
  bool RemoveClientGina();
  bool SetAlternateLogon(std::string_view value);

 private:
  void Report(const std::string& text) const {
    if (parts_.report) parts_.report(text);
  }

  ClientSetupParts parts_;
};

}  // namespace kavu::setup
