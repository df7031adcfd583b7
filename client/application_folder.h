#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client_log.h"
#include "client/farm_command_client.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry.h"
#include "platform/shell/shell.h"

namespace kavu::client {

inline constexpr std::string_view kFolderLocationValue = "FolderLocation";
inline constexpr std::string_view kFolderNameValue = "FolderName";
inline constexpr std::string_view kDefaultFolderName = "Kavu Applications";
inline constexpr std::string_view kShellFoldersKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
inline constexpr std::string_view kUserClassesKey = "SOFTWARE\\Classes";
inline constexpr std::string_view kResourcesFolder = ".Resources";
inline constexpr std::string_view kMarkerPrefix = "KAVU-";
// The shortcut's extension on a freedesktop desktop.
inline constexpr std::string_view kShortcutExtension = ".desktop";
// The mime package that holds the types of the applications' extensions.
inline constexpr std::string_view kApplicationsMimePackage = "kavu-applications";

// HKLM `FolderLocation`: "0" when empty or missing.
std::string GetFolderLocation(platform::Registry& registry);
// HKLM `FolderName`: "Kavu Applications" when empty or missing.
std::string GetFolderName(platform::Registry& registry);

// 1 to 60 characters of UTF-8, letters (of any script), digits and blanks, not all blanks.
bool IsValidApplicationName(std::string_view name);
// 1 to 6 ASCII letters, digits, "_", "+" and "-".
bool IsValidExtension(std::string_view ext);
// The mime type that stands for an application's extension (lower case).
std::string ExtensionMimeType(std::string_view ext);

// The bytes of an ICO file in hex text (two digits per byte); nullopt when the text is empty,
// not hex, or the bytes are no icon (header, directory and images inside the data).
std::optional<std::vector<uint8_t>> HexToIcon(std::string_view hex);

// What kind of box a message to the user is shown in.
enum class MessageKind { kInformation, kWarning, kError };

// How a build ended.
enum class FolderOutcome {
  kBuilt,             // the first usable reply was made into the folder
  kNoBase,            // the base folder is named but empty: nothing was done
  kNoServers,         // no server in the list
  kNoReply,           // no server gave a usable reply (failed or empty)
  kSharedKeyRefused,  // the silent build met the relay's refusal of the secret
};

// The "Kavu Applications" folder: one desktop entry per published application with its icon
// and launch file, and the applications' file types, under the user's profile.
class ApplicationFolder {
 public:
  static constexpr std::string_view kConfigureMessage =
      "Please configure your Kavu server(s) using the configuration tool";
  static constexpr std::string_view kSharedKeyMessage =
      "The VPN relay shared secret does not match!";
  static constexpr std::string_view kAllFailedMessage =
      "Could not communicate with your configured\r\nlist of Kavu servers.  Please check your "
      "config.";

  using Notify = std::function<void(MessageKind, std::string_view)>;
  // Writes a PNG picture of the icon file image to the path; false when it cannot.
  using PngCopy =
      std::function<bool(const std::vector<uint8_t>& icon, const std::filesystem::path& png)>;

  // `program` is the client's own program, which the entries start; `registry` holds the
  // user's HKCU.
  ApplicationFolder(FarmCommandClient& client, platform::Registry& registry,
                    const platform::Machine& machine, const ClientLog& log,
                    const platform::UserShell& shell, std::filesystem::path program);

  void set_silent(bool silent) { silent_ = silent; }
  void set_notify(Notify notify) { notify_ = std::move(notify); }
  // Desktops read no .ico: with a copier the entries show a PNG copy of each icon.
  void set_png_copy(PngCopy copy) { png_copy_ = std::move(copy); }
  // The pause between servers and entries (50 ms).
  void set_pause(std::chrono::milliseconds pause) { pause_ = pause; }

  FolderOutcome BuildApplicationFolder(std::string_view user, std::string_view domain);
  // Empties the folder and removes the associations, as the farm logon dialog does when it opens.
  void EmptyShortcutFolder();

  // The base folder for the location value; empty when it is named but empty, or (on an
  // emulated machine) lies outside the machine's root.
  std::filesystem::path BaseFolder() const;
  // The application folder F below the base.
  std::filesystem::path Folder(const std::filesystem::path& base) const;

  void make_empty_dtf(const std::filesystem::path& base);
  void Remove_old_assocs();
  // `resource_base` is F/.Resources/name; `name` names the application's entry.
  void AddFileAssociation(const std::filesystem::path& resource_base, std::string_view ext);
  bool CreateShortcut(const std::filesystem::path& target, const std::filesystem::path& link,
                      const std::filesystem::path& icon, std::string_view description,
                      const std::vector<std::string>& mime_types, bool marker);

 private:
  void ShowMessage(MessageKind kind, std::string_view text) const;
  void ProcessReply(std::string reply, std::string_view server,
                    const std::filesystem::path& folder);
  void ProcessEntry(std::string_view entry, std::string_view server,
                    const std::filesystem::path& folder, std::vector<platform::MimeType>* types);
  void Pause() const;
  bool WriteKey(std::string_view key, std::string_view value);

  FarmCommandClient& client_;
  platform::Registry& registry_;
  const platform::Machine& machine_;
  const ClientLog& log_;
  const platform::UserShell& shell_;
  std::filesystem::path program_;
  bool silent_ = false;
  Notify notify_;
  PngCopy png_copy_;
  std::chrono::milliseconds pause_{50};
};

// The launch file's three lines.
std::string LaunchFileText(std::string_view server, std::string_view key);

}  // namespace kavu::client
