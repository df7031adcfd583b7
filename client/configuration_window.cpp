/*
 * Builds the client's configuration dialog. The constructor creates seven tab pages, and each page
 * method stores its widgets in members that the later methods read. Load fills the Network,
 * Resources and Admin boxes from ReadClientSettings, then runs RelayChanged and ProxyChanged so
 * the relay and proxy boxes match the loaded text. Settings and Choice read the boxes back for
 * saving and for connecting. Save, Connect and Help go through the callbacks in
 * ConfigurationParts, so message boxes and the start of a session can be replaced. The window's
 * position is read from the user's registry hive at construction and written back in done.
 */
#include "client/configuration_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "platform/protect/data_protection.h"

namespace kavu::client {

namespace {

// Converts by explicit size, so a string_view that is not NUL-terminated converts exactly its
// bytes as UTF-8.
QString Q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
// Converts back through QString::toStdString, which gives UTF-8.
std::string S(const QString& text) { return text.toStdString(); }

// A label whose click, like its mnemonic, focuses its box.
class BuddyLabel : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  // Focus moves first, then the press goes on to QLabel so its own handling still runs.
  void mousePressEvent(QMouseEvent* event) override {
    if (buddy() != nullptr) buddy()->setFocus(Qt::MouseFocusReason);
    QLabel::mousePressEvent(event);
  }
};

// Where the window's position is kept for the user.
constexpr std::string_view kPlacementKey = "SOFTWARE\\Brennholt\\Kavu\\Client\\Kavuclient";

// The new layout is handed back through layout so the caller can add widgets below the optional
// word-wrapped note; with a null note the layout starts empty.
QGroupBox* Group(const char* title, const char* note, QVBoxLayout** layout) {
  auto* group = new QGroupBox(QString::fromUtf8(title));
  *layout = new QVBoxLayout(group);
  if (note != nullptr) {
    auto* label = new QLabel(QString::fromUtf8(note));
    label->setWordWrap(true);
    (*layout)->addWidget(label);
  }
  return group;
}

// The stretch under the group keeps the group at the top of a taller tab.
QWidget* Page(QGroupBox* group) {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(group);
  layout->addStretch();
  return page;
}

// An edit box by its object name EditN.
QLineEdit* Edit(int number) {
  auto* edit = new QLineEdit;
  // Names run Edit1, Edit2, …, so a box can be found by the number its field comment gives.
  edit->setObjectName(QStringLiteral("Edit%1").arg(number));
  return edit;
}

}  // namespace

// Each kind maps to its QMessageBox static with the configuration title; each call blocks until
// the box is closed.
void ShowMessageBox(QWidget* parent, MessageKind kind, const QString& text) {
  QString title = Q(kConfigurationTitle);
  switch (kind) {
    case MessageKind::kInformation:
      QMessageBox::information(parent, title, text);
      break;
    case MessageKind::kWarning:
      QMessageBox::warning(parent, title, text);
      break;
    case MessageKind::kError:
      QMessageBox::critical(parent, title, text);
      break;
  }
}

