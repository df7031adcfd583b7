#pragma once

#include <QDialog>
#include <QList>
#include <QStringList>

#include "console/versions.h"

class QLabel;

namespace kavu::pellow {

// "Kavu Version Information": the file versions of the suite's programs on this server.
class VersionsWindow : public QDialog {
  Q_OBJECT

 public:
  explicit VersionsWindow(const VersionPlaces& places, QWidget* parent = nullptr);
  QStringList lines() const;

 private:
  QList<QLabel*> labels_;
};

}  // namespace kavu::pellow
