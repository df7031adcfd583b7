/*
 * Wraps an IconPicker in a Qt dialog. The browse button and the slider pass their input to the
 * picker, and Refresh copies the picker's state back into the controls. Ok stores the picker's
 * icon text and accepts, Cancel clears it and rejects, and the caller reads result_icon() once the
 * dialog ends.
 */
#include "console/icon_picker_window.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "console/main_window.h"
#include "shared/farm_files.h"

namespace kavu::pellow {

IconPickerWindow::IconPickerWindow(FileChooser choose_file, QWidget* parent)
    : QDialog(parent), choose_file_(std::move(choose_file)) {
  setWindowTitle(QStringLiteral("Icon"));
  auto* layout = new QVBoxLayout(this);
  auto* pages = new QTabWidget(this);
  auto* page = new QWidget;
  auto* page_layout = new QVBoxLayout(page);
  auto* help = new QLabel(
      QStringLiteral("Open a file containing icons to select an alternate one, Click OK to "
                     "change or Cancel to quit"));
  help->setWordWrap(true);
  page_layout->addWidget(help);
  auto* file_row = new QHBoxLayout;
  file_ = new QLineEdit;
  file_->setReadOnly(true);
  browse_ = new QPushButton(QStringLiteral("..."));
  browse_->setToolTip(QStringLiteral("Browse for file containing icon resources"));
  file_row->addWidget(file_, 1);
  file_row->addWidget(browse_);
  page_layout->addLayout(file_row);
  auto* view_row = new QHBoxLayout;
  view_ = new QLabel;
  view_->setFixedSize(40, 40);
  view_->setAlignment(Qt::AlignCenter);
  view_row->addWidget(view_);
  auto* texts = new QVBoxLayout;
  position_ = new QLabel;
  count_ = new QLabel;
  texts->addWidget(position_);
  texts->addWidget(count_);
  view_row->addLayout(texts, 1);
  page_layout->addLayout(view_row);
  slider_ = new QSlider(Qt::Horizontal);
  slider_->setToolTip(QStringLiteral("Select icon to use by sliding this slider"));
  page_layout->addWidget(slider_);
  pages->addTab(page, QStringLiteral("Change Icon"));
  layout->addWidget(pages);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  ok_ = new QPushButton(QStringLiteral("&Ok"));
  ok_->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("&Cancel"));
  buttons->addWidget(ok_);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);

  connect(browse_, &QPushButton::clicked, this, [this] {
    // With no chooser set, an empty name is passed, and Browse ignores an empty name, so nothing
    // changes.
    picker_.Browse(choose_file_ ? choose_file_(this) : std::string());
    Refresh();
  });
  connect(slider_, &QSlider::valueChanged, this, [this](int value) {
    picker_.SetPosition(value);
    Refresh();
  });
  connect(ok_, &QPushButton::clicked, this, [this] {
    result_ = picker_.Ok();
    accept();
  });
  connect(cancel, &QPushButton::clicked, this, [this] {
    result_.clear();
    reject();
  });
  // The first refresh shows the empty state: no icons, so the slider and Ok are disabled.
  Refresh();
}

QString IconPickerWindow::position_text() const { return position_->text(); }
QString IconPickerWindow::count_text() const { return count_->text(); }

void IconPickerWindow::Refresh() {
  file_->setText(QString::fromStdString(picker_.file_name()));
  // The blocker stops setRange and setValue from emitting valueChanged, which would call
  // SetPosition again during the refresh. It lasts until the end of this method.
  const QSignalBlocker block(slider_);
  slider_->setEnabled(picker_.slider_enabled());
  // std::max keeps the range at 0 to 0 when there are no icons. Three icons give 0 to 2.
  slider_->setRange(0, std::max(0, picker_.count() - 1));
  slider_->setValue(picker_.position());
  ok_->setEnabled(picker_.ok_enabled());
  position_->setText(QString::fromStdString(picker_.position_text()));
  count_->setText(QString::fromStdString(picker_.count_text()));
  const std::vector<uint8_t>* icon = picker_.shown();
  if (icon == nullptr) {
    view_->clear();
  } else {
    // The bytes are turned into icon text and drawn through the same path as the editor's icon
    // button.
    view_->setPixmap(MainWindow::IconFromHex(IconHexFromBytes(*icon), 32));
  }
}

}  // namespace kavu::pellow