// The order of the constructor matters. Pages are built before save_buttons_ is indexed, Load runs
// after every widget it touches exists, and the size is fixed only after the content and the tab
// visibility are set.
ConfigurationWindow::ConfigurationWindow(ConfigurationParts parts, QWidget* parent)
    : QDialog(parent), parts_(std::move(parts)) {
  setObjectName(QStringLiteral("Form7"));
  setWindowTitle(Q(kConfigurationTitle));
  setWindowFlags(Qt::Dialog | Qt::WindowSystemMenuHint | Qt::WindowTitleHint |
                 Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
  auto* layout = new QVBoxLayout(this);
  pages_ = new QTabWidget;
  // Every tab shows at once: the window is as wide as its tabs.
  pages_->setUsesScrollButtons(false);
  pages_->addTab(GeneralPage(), QStringLiteral("General"));
  pages_->addTab(DisplayPage(), QStringLiteral("Display"));
  pages_->addTab(ProgramsPage(), QStringLiteral("Programs"));
  pages_->addTab(network_page_ = NetworkPage(), QStringLiteral("Network"));
  pages_->addTab(resources_page_ = ResourcesPage(), QStringLiteral("Resources"));
  pages_->addTab(admin_page_ = AdminPage(), QStringLiteral("Admin Options"));
  pages_->addTab(AboutPage(), QStringLiteral("About"));
  layout->addWidget(pages_);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* connect_button = new QPushButton(QStringLiteral("&Connect"));
  auto* cancel = new QPushButton(QStringLiteral("C&ancel"));
  auto* help = new QPushButton(QStringLiteral("&Help"));
  connect_button->setObjectName(QStringLiteral("Button1"));
  connect_button->setDefault(true);
  for (QPushButton* b : {connect_button, cancel, help}) buttons->addWidget(b);
  layout->addLayout(buttons);
  connect(connect_button, &QPushButton::clicked, this, &ConfigurationWindow::Connect);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(help, &QPushButton::clicked, this, [this] {
    if (parts_.help) parts_.help();
  });

  // Administrators only: the Admin Options page and the saves of it and of Network.
  bool admin = parts_.administrator;
  // The indexes follow the order in which SaveButton is called: NetworkPage gives 0, ResourcesPage
  // gives 1 and AdminPage gives 2. Resources' button stays enabled, but Save returns at once for
  // users who are not administrators.
  save_buttons_[0]->setVisible(admin);  // Network's
  save_buttons_[0]->setEnabled(admin);
  save_buttons_[2]->setEnabled(admin);  // Admin Options'
  // Network and Resources need admin_tabs, and Admin Options needs admin_tabs and an
  // administrator.
  pages_->setTabVisible(pages_->indexOf(network_page_), parts_.admin_tabs);
  pages_->setTabVisible(pages_->indexOf(resources_page_), parts_.admin_tabs);
  pages_->setTabVisible(pages_->indexOf(admin_page_), parts_.admin_tabs && admin);

  // Load sets boxes on the Network, Resources and Admin pages and, through RelayChanged, the relay
  // box on General, so every page has to exist first.
  Load();
  pages_->setCurrentIndex(0);
  computer_->setFocus();
  // Showing the General page focuses Computer.
  connect(pages_, &QTabWidget::currentChanged, this, [this](int index) {
    if (index == 0) computer_->setFocus();
  });
  // The size is fixed at the hint of the finished content, so the user cannot resize the dialog.
  setFixedSize(sizeHint());
  RestorePosition();
}

QWidget* ConfigurationWindow::GeneralPage() {
  QVBoxLayout* layout = nullptr;
  QGroupBox* group = Group("  General Options  ",
                           "Enter the name of the computer you wish to connect to in the edit box "
                           "below",
                           &layout);
  auto* form = new QFormLayout;
  // The rows make Edit1 to Edit4 and Label1 to Label4 in this order. The "&" prefix makes each
  // label's first letter the mnemonic that focuses its box.
  const std::pair<QLineEdit**, const char*> rows[] = {{&computer_, "Computer"},
                                                      {&user_, "Username"},
                                                      {&password_, "Password"},
                                                      {&domain_, "Domain"}};
  int number = 0;
  for (const auto& [edit, text] : rows) {
    *edit = Edit(++number);
    auto* label = new BuddyLabel(QStringLiteral("&") + QString::fromUtf8(text));
    label->setObjectName(QStringLiteral("Label%1").arg(number));
    label->setBuddy(*edit);
    form->addRow(label, *edit);
  }
  password_->setEchoMode(QLineEdit::Password);
  layout->addLayout(form);
  console_box_ =
      new QCheckBox(QStringLiteral("Connect to remote &console (XP or 2003 Server only)"));
  console_box_->setObjectName(QStringLiteral("CheckBox4"));
  relay_box_ = new QCheckBox(Q(RelayOption::kDefaultCaption));
  relay_box_->setObjectName(QStringLiteral("CheckBox1"));
  proxy_box_ = new QCheckBox(QStringLiteral("Connect via an &HTTP proxy"));
  proxy_box_->setObjectName(QStringLiteral("CheckBox3"));
  for (QCheckBox* b : {console_box_, relay_box_, proxy_box_}) layout->addWidget(b);
  // toggled also fires on setChecked from code, so relay_.checked follows the box whichever side
  // changes it.
  connect(relay_box_, &QCheckBox::toggled, this, [this](bool on) { relay_.checked = on; });
  connect(proxy_box_, &QCheckBox::clicked, this, &ConfigurationWindow::ProgramChanged);
  return Page(group);
}

QWidget* ConfigurationWindow::DisplayPage() {
  QVBoxLayout* layout = nullptr;
  QGroupBox* group =
      Group("  Display Options  ", "Select the size you would like the remote desktop to appear as",
            &layout);
  seamless_ = new QRadioButton(QStringLiteral("Seamless Application"));
  fixed_ = new QRadioButton(QStringLiteral("Fixed Size Window"));
  custom_ = new QRadioButton(QStringLiteral("Custom Size Window"));
  seamless_->setObjectName(QStringLiteral("RadioButton1"));
  fixed_->setObjectName(QStringLiteral("RadioButton2"));
  custom_->setObjectName(QStringLiteral("RadioButton3"));
  // Seamless starts disabled and is enabled only when both the command line and the working
  // directory hold text. Fixed is the default mode, with index 1 ("800 x 600") selected.
  seamless_->setEnabled(false);
  fixed_->setChecked(true);
  sizes_ = new QComboBox;
  sizes_->setObjectName(QStringLiteral("ComboBox1"));
  sizes_->addItems({"640 x 480", "800 x 600", "1024 x 768", "1280 x 1024"});
  sizes_->setCurrentIndex(1);
  width_ = new QSpinBox;
  height_ = new QSpinBox;
  // Custom sizes are held to 100 to 65535 and start at 640 by 480; Load disables them until Custom
  // is chosen.
  for (QSpinBox* spin : {width_, height_}) spin->setRange(100, 65535);
  width_->setValue(640);
  height_->setValue(480);
  auto* size_row = new QHBoxLayout;
  size_row->addWidget(new QLabel(QStringLiteral("Width")));
  size_row->addWidget(width_);
  size_row->addWidget(new QLabel(QStringLiteral("Height")));
  size_row->addWidget(height_);
  depth_ = new QComboBox;
  depth_->setObjectName(QStringLiteral("ComboBox2"));
  depth_->addItems({"256 Colour (8 bit)", "*High Colour (15 bit)", "*High Colour (16 bit)",
                    "*True Colour (24 bit)"});
  // Index 1, the 15-bit entry, is the default. Choice passes indexes, not texts, so reordering
  // either list changes what a stored index means.
  depth_->setCurrentIndex(1);
  for (QWidget* w : std::initializer_list<QWidget*>{seamless_, fixed_, sizes_, custom_}) {
    layout->addWidget(w);
  }
  layout->addLayout(size_row);
  layout->addWidget(new QLabel(QStringLiteral("Colour Depth")));
  layout->addWidget(depth_);
  layout->addWidget(
      new QLabel(QStringLiteral("*  These modes are NOT supported on Windows 2000 servers")));
  // clicked fires only on user action, so fixed_->setChecked above does not run SizeModeChanged,
  // and the sizes list starts enabled as Fixed needs.
  for (QRadioButton* r : {seamless_, fixed_, custom_}) {
    connect(r, &QRadioButton::clicked, this, &ConfigurationWindow::SizeModeChanged);
  }
  return Page(group);
}

QWidget* ConfigurationWindow::ProgramsPage() {
  QVBoxLayout* layout = nullptr;
  QGroupBox* group =
      Group("  Run This Program  ",
            "Optionally specify which application you will run in this connection", &layout);
  run_box_ = new QCheckBox(QStringLiteral("Run this application"));
  run_box_->setObjectName(QStringLiteral("CheckBox2"));
  layout->addWidget(run_box_);
  auto* form = new QFormLayout;
  command_line_ = Edit(5);
  working_directory_ = Edit(6);
  for (QLineEdit* edit : {command_line_, working_directory_}) {
    edit->setEnabled(false);
    // Both texts are checked on each change to either box; the boxes themselves stay disabled
    // until the run box is clicked.
    connect(edit, &QLineEdit::textChanged, this, [this] {
      seamless_->setEnabled(!command_line_->text().isEmpty() &&
                            !working_directory_->text().isEmpty());
    });
  }
  form->addRow(QStringLiteral("Command Line"), command_line_);
  form->addRow(QStringLiteral("Working Directory"), working_directory_);
  layout->addLayout(form);
  connect(run_box_, &QCheckBox::clicked, this, &ConfigurationWindow::ProgramChanged);
  return Page(group);
}

QPushButton* ConfigurationWindow::SaveButton() {
  auto* save = new QPushButton(QStringLiteral("&Save settings"));
  // Takes the list size before appending, so the names run SaveButton1 to SaveButton3 in creation
  // order.
  save->setObjectName(QStringLiteral("SaveButton%1").arg(save_buttons_.size() + 1));
  save_buttons_.append(save);
  connect(save, &QPushButton::clicked, this, &ConfigurationWindow::Save);
  return save;
}

QWidget* ConfigurationWindow::NetworkPage() {
  QVBoxLayout* layout = nullptr;
  QGroupBox* group = Group("  Additional Network Settings   ",
                           "Optionally specify if you will be connecting via a HTTP proxy server "
                           "or via an SSL/TLS encrypted connection.",
                           &layout);
  auto* form = new QFormLayout;
  const struct {
    QLineEdit** edit;
    int number;
    const char* label;
  } rows[] = {{&proxy_host_, 7, "HTTP Proxy IP"},  {&proxy_port_, 8, "HTTP Proxy Port"},
              {&proxy_user_, 9, "Proxy Username"}, {&proxy_password_, 10, "Proxy Password"},
              {&relay_port_, 12, "Port Number"},   {&relay_address_, 13, "VPN Server"},
              {&relay_secret_, 14, "VPN Secret"}};
  // The numbers skip 11, which is the folder name box on the Admin page. The "SSL Configuration"
  // heading row goes in just before the relay port row.
  for (const auto& row : rows) {
    *row.edit = Edit(row.number);
    if (row.edit == &relay_port_) form->addRow(new QLabel(QStringLiteral("SSL Configuration  ")));
    form->addRow(QString::fromUtf8(row.label), *row.edit);
  }
  for (QLineEdit* edit : {proxy_password_, relay_secret_}) edit->setEchoMode(QLineEdit::Password);
  layout->addLayout(form);
  layout->addWidget(SaveButton(), 0, Qt::AlignRight);
  // Typing in port or address reruns UpdateRelayOption, and typing in proxy host or port reruns
  // ProxyChanged.
  for (QLineEdit* edit : {relay_port_, relay_address_}) {
    connect(edit, &QLineEdit::textChanged, this, &ConfigurationWindow::RelayChanged);
  }
  for (QLineEdit* edit : {proxy_host_, proxy_port_}) {
    connect(edit, &QLineEdit::textChanged, this, &ConfigurationWindow::ProxyChanged);
  }
  return Page(group);
}

QWidget* ConfigurationWindow::ResourcesPage() {
  QVBoxLayout* layout = nullptr;
  QGroupBox* group = Group("  Local Resources  ",
                           "Specify which client devices you wish to make available during the "
                           "connection",
                           &layout);
  drives_ = new QCheckBox(
      QStringLiteral("Redirect client disk drives (use client drives in remote session)"));
  printers_ = new QCheckBox(
      QStringLiteral("Redirect client printers (use client printers in remote session)"));
  ports_ = new QCheckBox(
      QStringLiteral("Redirect client ports (make serial && parallel ports available)"));
  drives_->setObjectName(QStringLiteral("CheckBox5"));
  printers_->setObjectName(QStringLiteral("CheckBox6"));
  ports_->setObjectName(QStringLiteral("CheckBox8"));
  for (QCheckBox* b : {drives_, printers_, ports_}) layout->addWidget(b);
  layout->addWidget(SaveButton(), 0, Qt::AlignRight);
  return Page(group);
}

QWidget* ConfigurationWindow::AdminPage() {
  QVBoxLayout* layout = nullptr;
  QGroupBox* group = Group(
      "  Administrator Only Configuration Options  ",
      "You can see this tab because you are logged onto this workstation as an administrator.  "
      "You can use this tab to customise certain parts of the Kavu client application.",
      &layout);
  auto* note = new QLabel(QStringLiteral(
      "By clicking the Save settings button you will force the HTTP proxy settings, SSL Relay "
      "settings and the published application folder location and name to be saved.  Currently "
      "no other settings can be customised."));
  note->setWordWrap(true);
  layout->addWidget(note);
  layout->addWidget(SaveButton(), 0, Qt::AlignRight);
  QVBoxLayout* folder_layout = nullptr;
  QGroupBox* folder =
      Group("  Published Application Folder Information  ", nullptr, &folder_layout);
  folder_name_ = Edit(11);
  folder_layout->addWidget(
      new QLabel(QStringLiteral("Folder name (blank defaults to Kavu Applications)")));
  folder_layout->addWidget(folder_name_);
  start_menu_ = new QRadioButton(QStringLiteral("Pin to start menu"));
  programs_ = new QRadioButton(QStringLiteral("Programs folder"));
  desktop_ = new QRadioButton(QStringLiteral("On the desktop"));
  start_menu_->setObjectName(QStringLiteral("RadioButton4"));
  programs_->setObjectName(QStringLiteral("RadioButton5"));
  desktop_->setObjectName(QStringLiteral("RadioButton6"));
  for (QRadioButton* r : {start_menu_, programs_, desktop_}) folder_layout->addWidget(r);
  layout->addWidget(folder);
  return Page(group);
}

QWidget* ConfigurationWindow::AboutPage() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  auto* title =
      new QLabel(Q(kConfigurationTitle) + QStringLiteral(" - Version ") + Q(kClientVersion));
  title->setObjectName(QStringLiteral("VersionLabel"));
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  layout->addWidget(title);
  layout->addWidget(new QLabel(
      QStringLiteral("Starts published applications of a Kavu farm as windows of this desktop.")));
  layout->addStretch();
  return page;
}

