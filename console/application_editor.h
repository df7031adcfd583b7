#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console/publisher_console.h"

namespace kavu::pellow {

// One server that hosts the application, as the editor holds it.
struct ServerRow {
  std::string server;
  std::string command_line;
  std::string directory;
  std::string max_sessions;
};

// The balancing flags in .LDI line order.
enum Balancing { kCpuWeighting, kMemory, kProcessor, kPageFile, kSessionCount };

// The state and commands of one application editor, without a display. The form shows these
// values and passes every change in.
class ApplicationEditor {
 public:
  // Gives the icon text (upper-case hexadecimal .ico bytes) of a program file.
  using IconReader = std::function<std::string(const std::string& file)>;

  ApplicationEditor(PublisherConsole& console, IconReader icon_from_file);

  // `chosen` is the program file picked, empty when the dialog was cancelled. False when the
  // editor is to close.
  bool NewApplication(const std::string& chosen);
  void LoadApplicationFiles(const std::string& line);
  void ShowApplication(const std::string& line, bool description_editable);
  void ResetServerArrays();

  // A click on server `index` of the check list, and its tick.
  void ClickServer(size_t index);
  void SetTicked(size_t index, bool ticked);
  void SetCommandLine(const std::string& text);
  void SetDirectory(const std::string& text);
  void SetMaxSessions(int value);
  void SetGroup(const std::string& group);
  void SetDescription(const std::string& text);
  void SetBalancing(Balancing flag, bool on);
  void SetWindowMode(int mode);
  void SetForceTls(bool on);
  void SetRelay(const std::string& text);
  void SetDevice(size_t device, bool on);
  void AddExtension(const std::string& text);
  void DeleteExtension(std::optional<size_t> index);
  void UnlockDescription();
  // The field locks again when it loses the focus after an unlock; its text stays.
  void DescriptionFocusLost();
  void SetIconHex(const std::string& hex);

  // Writes the application's files and APPS.VLX; false when it stopped or the store failed.
  bool Apply();
  // "&Ok": true when the editor is to close.
  bool Ok();
  // "&Cancel": true when the editor is to close.
  bool Cancel();

  const std::vector<std::string>& servers() const { return servers_; }
  const std::vector<std::string>& groups() const { return console_.groups(); }
  const std::vector<bool>& ticked() const { return ticked_; }
  const std::vector<ServerRow>& rows() const { return rows_; }
  std::optional<size_t> current_row() const { return current_row_; }
  std::optional<size_t> selected_server() const { return selected_server_; }
  bool server_fields_enabled() const { return server_fields_enabled_; }
  const std::string& icon_hex() const { return icon_hex_; }
  const std::array<bool, 5>& balancing() const { return balancing_; }
  const std::string& group() const { return group_; }
  const std::string& reference() const { return reference_; }
  const std::string& description() const { return description_; }
  const std::string& title() const { return title_; }
  bool description_locked() const { return description_locked_; }
  const std::vector<std::string>& extensions() const { return extensions_; }
  int window_mode() const { return window_mode_; }
  bool force_tls() const { return force_tls_; }
  const std::string& relay() const { return relay_; }
  const std::array<bool, 3>& devices() const { return devices_; }
  bool apply_enabled() const { return apply_enabled_; }
  void set_apply_enabled(bool on) { apply_enabled_ = on; }
  void set_title(std::string title) { title_ = std::move(title); }

  static bool HasInvalidDescriptionChar(const std::string& text);
  // The message for a field that holds "," or "|".
  static std::string SeparatorMessage(const std::string& field);

 private:
  bool RejectSeparators(const std::string& field, const std::string& text);
  void StoreField(const std::function<void(ServerRow&)>& change);
  std::optional<size_t> ServerIndex(const std::string& name) const;
  StoreStatus WriteFiles(const std::string& line, const std::vector<std::string>& hosts);

  PublisherConsole& console_;
  IconReader icon_from_file_;
  std::vector<std::string> servers_;
  std::vector<bool> ticked_;
  std::vector<ServerRow> rows_;
  std::optional<size_t> current_row_;
  std::optional<size_t> selected_server_;
  bool server_fields_enabled_ = false;
  std::string icon_hex_;
  std::array<bool, 5> balancing_{};
  std::string shown_line_;
  std::string shown_description_;
  bool description_reopened_ = false;
  bool description_locked_ = true;
  std::string title_;
  std::string group_;
  std::string reference_;
  std::string description_;
  std::vector<std::string> extensions_;
  int window_mode_ = 0;
  bool force_tls_ = false;
  std::string relay_;
  std::array<bool, 3> devices_{};
  bool apply_enabled_ = false;
};

}  // namespace kavu::pellow
