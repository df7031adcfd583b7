/*
 * Builds a tabbed Qt form over one ApplicationEditor and keeps the form as a thin view. Each user
 * action on a control is passed to an editor setter, and Refresh then copies the editor's whole
 * state back into every control. The refreshing_ flag keeps the signals raised by Refresh's own
 * setText and setChecked calls from going back into the editor. Ok, Cancel and Apply ask the
 * editor whether files were written or the window should close, and report this through the
 * Applied and CloseRequested signals.
 */
#include "console/editor_window.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "console/main_window.h"

namespace kavu::pellow {
namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// Build reads editor_->servers() only once, so the server list is fixed for the life of the
// window.
EditorWindow::EditorWindow(std::unique_ptr<ApplicationEditor> editor, QWidget* parent)
    : QWidget(parent), editor_(std::move(editor)) {
  setWindowTitle(QStringLiteral("Published Application Specification"));
  Build();
}

void EditorWindow::Build() {
  auto* layout = new QVBoxLayout(this);
  pages_ = new QTabWidget(this);
  layout->addWidget(pages_);
  // Every change goes to the presenter, and the controls show what it holds afterwards.
  auto change = [this](auto&& fn) {
    return [this, fn](auto&&... args) {
      // Refresh sets refreshing_, so a signal its own setters raise is dropped here. For example,
      // tls_->setChecked(true) during a refresh emits toggled, but SetForceTls is not called
      // again.
      if (refreshing_) return;
      fn(args...);
      Refresh();
    };
  };

  auto* description_page = new QWidget;
  auto* form = new QFormLayout(description_page);
  icon_ = new QToolButton;
  icon_->setAutoRaise(true);
  icon_->setIconSize(QSize(32, 32));
  icon_->setToolTip(QStringLiteral("Click me to change published icon"));
  // This handler is not wrapped in change, so it refreshes by itself. With no picker set the click
  // does nothing, and a cancelled pick (nullopt) leaves the icon as it was.
  connect(icon_, &QToolButton::clicked, this, [this] {
    if (!pick_icon_) return;
    if (std::optional<std::string> icon = pick_icon_(this)) {
      editor_->SetIconHex(*icon);
      Refresh();
    }
  });
  title_ = new QLabel;
  QFont bold = title_->font();
  bold.setBold(true);
  title_->setFont(bold);
  form->addRow(icon_, title_);
  reference_ = new QLineEdit;
  reference_->setReadOnly(true);
  form->addRow(QStringLiteral("Reference #"), reference_);
  description_ = new QLineEdit;
  description_->setMaxLength(60);
  auto* unlock = new QPushButton(QStringLiteral("..."));
  auto* description_row = new QHBoxLayout;
  description_row->addWidget(description_);
  description_row->addWidget(unlock);
  form->addRow(QStringLiteral("Description"), description_row);
  group_ = new QComboBox;
  form->addRow(QStringLiteral("Group"), group_);
  tls_ = new QCheckBox(QStringLiteral("Force secure connection via SSL/TLS only"));
  form->addRow(tls_);
  relay_ = new QLineEdit;
  relay_->setVisible(false);
  form->addRow(relay_);
  pages_->addTab(description_page, QStringLiteral("Description"));
  // textEdited fires only for user typing, not for setText, so Refresh rewriting the field never
  // counts as an edit.
  connect(description_, &QLineEdit::textEdited,
          change([this](const QString& t) { editor_->SetDescription(t.toStdString()); }));
  // editingFinished fires on Return or focus loss, which lets the editor lock the description
  // again after an unlock.
  connect(description_, &QLineEdit::editingFinished,
          change([this] { editor_->DescriptionFocusLost(); }));
  // Focus moves into the field after the unlock, so the next focus loss is the one that locks it
  // again. The wrapper's Refresh then clears read-only.
  connect(unlock, &QPushButton::clicked, change([this](bool) {
            editor_->UnlockDescription();
            description_->setFocus();
          }));
  // Refresh clears and refills this combo, which emits currentTextChanged several times, and
  // refreshing_ drops each of those.
  connect(group_, &QComboBox::currentTextChanged,
          change([this](const QString& t) { editor_->SetGroup(t.toStdString()); }));
  connect(tls_, &QCheckBox::toggled, change([this](bool on) { editor_->SetForceTls(on); }));
  connect(relay_, &QLineEdit::textEdited,
          change([this](const QString& t) { editor_->SetRelay(t.toStdString()); }));

  auto* servers_page = new QWidget;
  auto* servers_layout = new QFormLayout(servers_page);
  servers_layout->addRow(new QLabel(QStringLiteral("Tick the servers that host this application")));
  servers_ = new QListWidget;
  // Items are added in the editor's order, so a list row number is also the server index passed to
  // ClickServer and SetTicked.
  for (const std::string& server : editor_->servers()) {
    auto* item = new QListWidgetItem(Q(server), servers_);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
  }
  servers_layout->addRow(servers_);
  command_ = new QLineEdit;
  command_->setMaxLength(255);
  servers_layout->addRow(QStringLiteral("Command line"), command_);
  directory_ = new QLineEdit;
  directory_->setMaxLength(255);
  servers_layout->addRow(QStringLiteral("Default directory"), directory_);
  max_ = new QSpinBox;
  max_->setRange(0, 32768);
  servers_layout->addRow(QStringLiteral("Maximum Sessions"), max_);
  pages_->addTab(servers_page, QStringLiteral("Servers"));
  connect(servers_, &QListWidget::itemClicked,
          change([this](QListWidgetItem* item) { editor_->ClickServer(servers_->row(item)); }));
  // itemChanged also fires when Refresh sets check states, and the guard drops those. A user tick
  // sends the row and its new state.
  connect(servers_, &QListWidget::itemChanged, change([this](QListWidgetItem* item) {
            editor_->SetTicked(servers_->row(item), item->checkState() == Qt::Checked);
          }));
  connect(command_, &QLineEdit::textEdited,
          change([this](const QString& t) { editor_->SetCommandLine(t.toStdString()); }));
  connect(directory_, &QLineEdit::textEdited,
          change([this](const QString& t) { editor_->SetDirectory(t.toStdString()); }));
  // setValue in Refresh also emits valueChanged, so only spin-box changes made by the user reach
  // SetMaxSessions.
  connect(max_, &QSpinBox::valueChanged, change([this](int v) { editor_->SetMaxSessions(v); }));

  auto* balancing_page = new QWidget;
  auto* balancing_layout = new QVBoxLayout(balancing_page);
  balancing_layout->addWidget(new QLabel(
      QStringLiteral("Specify which of the following resources will be included in the server load "
                     "calculation for this application")));
  const char* resources[] = {"CPU weighting, ie. Multi processor awareness", "Memory usage",
                             "Processor utilisation", "Pagefile usage", "Session Count"};
  // The box order matches the Balancing enum, so the cast gives the flag. For example, k = 3 gives
  // kPageFile.
  for (int k = 0; k < 5; ++k) {
    balancing_[k] = new QCheckBox(QString::fromLatin1(resources[k]));
    balancing_layout->addWidget(balancing_[k]);
    connect(balancing_[k], &QCheckBox::toggled,
            change([this, k](bool on) { editor_->SetBalancing(static_cast<Balancing>(k), on); }));
  }
  pages_->addTab(balancing_page, QStringLiteral("Balancing"));

  auto* associations = new QWidget;
  auto* assoc_layout = new QVBoxLayout(associations);
  for (const char* text : {"Specify file extentions associated with this application",
                           "Remember to setup the application correctly on the",
                           "servers page using %1 for the filename being opened"}) {
    assoc_layout->addWidget(new QLabel(QString::fromLatin1(text)));
  }
  extensions_ = new QListWidget;
  assoc_layout->addWidget(extensions_);
  extension_ = new QLineEdit;
  extension_->setMaxLength(6);
  auto* add = new QPushButton(QStringLiteral("&Add"));
  auto* remove = new QPushButton(QStringLiteral("&Delete"));
  auto* assoc_row = new QHBoxLayout;
  assoc_row->addWidget(extension_);
  assoc_row->addWidget(add);
  assoc_row->addWidget(remove);
  assoc_layout->addLayout(assoc_row);
  pages_->addTab(associations, QStringLiteral("Associations"));
  // The field is cleared only when the editor's list grew, so a rejected extension stays in the
  // field to be corrected.
  connect(add, &QPushButton::clicked, change([this](bool) {
            const size_t before = editor_->extensions().size();
            editor_->AddExtension(extension_->text().toStdString());
            if (editor_->extensions().size() != before) extension_->clear();
          }));
  connect(remove, &QPushButton::clicked, change([this](bool) {
            // currentRow is -1 when no row is selected, and that becomes nullopt for
            // DeleteExtension.
            const int row = extensions_->currentRow();
            editor_->DeleteExtension(row < 0 ? std::nullopt
                                             : std::optional<size_t>(static_cast<size_t>(row)));
          }));

  auto* window_page = new QWidget;
  auto* window_layout = new QVBoxLayout(window_page);
  window_layout->addWidget(new QLabel(
      QStringLiteral("Specify how you would like the application window to appear on the client")));
  auto* size_box = new QGroupBox(QStringLiteral(" Window Size "));
  auto* size_layout = new QVBoxLayout(size_box);
  // Button ids 0 to 4 are the window mode values. SetWindowMode receives them, and Refresh uses
  // them to index modes_.
  auto* mode_group = new QButtonGroup(this);
  const char* modes[] = {"Seamless", "640 x 480", "800 x 600", "1024 x 768", "1280 x 1024"};
  for (int m = 0; m < 5; ++m) {
    modes_[m] = new QRadioButton(QString::fromLatin1(modes[m]));
    mode_group->addButton(modes_[m], m);
    size_layout->addWidget(modes_[m]);
  }
  window_layout->addWidget(size_box);
  pages_->addTab(window_page, QStringLiteral("Window"));
  connect(mode_group, &QButtonGroup::idClicked,
          change([this](int id) { editor_->SetWindowMode(id); }));

  auto* resources_page = new QWidget;
  auto* resources_layout = new QVBoxLayout(resources_page);
  resources_layout->addWidget(new QLabel(QStringLiteral(
      "What devices do you wish to redirect from the client to the session containing this "
      "application ?")));
  const char* devices[] = {"Allow application to see client disk drives",
                           "Allow application to see client printers",
                           "Allow application to see client LPT and RS232 ports"};
  for (int d = 0; d < 3; ++d) {
    devices_[d] = new QCheckBox(QString::fromLatin1(devices[d]));
    resources_layout->addWidget(devices_[d]);
    connect(devices_[d], &QCheckBox::toggled,
            change([this, d](bool on) { editor_->SetDevice(d, on); }));
  }
  pages_->addTab(resources_page, QStringLiteral("Resources"));

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  ok_ = new QPushButton(QStringLiteral("&Ok"));
  ok_->setDefault(true);
  cancel_ = new QPushButton(QStringLiteral("&Cancel"));
  apply_ = new QPushButton(QStringLiteral("&Apply"));
  buttons->addWidget(ok_);
  buttons->addWidget(cancel_);
  buttons->addWidget(apply_);
  layout->addLayout(buttons);
  // Apply is wrapped so the form shows the state after the write, such as the Apply button's
  // enabled state. Applied is emitted only when the editor reports success.
  connect(apply_, &QPushButton::clicked, change([this](bool) {
            if (editor_->Apply()) emit Applied();
          }));
  // The form is refreshed even when the editor stays open. On close, Applied is emitted before
  // CloseRequested.
  connect(ok_, &QPushButton::clicked, this, [this] {
    bool close = editor_->Ok();
    Refresh();
    if (!close) return;
    emit Applied();
    emit CloseRequested();
  });
  // Cancel closes without Applied and without a refresh.
  connect(cancel_, &QPushButton::clicked, this, [this] {
    if (editor_->Cancel()) emit CloseRequested();
  });
}

// Every setter below may emit a signal, and refreshing_ stays set until the end so that the change
// slots ignore them.
void EditorWindow::Refresh() {
  refreshing_ = true;
  const ApplicationEditor& e = *editor_;
  title_->setText(Q(e.title()));
  reference_->setText(Q(e.reference()));
  // The text is compared first because setText would reset the cursor while the user is typing in
  // this field.
  if (description_->text() != Q(e.description())) description_->setText(Q(e.description()));
  description_->setReadOnly(e.description_locked());
  group_->clear();
  for (const std::string& g : editor_->groups()) group_->addItem(Q(g));
  group_->setCurrentText(Q(e.group()));
  tls_->setChecked(e.force_tls());
  relay_->setEnabled(e.force_tls());
  if (relay_->text() != Q(e.relay())) relay_->setText(Q(e.relay()));
  // The icon is rebuilt from the hex text at 32 pixels on each refresh, so a new icon from
  // SetIconHex shows at once.
  icon_->setIcon(QIcon(MainWindow::IconFromHex(e.icon_hex(), 32)));
  // ticked() needs one entry for each list row, because it is indexed without a bounds check.
  for (int i = 0; i < servers_->count(); ++i) {
    servers_->item(i)->setCheckState(e.ticked()[i] ? Qt::Checked : Qt::Unchecked);
  }
  if (e.selected_server()) servers_->setCurrentRow(static_cast<int>(*e.selected_server()));
  // With no current row, the server fields show empty text and 0.
  const ServerRow* row = e.current_row() ? &e.rows()[*e.current_row()] : nullptr;
  for (QWidget* field : {static_cast<QWidget*>(command_), static_cast<QWidget*>(directory_),
                         static_cast<QWidget*>(max_)}) {
    field->setEnabled(e.server_fields_enabled());
  }
  const QString command = row ? Q(row->command_line) : QString();
  if (command_->text() != command) command_->setText(command);
  const QString directory = row ? Q(row->directory) : QString();
  if (directory_->text() != directory) directory_->setText(directory);
  // max_sessions is held as text. "12" gives 12, and text that does not parse gives 0 from toInt.
  max_->setValue(row ? QString::fromStdString(row->max_sessions).toInt() : 0);
  for (int k = 0; k < 5; ++k) balancing_[k]->setChecked(e.balancing()[k]);
  extensions_->clear();
  for (const std::string& x : e.extensions()) extensions_->addItem(Q(x));
  // window_mode() is used directly as an index, so it must be 0 to 4.
  modes_[e.window_mode()]->setChecked(true);
  for (int d = 0; d < 3; ++d) devices_[d]->setChecked(e.devices()[d]);
  apply_->setEnabled(e.apply_enabled());
  refreshing_ = false;
}

}  // namespace kavu::pellow
