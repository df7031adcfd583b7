/*
 * Builds the affinity form and keeps it in step with an AffinityDialogPresenter. Control changes
 * are passed on to the presenter, and Show copies the presenter's state back into the controls.
 * showing_ is set while the code itself fills the controls, so the change signals this raises are
 * not taken as edits and do not enable Apply. Apply either closes the dialog or shows the
 * presenter's message for the outcome.
 */
#include "affinity/console/affinity_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "shared/affinity_rules.h"

namespace kavu::morsk {

int ChosenPosition(const QComboBox* list) {
  const int i = list->currentIndex();
  // The lists are editable, so the text can be typed; an index counts only while the shown text
  // still equals that entry's text, and text typed over a chosen entry gives -1.
  return i >= 0 && list->currentText() == list->itemText(i) ? i : -1;
}

AffinityDialog::AffinityDialog(platform::Registry& reg, int processor_count, FormPrompts prompts,
                               QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      presenter_(reg, processor_count),
      prompts_(std::move(prompts)) {
  // The dialog object is deleted when it is closed, so no pointer to it may be used afterwards.
  setAttribute(Qt::WA_DeleteOnClose);
  showing_ = true;  // filling the controls is no change of the administrator's
  auto* layout = new QVBoxLayout(this);

  auto* head = new QHBoxLayout;
  image_ = new QLabel;
  image_->setFixedSize(32, 32);
  head->addWidget(image_);
  auto* title = new QLabel(QStringLiteral("Affinity Setup"));
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  head->addWidget(title, 1);
  layout->addLayout(head);

  auto* memo = new QLabel(
      QStringLiteral("CPU affinity allow's you to control which CPU or CPU's the application run's "
                     "\non.   Specify whether it's static (ie. on those CPU's you turn on) or "
                     "whether it's \nbalanced (ie. equal numbers of the application per CPU you "
                     "specify)"));
  layout->addWidget(memo);

  // Eight boxes to a row; those of processors the machine lacks stay ticked and disabled.
  auto* grid = new QGridLayout;
  for (int n = 0; n < AffinityDialogPresenter::kBoxes; ++n) {
    auto* box = new QCheckBox(QStringLiteral("CPU%1").arg(n));
    // Presenter boxes start ticked, and only those below the processor count are enabled; the
    // enabled state is set here once, and later loads do not change it.
    box->setChecked(presenter_.boxes()[n].ticked);
    box->setEnabled(presenter_.boxes()[n].enabled);
    connect(box, &QCheckBox::toggled, this, [this, n](bool on) {
      if (showing_) return;
      presenter_.SetBox(n, on);
      apply_->setEnabled(presenter_.apply_enabled());
    });
    grid->addWidget(box, n / 8, n % 8);
    boxes_[n] = box;
  }
  layout->addLayout(grid);

  enable_ = new QCheckBox(QStringLiteral("Tick to enable affinity"));
  connect(enable_, &QCheckBox::toggled, this, [this](bool on) {
    // Toggling only records the state; unlike the processor boxes and lists, it does not enable
    // Apply.
    if (!showing_) presenter_.SetAffinityEnabled(on);
  });
  layout->addWidget(enable_);

  auto* lists = new QGridLayout;
  mode_ = new QComboBox;
  priority_ = new QComboBox;
  for (QComboBox* list : {mode_, priority_}) {
    list->setEditable(true);
    list->setInsertPolicy(QComboBox::NoInsert);
    connect(list, &QComboBox::currentIndexChanged, this, &AffinityDialog::ListChanged);
    connect(list, &QComboBox::editTextChanged, this, &AffinityDialog::ListChanged);
  }
  // Adding the first item to an empty list makes it current and emits currentIndexChanged;
  // showing_ is still true here, so ListChanged ignores it and Apply stays disabled.
  for (const char* name : kModeNames) mode_->addItem(QString::fromUtf8(name));
  for (const char* name : kPriorityNames) priority_->addItem(QString::fromUtf8(name));
  lists->addWidget(new QLabel(QStringLiteral("Mode")), 0, 0);
  lists->addWidget(mode_, 0, 1);
  lists->addWidget(new QLabel(QStringLiteral("Priority")), 1, 0);
  lists->addWidget(priority_, 1, 1);
  lists->setColumnStretch(2, 1);
  layout->addLayout(lists);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  apply_ = new QPushButton(QStringLiteral("&Apply"));
  apply_->setDefault(true);
  apply_->setEnabled(false);
  auto* cancel = new QPushButton(QStringLiteral("&Cancel"));
  connect(apply_, &QPushButton::clicked, this, &AffinityDialog::Button1Click);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(apply_);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  showing_ = false;
}

void AffinityDialog::LoadAffinityDialog(const QString& app, const QString& path) {
  presenter_.SetApplication(app.toStdString());
  presenter_.SetPath(path.toStdString());
  // The application and path are set first because the load reads the key named after the
  // application.
  presenter_.LoadAffinityDialog();
  setWindowTitle(QString::fromStdString(presenter_.Caption()));
  image_->setPixmap(ProgramIcon(path).pixmap(32, 32));
  Show();
}

void AffinityDialog::Show() {
  showing_ = true;
  for (int n = 0; n < AffinityDialogPresenter::kBoxes; ++n) {
    boxes_[n]->setChecked(presenter_.boxes()[n].ticked);
  }
  enable_->setChecked(presenter_.affinity_enabled());
  mode_->setCurrentIndex(presenter_.mode());
  priority_->setCurrentIndex(presenter_.priority());
  // An index of -1 leaves no entry chosen, and the edit text is then cleared explicitly so no
  // earlier text stays in the field.
  if (presenter_.mode() < 0) mode_->setEditText(QString());
  if (presenter_.priority() < 0) priority_->setEditText(QString());
  apply_->setEnabled(presenter_.apply_enabled());
  showing_ = false;
}

void AffinityDialog::ListChanged() {
  if (showing_) return;
  presenter_.SetMode(ChosenPosition(mode_));
  // Both lists are read on any change to either, so the presenter holds the positions the form
  // shows, and typed text yields -1 through ChosenPosition.
  presenter_.SetPriority(ChosenPosition(priority_));
  apply_->setEnabled(presenter_.apply_enabled());
}

void AffinityDialog::Button1Click() {
  // The enable box's state is passed on just before Apply, so the presenter checks exactly what
  // the form shows.
  presenter_.SetAffinityEnabled(enable_->isChecked());
  AffinityDialogPresenter::Outcome outcome = presenter_.Apply();
  if (outcome == AffinityDialogPresenter::Outcome::kWritten) {
    accept();
    return;
  }
  prompts_.inform(this, QString::fromStdString(presenter_.Message(outcome)));
}

}  // namespace kavu::morsk
