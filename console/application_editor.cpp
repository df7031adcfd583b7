/*
 * Holds the editing state of one published application in the console and writes it back to the
 * store: group, reference, description and icon, one row per farm server with command line,
 * directory and session limit, balancing flags, session options and file extensions.
 * NewApplication starts from a chosen executable and calls ShowApplication itself;
 * LoadApplicationFiles reads an existing application's files into the same state. ShowApplication
 * pads the rows to one per server and ticks the servers that have a row. The setters change only
 * this state and enable Apply. Apply validates, then WriteFiles replaces the application's files
 * in one container edit, adding APPS.VLX only while the description is unlocked; a successful
 * Apply locks the description, and Ok returns that lock.
 */
#include "console/application_editor.h"

#include <chrono>
#include <ctime>
#include <random>

#include "platform/base/text.h"
#include "shared/db_file_container.h"
#include "shared/farm_files.h"

namespace kavu::pellow {
namespace {

constexpr size_t kMaxProgramName = 20;
constexpr int kMaxSessionLimit = 32768;

std::tm LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's struct instead of a shared static one.
  localtime_r(&now, &local);
  return local;
}

int DrawNumber() {
  // Seeded once from random_device on first use, so draws run on from call to call; DrawNumber
  // yields 0 to 9999 inclusive.
  static std::mt19937 engine{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 9999)(engine);
}

const char* Flag(bool on) { return on ? "1" : "0"; }

}  // namespace

ApplicationEditor::ApplicationEditor(PublisherConsole& console, IconReader icon_from_file)
    : console_(console),
      icon_from_file_(std::move(icon_from_file)),
      servers_(console.farm_servers()),
      ticked_(servers_.size(), false) {
  // servers_ is a copy of the farm list taken at construction, and ticked_ has one entry per
  // server, so an index checked against either size is valid for both.
  ResetServerArrays();
}

void ApplicationEditor::ResetServerArrays() {
  rows_.clear();
  current_row_.reset();
  icon_hex_.clear();
  // The first four balancing flags start off and the fifth starts on.
  balancing_ = {false, false, false, false, true};
}

bool ApplicationEditor::NewApplication(const std::string& chosen) {
  if (chosen.empty()) return false;
  // Splits at the last slash or backslash: "C:\Apps\calc.exe" gives folder "C:\Apps\" and name
  // "calc.exe", whose 8 characters are within the limit.
  const size_t slash = chosen.find_last_of("\\/");
  const std::string folder = slash == std::string::npos ? "" : chosen.substr(0, slash + 1);
  const std::string name = chosen.substr(folder.size());
  if (name.size() > kMaxProgramName) {
    console_.prompts().show(BoxKind::kError,
                            "Maximum filename length (exluding path) is 20 characters\r\n"
                            "Please try renaming the executable");
    return false;
  }
  ResetServerArrays();
  std::string icon = icon_from_file_ ? icon_from_file_(chosen) : "";
  if (servers_.empty()) {
    console_.prompts().show(BoxKind::kWarning,
                            "Sorry, there does not appear to be a valid\r\n"
                            "lits of Kavu servers yet !");
    return true;
  }
  // Only the console's own machine gets a row filled in, with the chosen path as command line, its
  // folder as directory and "0" as the session limit; the icon is kept only in that case.
  if (auto own = ServerIndex(console_.machine_name())) {
    icon_hex_ = icon;
    rows_.push_back({console_.machine_name(), chosen, folder, "0"});
    ticked_[*own] = true;
  }
  reference_ = ChooseApplicationReference(console_.store_path(), LocalNow, DrawNumber);
  title_.clear();
  // The group "Everyone", an empty description and the editable flag make ShowApplication pick
  // that group if the console has it and leave the description open for typing.
  ShowApplication("Everyone," + reference_ + ",," + icon_hex_, true);
  apply_enabled_ = true;
  return true;
}

