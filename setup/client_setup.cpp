/*
 * Carries out the client setup program's switches against the registry and the store's container
 * file. Run picks the action from the first argument and, for /SET and /REMOVE, from the second;
 * an unknown or missing switch does nothing and exits 0. Installing the server library saves the
 * replaced name in the container file for the removal to restore. The single sign-on library
 * instead keeps the replaced name in NextGINA. Restored names must be bare before they reach
 * GinaDLL, and every failure goes to the report callback and yields exit status 1.
 */
#include "setup/client_setup.h"

#include "platform/base/text.h"
#include "shared/db_file_container.h"

namespace kavu::setup {
namespace {

using platform::Hive;

std::string Upper(std::string_view text) { return platform::ToUpperAscii(text); }

}  // namespace

bool IsBareLibraryName(std::string_view name) {
  // Empty is rejected first, because the loop alone would accept it.
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

int ClientSetup::Run(const std::vector<std::string>& args) {
  const std::string first = args.empty() ? "" : args[0];
  const std::string second = args.size() > 1 ? args[1] : "";
  bool ok = true;
  if (first == "/GUI") {
    // An unanswered dialog exits with 1 and touches nothing.
    std::optional<SignOnMethod> method = parts_.choose_method();
    if (!method) return 1;
    switch (*method) {
      case SignOnMethod::kSingleSignOn:
        // The && short-circuits: if AlternateLogon cannot be written, the logon chain is left as
        // it was.
        ok = SetAlternateLogon("0") && InstallSsoGina(/*from_gui=*/true);
        break;
      case SignOnMethod::kAlternate:
        ok = SetAlternateLogon("1") && RemoveClientGina();
        break;
      case SignOnMethod::kNone:
        ok = SetAlternateLogon("0") && RemoveClientGina();
        break;
    }
  } else if (first == "/RELAY") {
    // The relay dialog gives no result, so /RELAY exits 0.
    parts_.relay_dialog();
  } else if (first == "/SET_ALTERNATE") {
    ok = SetAlternateLogon("1");
  } else if (first == "/SET") {
    if (second == "/CLIENT") {
      ok = SetAlternateLogon("0") && InstallSsoGina(/*from_gui=*/false);
    } else {
      ok = InstallServerGina();
    }
  } else if (first == "/REMOVE") {
    ok = second == "/CLIENT" ? RemoveClientGina() : RemoveServerGina();
  }
  return ok ? 0 : 1;
}

std::optional<std::string> ClientSetup::GetGinaDll() {
  platform::RegValue value;
  platform::RegResult result =
      parts_.registry->QueryValue(Hive::kLocalMachine, kWinlogonKey, "GinaDLL", &value);
  // A missing key or value reads as the standard library.
  if (result == platform::kErrorFileNotFound) return std::string(kStandardGina);
  if (result != platform::kErrorSuccess) {
    Report("The Winlogon key cannot be read (error " + std::to_string(result) + ")");
    return std::nullopt;
  }
  // A value that is not a string also counts as the standard library.
  return value.AsString().value_or(std::string(kStandardGina));
}

bool ClientSetup::SetGinaDll(std::string_view name) {
  platform::RegResult result = platform::WriteRegString(*parts_.registry, Hive::kLocalMachine,
                                                        kWinlogonKey, "GinaDLL", name);
  if (result != platform::kErrorSuccess) {
    Report("GinaDLL cannot be written (error " + std::to_string(result) + ")");
    return false;
  }
  return true;
}

std::string ClientSetup::GetSavedGina() {
  std::vector<std::string> lines;
  // A missing or unreadable file, or an empty first line, falls back to the standard library.
  if (ReadContainerFile(parts_.store_path, kSavedGinaFile, &lines) != StoreStatus::kOk ||
      lines.empty() || lines[0].empty()) {
    return std::string(kStandardGina);
  }
  return lines[0];
}

bool ClientSetup::SaveGina(std::string_view name) {
  // The file is replaced by a single line holding the name.
  StoreStatus status = ReplaceContainerFile(parts_.store_path, kSavedGinaFile, {std::string(name)});
  if (status != StoreStatus::kOk) {
    Report(std::string(kSavedGinaFile) + " cannot be written (" +
           std::string(StoreStatusText(status)) + ")");
    return false;
  }
  return true;
}

// Only the standard library (or none) is replaced: another vendor's library stays in place,
// and the old name is saved before the chain changes, so that the removal can put it back.
bool ClientSetup::InstallServerGina() {
  std::optional<std::string> current = GetGinaDll();
  if (!current) return false;
  // Names are compared upper-cased, so msgina.dll becomes MSGINA.DLL and is replaced; an empty
  // value counts as the standard library.
  const std::string gina = current->empty() ? std::string(kStandardGina) : Upper(*current);
  // When the server library is already in place nothing is saved, so a second run does not
  // overwrite the saved name with the server library's own.
  if (gina == kServerGina) return true;
  if (gina != kStandardGina) {
    Report("GinaDLL names " + *current + ", not the standard logon library: left unchanged");
    return false;
  }
  // The old name is saved first; if saving fails, GinaDLL is not changed.
  return SaveGina(gina) && SetGinaDll(kServerGina);
}

bool ClientSetup::RemoveServerGina() {
  std::optional<std::string> current = GetGinaDll();
  if (!current) return false;
  if (Upper(*current) != kServerGina) {
    Report("GinaDLL names " + *current + ", not the Kavu logon library: left unchanged");
    // Another library in place counts as success, because there is no server library to remove.
    return true;
  }
  std::string saved = Upper(GetSavedGina());
  // A saved name equal to the server library is not written back; GinaDLL stays as it is and the
  // call succeeds.
  if (saved == kServerGina) return true;
  // A saved name with a folder in it could make Winlogon load any file: take the standard one.
  if (!IsBareLibraryName(saved)) {
    Report(std::string(kSavedGinaFile) + " holds no bare library name: restoring " +
           std::string(kStandardGina));
    saved = kStandardGina;
  }
  return SetGinaDll(saved);
}

bool ClientSetup::InstallSsoGina(bool from_gui) {
  // Answering No is a success that changes nothing.
  if (!from_gui && !parts_.ask("Would you like to enable Single Sign On ?")) return true;
  std::optional<std::string> current = GetGinaDll();
  if (!current) return false;
  // The current name, upper-cased, becomes NextGINA; that is the standard library when GinaDLL was
  // missing.
  const std::string gina = Upper(*current);
  if (gina == kSsoGina) return true;
  // NextGINA is written before GinaDLL, so the next library in the chain is recorded before the
  // single sign-on library is put in front of it.
  if (platform::WriteRegString(*parts_.registry, Hive::kLocalMachine, kClientLocalParamsKey,
                               "NextGINA", gina) != platform::kErrorSuccess) {
    Report("NextGINA cannot be written");
    return false;
  }
  // The Winlogon key is not made here: a machine without it has no logon chain to join.
  platform::RegResult result = parts_.registry->SetValue(
      Hive::kLocalMachine, kWinlogonKey, "GinaDLL", platform::RegValue::Sz(kSsoGina));
  if (result != platform::kErrorSuccess) {
    Report("The Winlogon key cannot be opened (error " + std::to_string(result) + ")");
    return false;
  }
  return true;
}

bool ClientSetup::RemoveClientGina() {
  std::string next = platform::ReadRegString(*parts_.registry, Hive::kLocalMachine,
                                             kClientLocalParamsKey, "NextGina")
                         .value_or("");
  // An empty value skips the bare-name test and becomes the standard library below.
  if (!next.empty() && !IsBareLibraryName(next)) {
    Report("NextGINA holds no bare library name: restoring " + std::string(kStandardGina));
    next.clear();
  }
  return SetGinaDll(next.empty() ? kStandardGina : next);
}

bool ClientSetup::SetAlternateLogon(std::string_view value) {
  if (platform::WriteRegString(*parts_.registry, Hive::kLocalMachine, platform::kClientKey,
                               "AlternateLogon", value) != platform::kErrorSuccess) {
    Report("AlternateLogon cannot be written");
    return false;
  }
  return true;
}

}  // namespace kavu::setup