void ConfigurationWindow::Load() {
  // Disabled until the boxes' handlers say otherwise.
  width_->setEnabled(false);
  height_->setEnabled(false);
  proxy_box_->setEnabled(false);
  relay_box_->setEnabled(false);
  ClientSettings s = ReadClientSettings(*parts_.registry, *parts_.machine, *parts_.log);
  std::string location = s.folder_location;
  (location == "0" ? start_menu_ : location == "1" ? programs_ : desktop_)->setChecked(true);
  folder_name_->setText(Q(s.folder_name));
  proxy_host_->setText(Q(s.http_proxy));
  proxy_port_->setText(Q(s.http_proxy_port));
  proxy_user_->setText(Q(s.http_username));
  proxy_password_->setText(Q(s.http_password));
  relay_secret_->setText(Q(s.shared));
  drives_->setChecked(s.redir_drives);
  printers_->setChecked(s.redir_printers);
  ports_->setChecked(s.redir_ports);
  relay_port_->setText(Q(s.ssl_port));
  relay_address_->setText(Q(s.ssl_relay_address));
  // Both run again here so the boxes match the loaded text whether or not setText signalled a
  // change, for example when the stored values are empty.
  RelayChanged();
  ProxyChanged();
  // The proxy box is checked on load only when both host and port are stored, although
  // ProxyChanged has already enabled it if either one is.
  if (!proxy_host_->text().isEmpty() && !proxy_port_->text().isEmpty())
    proxy_box_->setChecked(true);
}