void ApplicationEditor::LoadApplicationFiles(const std::string& line) {
  AppEntry entry = ParseAppLine(line);
  // An icon field that is exactly "icon data" counts as no icon, so the loop below can read one
  // from the local executable.
  if (entry.icon_hex == "icon data") entry.icon_hex.clear();
  const std::string& ref = entry.reference;
  const std::string& store = console_.store_path();
  std::vector<std::string> lines;
  // If the hosts file cannot be read, the editor's state is left as it was.
  if (ReadContainerFile(store, HostsFileName(ref), &lines) != StoreStatus::kOk) return;
  ResetServerArrays();
  std::string icon = entry.icon_hex;
  for (const std::string& text : lines) {
    if (text.empty()) continue;
    HostEntry host = ParseHostLine(text);
    // Once an icon is known, no further files are read; otherwise it comes from the command line
    // of the row for this machine.
    if (icon.empty() && platform::EqualsNoCase(host.server, console_.machine_name()) &&
        icon_from_file_) {
      icon = icon_from_file_(host.command_line);
    }
    icon_hex_ = icon;
    rows_.push_back({host.server, host.command_line, host.working_directory, host.max_sessions});
  }
  // Extensions, session options and balancing are each replaced only when their file reads
  // successfully.
  if (ReadContainerFile(store, ExtensionsFileName(ref), &lines) == StoreStatus::kOk) {
    extensions_ = lines;
  }
  if (ReadContainerFile(store, SessionFileName(ref), &lines) == StoreStatus::kOk) {
    SessionSettings session = SessionSettingsFrom(lines);
    window_mode_ = 0;
    const std::string& mode = session.window_mode();
    // Only a single digit 0 to 4 is taken; "7", "12" or an empty value leave mode 0.
    if (mode.size() == 1 && mode[0] >= '0' && mode[0] <= '4') window_mode_ = mode[0] - '0';
    force_tls_ = session.force_tls() == "1";
    relay_ = session.relay();
    devices_ = {session.drives() == "1", session.printers() == "1", session.ports() == "1"};
  }
  if (ReadContainerFile(store, ResourcesFileName(ref), &lines) == StoreStatus::kOk) {
    ResourceLines resources = ResourceLinesFrom(lines, MissingResource::kOff);
    // Missing resource lines count as off, and a flag is set only when ResourceExactlyOn accepts
    // its line.
    for (size_t k = 0; k < kResourceLines; ++k) balancing_[k] = ResourceExactlyOn(resources[k]);
  }
}

void ApplicationEditor::ShowApplication(const std::string& line, bool description_editable) {
  shown_line_ = line;
  current_row_.reset();
  AppEntry entry = ParseAppLine(line);
  const std::vector<std::string>& groups = console_.groups();
  // The group is matched without regard to case; with no match it falls back to the first console
  // group, or to empty when there are none.
  group_ = groups.empty() ? "" : groups.front();
  for (const std::string& g : groups) {
    if (platform::EqualsNoCase(g, entry.group)) {
      group_ = g;
      break;
    }
  }
  reference_ = entry.reference;
  description_ = entry.description;
  shown_description_ = description_;
  while (rows_.size() < servers_.size()) rows_.push_back({});
  description_locked_ = !description_editable;
  std::fill(ticked_.begin(), ticked_.end(), false);
  std::optional<size_t> first;
  for (const ServerRow& row : rows_) {
    // Each server with a row is ticked, and the first one found is selected so the server fields
    // show its values.
    if (auto index = ServerIndex(row.server); index && !row.server.empty()) {
      ticked_[*index] = true;
      if (!first) first = index;
    }
  }
  if (first) ClickServer(*first);
}

std::optional<size_t> ApplicationEditor::ServerIndex(const std::string& name) const {
  return FindServer(servers_, name);
}

// The rows are scanned in order: a row for this server (name compared without case) is selected,
// or else the first empty row is claimed with blank fields and limit "0". When neither exists,
// current_row_ stays unset and the field setters change nothing.
void ApplicationEditor::ClickServer(size_t index) {
  if (index >= servers_.size()) return;
  selected_server_ = index;
  server_fields_enabled_ = ticked_[index];
  current_row_.reset();
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (platform::EqualsNoCase(rows_[i].server, servers_[index])) {
      current_row_ = i;
      return;
    }
    if (rows_[i].server.empty()) {
      rows_[i] = {servers_[index], "", "", "0"};
      current_row_ = i;
      return;
    }
  }
}

void ApplicationEditor::SetTicked(size_t index, bool ticked) {
  if (index >= ticked_.size()) return;
  ticked_[index] = ticked;
  apply_enabled_ = true;
}

// Apply is enabled even when no row is selected and the change is dropped.
void ApplicationEditor::StoreField(const std::function<void(ServerRow&)>& change) {
  if (current_row_) change(rows_[*current_row_]);
  apply_enabled_ = true;
}

void ApplicationEditor::SetCommandLine(const std::string& text) {
  // Command line and directory are cut to 255 characters.
  StoreField([&](ServerRow& row) { row.command_line = text.substr(0, 255); });
}

void ApplicationEditor::SetDirectory(const std::string& text) {
  StoreField([&](ServerRow& row) { row.directory = text.substr(0, 255); });
}

