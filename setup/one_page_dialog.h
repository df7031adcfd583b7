#pragma once

#include <QDialog>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace kavu::setup {

// The set-up windows' layout: one captioned page above a right-aligned "&Ok".
struct OnePage {
  QVBoxLayout* page = nullptr;  // the page's contents go here
  QPushButton* ok = nullptr;
};

inline OnePage BuildOnePage(QDialog* dialog, const QString& caption, const QString& ok_caption) {
  auto* layout = new QVBoxLayout(dialog);
  auto* pages = new QTabWidget(dialog);
  auto* page = new QWidget;
  OnePage built;
  built.page = new QVBoxLayout(page);
  pages->addTab(page, caption);
  layout->addWidget(pages);
  built.ok = new QPushButton(ok_caption);
  layout->addWidget(built.ok, 0, Qt::AlignRight);
  return built;
}

}  // namespace kavu::setup