void ConfigurationWindow::RelayChanged() {
  // The current relay_ goes in, so checked survives while the option stays enabled, and the
  // caption stays when only an address is given.
  relay_ = UpdateRelayOption(relay_, S(relay_port_->text()), S(relay_address_->text()));
  relay_box_->setEnabled(relay_.enabled);
  // When UpdateRelayOption disables the option it also clears checked, so the box is unchecked as
  // well.
  relay_box_->setChecked(relay_.checked);
  relay_box_->setText(Q(relay_.caption));
}

void ConfigurationWindow::ProxyChanged() {
  // Either field alone enables the proxy box. Clearing both also unchecks it, so Choice does not
  // report use_proxy with an empty host and port.
  bool any = !proxy_host_->text().isEmpty() || !proxy_port_->text().isEmpty();
  if (!any) proxy_box_->setChecked(false);
  proxy_box_->setEnabled(any);
}

void ConfigurationWindow::ProgramChanged() {
  bool on = run_box_->isChecked();
  command_line_->setEnabled(on);
  working_directory_->setEnabled(on);
}

void ConfigurationWindow::SizeModeChanged() {
  // Fixed enables only the size list, Custom only the spin boxes, and Seamless disables all three.
  sizes_->setEnabled(fixed_->isChecked());
  width_->setEnabled(custom_->isChecked());
  height_->setEnabled(custom_->isChecked());
}

