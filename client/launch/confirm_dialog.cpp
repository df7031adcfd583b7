/*
 * Builds the "Confirm Action" tool window, with a question icon, wrapping text, a check box and
 * Yes and No buttons, and uses it in two ways. ShowNotice hides Yes and relabels No as Ok;
 * AskConfirmation hides the check box. Yes ends the dialog as accepted and No as rejected.
 */
#include "client/launch/confirm_dialog.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace kavu::client {

ConfirmDialog::ConfirmDialog(QWidget* parent)
    : QDialog(parent,
              Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setWindowTitle(QStringLiteral("Confirm Action"));
  setModal(true);
  auto* page = new QGroupBox(QStringLiteral("Confirm"), this);
  auto* image = new QLabel(page);
  image->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(32, 32));
  label_ = new QLabel(page);
  label_->setWordWrap(true);
  dont_ask_ = new QCheckBox(QStringLiteral("Don't ask me this question again please"), page);
  auto* text_row = new QHBoxLayout;
  text_row->addWidget(image, 0, Qt::AlignTop);
  text_row->addWidget(label_, 1);
  auto* page_layout = new QVBoxLayout(page);
  page_layout->addLayout(text_row);
  page_layout->addWidget(dont_ask_);

  yes_ = new QPushButton(QStringLiteral("&Yes"), this);
  no_ = new QPushButton(QStringLiteral("&No"), this);
  connect(yes_, &QPushButton::clicked, this, [this] { done(QDialog::Accepted); });
  connect(no_, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(yes_);
  buttons->addWidget(no_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(page);
  layout->addLayout(buttons);
}

void ConfirmDialog::showEvent(QShowEvent* event) {
  // The label width is fixed only when the dialog is shown, after the caller has set the text, so
  // adjustSize can fit the window to the wrapped height.
  label_->setFixedWidth(225);
  adjustSize();
  QDialog::showEvent(event);
}

bool ShowNotice(const std::string& text, QWidget* parent) {
  ConfirmDialog dialog(parent);
  dialog.label()->setText(QString::fromStdString(text));
  dialog.no_button()->setText(QStringLiteral("&Ok"));
  dialog.yes_button()->hide();
  dialog.exec();
  // The check box state is returned however the notice was closed.
  return dialog.dont_ask()->isChecked();
}

bool AskConfirmation(const std::string& text, QWidget* parent) {
  ConfirmDialog dialog(parent);
  dialog.label()->setText(QString::fromStdString(text));
  dialog.dont_ask()->hide();
  // Only Yes returns true; No or any other rejection gives false.
  return dialog.exec() == QDialog::Accepted;
}

}  // namespace kavu::client