void ApplicationEditor::SetMaxSessions(int value) {
  // The limit is clamped: 40000 becomes 32768 and -3 becomes 0.
  value = std::clamp(value, 0, kMaxSessionLimit);
  StoreField([&](ServerRow& row) { row.max_sessions = std::to_string(value); });
}

void ApplicationEditor::SetGroup(const std::string& group) {
  group_ = group;
  apply_enabled_ = true;
}

void ApplicationEditor::SetDescription(const std::string& text) {
  // A locked description ignores typing; text longer than 60 characters is cut to 60.
  if (description_locked_) return;
  description_ = text.substr(0, 60);
  apply_enabled_ = true;
}

void ApplicationEditor::SetBalancing(Balancing flag, bool on) {
  balancing_[flag] = on;
  apply_enabled_ = true;
}

void ApplicationEditor::SetWindowMode(int mode) {
  window_mode_ = std::clamp(mode, 0, 4);
  apply_enabled_ = true;
}

void ApplicationEditor::SetForceTls(bool on) {
  force_tls_ = on;
  apply_enabled_ = true;
}

void ApplicationEditor::SetRelay(const std::string& text) {
  relay_ = text;
  apply_enabled_ = true;
}

void ApplicationEditor::SetDevice(size_t device, bool on) {
  if (device >= devices_.size()) return;
  devices_[device] = on;
  apply_enabled_ = true;
}

void ApplicationEditor::AddExtension(const std::string& text) {
  if (text.empty() || text == ".") return;
  // Leading dots are stripped, so "..txt" gives "txt"; a text of only dots finds no other
  // character, the index is clamped to the length, and the empty result is refused. The stored
  // extension is at most 6 characters.
  std::string extension = text.substr(std::min(text.find_first_not_of('.'), text.size()));
  if (extension.empty()) return;
  extensions_.push_back(extension.substr(0, 6));
  apply_enabled_ = true;
}

void ApplicationEditor::DeleteExtension(std::optional<size_t> index) {
  if (!index || *index >= extensions_.size()) return;
  extensions_.erase(extensions_.begin() + static_cast<long>(*index));
  apply_enabled_ = true;
}

// Reopens a locked description for editing; DescriptionFocusLost locks it again only when it was
// reopened this way.
void ApplicationEditor::UnlockDescription() {
  description_locked_ = false;
  description_reopened_ = true;
  apply_enabled_ = true;
}

void ApplicationEditor::DescriptionFocusLost() {
  if (!description_reopened_) return;
  description_reopened_ = false;
  description_locked_ = true;
}

void ApplicationEditor::SetIconHex(const std::string& hex) {
  icon_hex_ = hex;
  apply_enabled_ = true;
}

// Only ASCII letters, digits and spaces pass; an empty text passes here, and Apply checks
// emptiness separately.
bool ApplicationEditor::HasInvalidDescriptionChar(const std::string& text) {
  for (char c : text) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
    if (!ok) return true;
  }
  return false;
}

std::string ApplicationEditor::SeparatorMessage(const std::string& field) {
  std::string message = "The " + field +
                        " must not contain either\n\ra comma \",\" or the pipe \"|\" symbol as "
                        "these\n\rare used internally by Kavu.";
  // Only the command line and the default directory get the advice to publish a CMD script
  // instead.
  if (field == "Default directory" || field == "Command line") {
    message +=
        "\n\r\rIf you need to used them for this application\r\nthen you should create a CMD "
        "script and publish\r\nthat.  Refer to the manual for further details.";
  }
  return message;
}

// Returns true, after showing the error, when the text holds a comma or a pipe, since those
// separate the fields of the stored lines.
bool ApplicationEditor::RejectSeparators(const std::string& field, const std::string& text) {
  if (text.find_first_of(",|") == std::string::npos) return false;
  console_.prompts().show(BoxKind::kError, SeparatorMessage(field));
  return true;
}

