/*
 * Turns the command line into an entry mode and holds the work behind the modes without a window.
 * ChooseEntry maps the first argument to a mode, title and options; SetUpFarmRelay gives the
 * folder modes their relay before the farm client is used; RegisterFileType writes the launch-file
 * type under HKCR and as a desktop mime type; RunSilentFolderBuild joins relay, account and folder
 * for the silent build.
 */
#include "client/program_entry.h"

#include "client/client_settings.h"
#include "client/logon_account.h"
#include "platform/accounts/account_store.h"
#include "platform/base/text.h"

namespace kavu::client {

namespace fs = std::filesystem;
using platform::Hive;

Entry ChooseEntry(const std::vector<std::string>& args) {
  Entry e;
  if (args.empty()) {
    e.mode = EntryMode::kConfiguration;
    e.title = kConfigurationTitle;
    return e;
  }
  const std::string& first = args[0];
  // Only /CONFIG ignores case; the other words must match exactly, e.g. "assocme" ends at once.
  if (platform::EqualsNoCase(first, "/CONFIG")) {
    e.mode = EntryMode::kConfiguration;
    e.title = kConfigurationTitle;
    e.admin_tabs = true;
  } else if (first == "ASSOCME") {
    e.mode = EntryMode::kAssociate;
  } else if (first == "MAKEFOLDER") {
    // Only an exact second argument "SILENT" picks the silent mode; any other second word gives
    // the windowed build.
    bool silent = args.size() > 1 && args[1] == "SILENT";
    e.mode = silent ? EntryMode::kMakeFolderSilent : EntryMode::kMakeFolder;
    if (!silent) e.title = "Locating Kavu Applications";
  } else if (first == "FINDHOST") {
    e.mode = EntryMode::kFindHost;
    e.title = "Locating Kavu Servers";
  } else if (first == "RDP" && args.size() > 1) {
    e.mode = EntryMode::kSession;
    e.launch_file = args[1];
    if (args.size() > 2) e.document = args[2];
  }
  return e;
}

bool IsAdministrator(const platform::Machine& machine, std::string_view user) {
  // root is accepted without reading the account store.
  if (user == "root") return true;
  std::optional<platform::AccountDatabase> db = platform::AccountStore(machine).Read();
  // An unreadable account store counts as not an administrator.
  if (!db) return false;
  for (const std::string& group : db->GroupsOf(user)) {
    if (platform::EqualsNoCase(group, "Administrators")) return true;
  }
  return false;
}

void RegisterFileType(platform::Registry& registry, const platform::Machine& machine,
                      const fs::path& program, const ClientLog& log) {
  // For a program at /opt/tavik this gives "/opt/tavik" RDP "%1", where %1 takes the opened file's
  // path.
  std::string command = "\"" + program.string() + "\" RDP \"%1\"";
  auto put = [&](std::string_view key, std::string_view name, const platform::RegValue& value) {
    platform::RegResult r = registry.CreateKey(Hive::kClassesRoot, key);
    // SetValue only after CreateKey succeeded; either failure is logged with the registry code and
    // the next entry is still written.
    if (r == platform::kErrorSuccess) r = registry.SetValue(Hive::kClassesRoot, key, name, value);
    if (r != platform::kErrorSuccess) {
      log.AddToLog("Cannot write HKCR\\" + std::string(key) + " (registry error " +
                   std::to_string(r) + ")");
    }
  };
  using platform::RegValue;
  put("Applications\\TAVIK.EXE\\Shell\\Open\\Command", "", RegValue::Sz(command));
  put("TAVIK", "", RegValue::Sz("Kavu Seamless RDP File"));
  put("TAVIK", "EditFlags", RegValue::Binary({0x00, 0x00, 0x01, 0x00}));
  put("TAVIK\\DefaultIcon", "", RegValue::Sz(program.string() + ",0"));
  put("TAVIK\\shell\\open\\command", "", RegValue::Sz(command));
  std::string clsid_key = "CLSID\\" + std::string(kLaunchFileClsid);
  // An existing CLSID tree is removed whole and not written again here.
  if (registry.OpenKey(Hive::kClassesRoot, clsid_key) == platform::kErrorSuccess) {
    registry.DeleteTree(Hive::kClassesRoot, clsid_key);
  }
  put("TAVIK\\CLSID", "", RegValue::Sz(kLaunchFileClsid));
  put(".TAVIK", "", RegValue::Sz("TAVIK"));
  put(".TAVIK", "Content Type", RegValue::Sz(kLaunchFileMimeType));
  put(".TAVIK", "ProdID", RegValue::Sz("TAVIK"));
  put(".TAVIK\\PersistentHandler", "", RegValue::Sz(kLaunchFileClsid));
  if (registry.CreateKey(Hive::kClassesRoot, ".TAVIK\\OpenWith\\TAVIK.EXE") !=
      platform::kErrorSuccess) {
    log.AddToLog("Cannot write HKCR\\.TAVIK\\OpenWith\\TAVIK.EXE");
  }

  // The same type for the desktop: a mime type and the entry that handles it, for every user.
  fs::path data = platform::MachineShellDataDirectory(machine);
  std::string error;
  std::error_code ec;
  // Its error code is not checked.
  fs::create_directories(data / "applications", ec);
  platform::DesktopEntry handler;
  handler.name = "Kavu Seamless RDP Client";
  handler.comment = "Opens a Kavu launch file";
  handler.exec = {program.string(), "RDP"};
  // %f appends the one file path after RDP, matching the HKCR command's argument order.
  handler.exec_field_code = "%f";
  handler.mime_types = {std::string(kLaunchFileMimeType)};
  handler.no_display = true;
  platform::MimeType type;
  type.type = kLaunchFileMimeType;
  type.comment = "Kavu Seamless RDP File";
  type.globs = {"*.tavik"};
  // Short-circuits: the first failing step skips the rest and leaves its message in error.
  bool ok = platform::WriteDesktopEntry(data / "applications" / "tavik.desktop", handler, &error) &&
            platform::WriteMimePackage(data / "mime", "kavu-tavik", {type}, &error) &&
            platform::RefreshMimeDatabase(data / "mime", &error);
  if (!ok) log.AddToLog("Cannot register the launch file type: " + error);
}

void SetUpFarmRelay(EntryMode mode, FarmCommandClient& client, platform::Registry& registry) {
  // A launch sets its own relay, and the find-host dialog asks the host that was typed.
  if (mode != EntryMode::kMakeFolder && mode != EntryMode::kMakeFolderSilent) return;
  client.SetRelay(ReadClientParam(registry, "SSLRelayAddress"),
                  ReadClientParam(registry, "SSLPort"));
}

std::optional<FolderOutcome> RunSilentFolderBuild(
    FarmCommandClient& client, platform::Registry& registry, const platform::Machine& machine,
    const ClientLog& log, const platform::UserShell& shell, const fs::path& program,
    ApplicationFolder::Notify notify, ApplicationFolder::PngCopy png_copy) {
  SetUpFarmRelay(EntryMode::kMakeFolderSilent, client, registry);
  Account account = GetLogonAccount(registry, machine);
  // With either part empty no folder object is made and no server is asked.
  if (account.user.empty() || account.domain.empty()) return std::nullopt;
  ApplicationFolder folder(client, registry, machine, log, shell, program);
  folder.set_silent(true);
  folder.set_notify(std::move(notify));
  folder.set_png_copy(std::move(png_copy));
  // Silent mode, with the caller's message and PNG callbacks.
  return folder.BuildApplicationFolder(account.user, account.domain);
}

}  // namespace kavu::client
