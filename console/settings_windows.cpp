/*
 * Builds two Qt settings windows that pass user input to model objects and show the models' state
 * back. DefaultsWindow ties five check boxes to DefaultSettings resources by index, and enables
 * Apply whenever the model reports a pending change. ServerConfigWindow shows
 * ServerConfiguration's server list with editable alternate names and three local relay fields,
 * and can reveal the farm key on request. Neither window closes itself: each emits CloseRequested
 * when Ok, Cancel or Close succeeds, and the owner does the closing.
 */
#include "console/settings_windows.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "platform/protect/data_protection.h"

namespace kavu::pellow {
namespace {

// Converts model strings with QString::fromStdString, which reads them as UTF-8.
QString Q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

DefaultsWindow::DefaultsWindow(PublisherConsole& console, QWidget* parent)
    : QWidget(parent), settings_(console) {
  setWindowTitle(QStringLiteral("Default Settings"));
  auto* layout = new QVBoxLayout(this);
  auto* pages = new QTabWidget(this);
  auto* page = new QWidget;
  auto* boxes = new QVBoxLayout(page);
  boxes->addWidget(new QLabel(
      QStringLiteral("Specify which of the following resources will be included in the server load "
                     "calculation")));
  // The caption order matches the index passed to resources() and SetResource, so caption k edits
  // resource k.
  const char* captions[] = {"CPU weighting, ie. Multi processor awareness", "Memory usage",
                            "Processor utilisation", "Pagefile usage", "Session Count"};
  // The toggle handlers below refresh this button, so it must exist before any box can be toggled.
  apply_ = new QPushButton(QStringLiteral("&Apply"));
  for (int k = 0; k < 5; ++k) {
    boxes_[k] = new QCheckBox(QString::fromLatin1(captions[k]));
    // The initial state is set before the signal is connected, so loading it does not call
    // SetResource.
    boxes_[k]->setChecked(settings_.resources()[k]);
    boxes->addWidget(boxes_[k]);
    connect(boxes_[k], &QCheckBox::toggled, this, [this, k](bool on) {
      settings_.SetResource(k, on);
      // The button follows the model's apply_enabled instead of treating every toggle as a change.
      apply_->setEnabled(settings_.apply_enabled());
    });
  }
  pages->addTab(page, QStringLiteral("Balancing"));
  layout->addWidget(pages);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  ok_ = new QPushButton(QStringLiteral("&Ok"));
  ok_->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("&Cancel"));
  buttons->addWidget(ok_);
  buttons->addWidget(cancel);
  buttons->addWidget(apply_);
  layout->addLayout(buttons);
  // Apply starts disabled because nothing has changed when the window opens.
  apply_->setEnabled(false);
  connect(apply_, &QPushButton::clicked, this, [this] {
    settings_.Apply();
    apply_->setEnabled(settings_.apply_enabled());
  });
  connect(ok_, &QPushButton::clicked, this, [this] {
    // If Ok returns false the window stays open; Apply's state is refreshed either way.
    if (settings_.Ok()) emit CloseRequested();
    apply_->setEnabled(settings_.apply_enabled());
  });
  // Cancel calls nothing on the model; it only asks the owner to close the window.
  connect(cancel, &QPushButton::clicked, this, &DefaultsWindow::CloseRequested);
}

ServerConfigWindow::ServerConfigWindow(PublisherConsole& console, platform::Registry& registry,
                                       const platform::Machine* machine, QWidget* parent)
    : QWidget(parent), config_(console, registry) {
  setWindowTitle(QStringLiteral("Server Configuration"));
  auto* layout = new QVBoxLayout(this);
  auto* pages = new QTabWidget(this);
  auto* names = new QWidget;
  auto* names_layout = new QVBoxLayout(names);
  for (const char* text :
       {"Server list and alternate name mapping.  You can edit alternate names of  your servers "
        "using the table below.  Note, if you specify an alternate name for the server all "
        "clients must be able to contact it.",
        "You could use this to map FQDN names to your servers for WAN users"}) {
    auto* label = new QLabel(QString::fromLatin1(text));
    label->setWordWrap(true);
    names_layout->addWidget(label);
  }
  grid_ = new QTableWidget(0, 2);
  grid_->setHorizontalHeaderLabels(
      {QStringLiteral("Server name"), QStringLiteral("Alternate name")});
  grid_->horizontalHeader()->setStretchLastSection(true);
  names_layout->addWidget(grid_);
  // The key row is built only when a machine is given, so show_key_ and farm_key_ stay null
  // otherwise.
  if (machine != nullptr) {
    // The key a new server's wizard asks for; shown only when asked, and never stored here.
    auto* key_row = new QHBoxLayout;
    show_key_ = new QPushButton(QStringLiteral("Show farm &key"));
    show_key_->setToolTip(QStringLiteral("The key a new server needs to join this farm"));
    farm_key_ = new QLineEdit;
    farm_key_->setReadOnly(true);
    farm_key_->hide();
    key_row->addWidget(show_key_);
    key_row->addWidget(farm_key_, 1);
    names_layout->addLayout(key_row);
    // machine is captured as a pointer and registry by reference, so both must outlive this
    // window.
    connect(show_key_, &QPushButton::clicked, this, [this, machine, &registry] {
      std::string why;
      // An empty result means the key could not be produced; why then holds the reason, which is
      // shown instead.
      std::string hex = FarmKeyForAdministrator(*machine, registry, &why);
      farm_key_->setText(Q(hex.empty() ? why : hex));
      // The local hex copy is overwritten once its text is in the field.
      platform::WipeString(hex);
      farm_key_->show();
    });
  }
  pages->addTab(names, QStringLiteral("Server Name Mapping"));

  auto* tls = new QWidget;
  auto* form = new QFormLayout(tls);
  form->addRow(
      new QLabel(QStringLiteral("These are advanced settings and should be changed with care .")));
  form->addRow(
      new QLabel(QStringLiteral("All settings on this tab will only affect the local server !")));
  const char* labels[] = {"This servers FQDN for SSL certificates",
                          "Port number this server listens on for SSL/TLS connections",
                          "Port number this server listens on for RDP connections"};
  for (int i = 0; i < 3; ++i) {
    fields_[i] = new QLineEdit;
    form->addRow(QString::fromLatin1(labels[i]), fields_[i]);
    // textEdited fires only for user typing and not for setText, so Refresh filling these fields
    // does not call the setters.
    connect(fields_[i], &QLineEdit::textEdited, this, [this, i](const QString& text) {
      const std::string value = text.toStdString();
      if (i == 0) config_.SetFqdn(value);
      if (i == 1) config_.SetSslPort(value);
      if (i == 2) config_.SetRdpPort(value);
      apply_->setEnabled(config_.apply_enabled());
    });
  }
  pages->addTab(tls, QStringLiteral("SSL/TLS Configuration"));
  layout->addWidget(pages);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* close = new QPushButton(QStringLiteral("&Close"));
  close->setDefault(true);
  apply_ = new QPushButton(QStringLiteral("&Apply"));
  buttons->addWidget(close);
  buttons->addWidget(apply_);
  layout->addLayout(buttons);
  // Refresh's own setItem calls also raise itemChanged, and refreshing_ drops those. Column 0 is
  // read-only, so only user edits of alternate names reach the model, by row.
  connect(grid_, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
    if (refreshing_ || item->column() != 1) return;
    config_.SetAlternate(item->row(), item->text().toStdString());
    apply_->setEnabled(config_.apply_enabled());
  });
  connect(apply_, &QPushButton::clicked, this, [this] {
    config_.Apply();
    // Reloads the grid and fields from the model so they show what was applied.
    Refresh();
  });
  connect(close, &QPushButton::clicked, this, [this] {
    // Close may refuse, and the window then stays open.
    if (config_.Close()) emit CloseRequested();
  });
  // This runs last because Refresh uses grid_, fields_ and apply_, and all three exist only from
  // here on.
  Refresh();
}

void ServerConfigWindow::Refresh() {
  refreshing_ = true;
  // Rows are resized to the server count, and alternates() is read with the same index, so it must
  // be at least as long as servers().
  grid_->setRowCount(static_cast<int>(config_.servers().size()));
  for (size_t i = 0; i < config_.servers().size(); ++i) {
    auto* server = new QTableWidgetItem(Q(config_.servers()[i]));
    // Server names are read-only; only the alternate column can be edited.
    server->setFlags(server->flags() & ~Qt::ItemIsEditable);
    grid_->setItem(static_cast<int>(i), 0, server);
    grid_->setItem(static_cast<int>(i), 1, new QTableWidgetItem(Q(config_.alternates()[i])));
  }
  fields_[0]->setText(Q(config_.fqdn()));
  fields_[1]->setText(Q(config_.ssl_port()));
  fields_[2]->setText(Q(config_.rdp_port()));
  apply_->setEnabled(config_.apply_enabled());
  // The flag is cleared only after every setItem, so the itemChanged handler ignores the whole
  // rebuild.
  refreshing_ = false;
}

}  // namespace kavu::pellow