bool ApplicationEditor::Apply() {
  if (!description_locked_ && description_.empty()) {
    console_.prompts().show(BoxKind::kWarning, "Please enter a description");
    return false;
  }
  // The character check runs even on a locked description.
  if (HasInvalidDescriptionChar(description_)) {
    console_.prompts().show(BoxKind::kError,
                            "You may only use characters a-z,A-Z,0-9 and spaces\r\n"
                            "for description names");
    return false;
  }
  apply_enabled_ = false;
  if (RejectSeparators("Group name", group_) || RejectSeparators("Executable name", reference_) ||
      RejectSeparators("Description", description_) || RejectSeparators("Relay address", relay_)) {
    return false;
  }
  for (const std::string& extension : extensions_) {
    if (RejectSeparators("Extension", extension)) return false;
  }
  const std::string line = FormatAppLine({group_, reference_, description_, icon_hex_});
  std::vector<std::string> hosts;
  for (const ServerRow& row : rows_) {
    auto index = ServerIndex(row.server);
    // Rows are skipped without a message when their server is blank, unknown or unticked, or when
    // the command line or directory is empty.
    if (row.server.empty() || !index || !ticked_[*index]) continue;
    if (row.command_line.empty() || row.directory.empty()) continue;
    if (RejectSeparators("Command line", row.command_line) ||
        RejectSeparators("Default directory", row.directory)) {
      return false;
    }
    hosts.push_back(
        FormatHostLine({row.server, row.command_line, row.directory, group_, row.max_sessions}));
  }
  // At least one row must survive the checks above, or nothing is written.
  if (hosts.empty()) {
    console_.prompts().show(BoxKind::kPlain, "Please specify at least 1 server");
    return false;
  }
  // A changed application line or description unlocks the description, so that WriteFiles also
  // rewrites the entry in APPS.VLX.
  if (line != shown_line_ || description_ != shown_description_) description_locked_ = false;
  const StoreStatus written = WriteFiles(line, hosts);
  if (written != StoreStatus::kOk) {
    // Nothing was written: the changes are still the editor's, to be applied again.
    console_.ReportStoreRefusal("The changes could not be saved", written);
    apply_enabled_ = true;
    return false;
  }
  // After a successful write the shown line and description become the new baseline for the next
  // comparison.
  description_locked_ = true;
  shown_line_ = line;
  shown_description_ = description_;
  console_.IncrementVersion();
  console_.LoadApplicationList();
  return true;
}

StoreStatus ApplicationEditor::WriteFiles(const std::string& line,
                                          const std::vector<std::string>& hosts) {
  std::vector<std::string> resources;
  // One "1" or "0" line per balancing flag, in flag order.
  for (bool on : balancing_) resources.push_back(Flag(on));
  // The session file holds, in this order, window mode, force-TLS flag, relay address and the
  // three device flags; LoadApplicationFiles reads them back from the same lines.
  const std::vector<std::string> session = {std::to_string(window_mode_),
                                            Flag(force_tls_),
                                            ConsoleRelayAddress(relay_),
                                            Flag(devices_[0]),
                                            Flag(devices_[1]),
                                            Flag(devices_[2])};
  // While the description is locked, only the four per-application files are replaced and APPS.VLX
  // is left untouched.
  const bool write_apps = !description_locked_;
  // One transaction: a reader never finds the application half written, and APPS.VLX is read
  // again so that a line that sync wrote meanwhile is neither lost nor doubled.
  StoreStatus status = EditContainer(console_.store_path(), [&](ContainerEditor& editor) {
    // The first file that is refused returns false at once and the remaining files are skipped.
    if (editor.Replace(HostsFileName(reference_), hosts) != StoreStatus::kOk ||
        editor.Replace(ResourcesFileName(reference_), resources) != StoreStatus::kOk ||
        editor.Replace(ExtensionsFileName(reference_), extensions_) != StoreStatus::kOk ||
        editor.Replace(SessionFileName(reference_), session) != StoreStatus::kOk) {
      return false;
    }
    if (!write_apps) return true;
    std::vector<std::string> apps;
    StoreStatus read = editor.Read(kAppsFile, &apps);
    // A missing APPS.VLX counts as an empty list; any other read failure stops the edit.
    if (read != StoreStatus::kOk && read != StoreStatus::kMissing) return false;
    // Every line with this reference is removed before the new one is added, so the application
    // ends up listed exactly once.
    std::erase_if(
        apps, [&](const std::string& old) { return ParseAppLine(old).reference == reference_; });
    apps.push_back(line);
    return editor.Replace(kAppsFile, apps) == StoreStatus::kOk;
  });
  return status;
}

bool ApplicationEditor::Ok() {
  // Pending changes are applied first; the result is the description lock, which is true after a
  // successful Apply.
  if (apply_enabled_ && !Apply()) return false;
  return description_locked_;
}

bool ApplicationEditor::Cancel() {
  // With no pending changes the editor closes without asking; otherwise the user's answer decides.
  if (!apply_enabled_) return true;
  return console_.prompts().ask("Discard the changes you have made ?");
}

}  // namespace kavu::pellow