// isTabVisible reflects setTabVisible, so the list is right even before the window is shown.
QStringList ConfigurationWindow::VisiblePages() const {
  QStringList titles;
  for (int i = 0; i < pages_->count(); ++i) {
    if (pages_->isTabVisible(i)) titles << pages_->tabText(i);
  }
  return titles;
}

ClientSettings ConfigurationWindow::Settings() const {
  ClientSettings s;
  s.redir_drives = drives_->isChecked();
  s.redir_printers = printers_->isChecked();
  s.redir_ports = ports_->isChecked();
  s.http_proxy = S(proxy_host_->text());
  s.http_proxy_port = S(proxy_port_->text());
  s.http_username = S(proxy_user_->text());
  s.http_password = S(proxy_password_->text());
  s.ssl_port = S(relay_port_->text());
  s.ssl_relay_address = S(relay_address_->text());
  s.shared = S(relay_secret_->text());
  // The reverse of Load's mapping: Start menu gives "0", Programs gives "1", and otherwise "2".
  char location = start_menu_->isChecked() ? '0' : programs_->isChecked() ? '1' : '2';
  s.folder_location = std::string(1, location);
  s.folder_name = S(folder_name_->text());
  return s;
}

void ConfigurationWindow::Save() {
  // Only administrators have the Admin Options page; for others the buttons do nothing.
  if (!parts_.administrator) return;
  ClientSettings s = Settings();
  SaveOutcome out = SaveClientSettings(*parts_.registry, *parts_.machine, s, *parts_.log);
  // Only the local copies are wiped after the save; the edit boxes still hold their text. All
  // values saved gives an information box, and any failure gives a warning that lists the failed
  // names.
  platform::WipeString(s.shared);
  platform::WipeString(s.http_password);
  parts_.show_message(this, out.ok() ? MessageKind::kInformation : MessageKind::kWarning,
                      Q(out.message));
}

InteractiveChoice ConfigurationWindow::Choice() const {
  // The size and depth are taken as list indexes. use_tls is the relay box's checked state, which
  // RelayChanged clears whenever the option is disabled.
  InteractiveChoice c;
  c.computer = S(computer_->text());
  c.user = S(user_->text());
  c.password = S(password_->text());
  c.domain = S(domain_->text());
  c.console = console_box_->isChecked();
  c.run_program = run_box_->isChecked();
  c.command_line = S(command_line_->text());
  c.working_directory = S(working_directory_->text());
  c.seamless = seamless_->isChecked();
  c.custom_size = custom_->isChecked();
  c.size_index = sizes_->currentIndex();
  c.width = width_->value();
  c.height = height_->value();
  c.depth_index = depth_->currentIndex();
  c.use_tls = relay_box_->isChecked();
  c.relay_address = S(relay_address_->text());
  c.relay_port = S(relay_port_->text());
  c.use_proxy = proxy_box_->isChecked();
  c.proxy = {S(proxy_host_->text()), S(proxy_port_->text()), S(proxy_user_->text()),
             S(proxy_password_->text())};
  c.drives = drives_->isChecked();
  c.printers = printers_->isChecked();
  c.ports = ports_->isChecked();
  return c;
}

void ConfigurationWindow::Connect() {
  // The check uses relay_, not the box; the two are kept in step by the toggled handler.
  ConnectCheck check = CheckConnect(relay_, S(computer_->text()));
  if (check.uncheck_relay) {
    relay_box_->setChecked(false);
    // relay_.checked is cleared directly too, because setChecked(false) on a box that is already
    // unchecked does not fire toggled.
    relay_.checked = false;
  }
  if (!check.message.empty()) {
    parts_.show_message(this, check.warning ? MessageKind::kWarning : MessageKind::kError,
                        Q(check.message));
    return;
  }
  // The session starts only after the checks pass; with no connect callback, Connect does nothing
  // further.
  if (parts_.connect) parts_.connect(this);
}

void ConfigurationWindow::RestorePosition() {
  auto left =
      platform::ReadRegDword(*parts_.registry, platform::Hive::kCurrentUser, kPlacementKey, "Left");
  auto top =
      platform::ReadRegDword(*parts_.registry, platform::Hive::kCurrentUser, kPlacementKey, "Top");
  // The window moves only when both Left and Top are stored in the user's hive; otherwise Qt's
  // default placement stays.
  if (left && top) move(static_cast<int>(*left), static_cast<int>(*top));
}

// done runs on accept, reject and close, so the position is kept however the dialog ends. Negative
// coordinates are clamped to 0 before the unsigned store; for example, x = -8 is saved as 0.
void ConfigurationWindow::done(int result) {
  platform::WriteRegDword(*parts_.registry, platform::Hive::kCurrentUser, kPlacementKey, "Left",
                          static_cast<uint32_t>(std::max(0, x())));
  platform::WriteRegDword(*parts_.registry, platform::Hive::kCurrentUser, kPlacementKey, "Top",
                          static_cast<uint32_t>(std::max(0, y())));
  QDialog::done(result);
}

}  // namespace kavu::client
