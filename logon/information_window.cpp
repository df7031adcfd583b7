/*
 * Builds the information dialog in Qt and ties it to an InformationPresenter, which decides when
 * it closes. The window carries out the view's timer and close calls and hands its timer, show and
 * click events to the presenter. ShowInformationWindow creates the dialog and runs it modally on
 * the Qt application's thread, blocking any other calling thread until it closes. When the process
 * has no widget application, it only logs.
 */
#include "logon/information_window.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QScreen>
#include <QThread>
#include <QVBoxLayout>

#include "platform/forms/window_picture.h"

namespace kavu::logon {
namespace {

// A small picture drawn in place of the form's bitmaps.
QLabel* Picture(QWidget* parent, QColor colour) {
  // Owned by parent through Qt's object tree, so nothing here deletes it.
  auto* label = new QLabel(parent);
  QPixmap pixmap(32, 32);
  pixmap.fill(colour);
  label->setPixmap(pixmap);
  return label;
}

}  // namespace

// A splash window: the one kind the window manager gives neither a minimise, a maximise nor a
// close action (motif hints cannot take those away).
InformationWindow::InformationWindow(const DebugOutput& log, const std::string& activity,
                                     QWidget* parent)
    : QDialog(parent, Qt::SplashScreen | Qt::WindowStaysOnTopHint), presenter_(*this, log) {
  setObjectName("Form1");
  setWindowTitle("Information");
  setFont(QFont("Tahoma", 8));
  setFixedSize(273, 59);

  auto* top = new QFrame(this);
  top->setAutoFillBackground(true);
  QPalette white = top->palette();
  white.setColor(QPalette::Window, Qt::white);
  top->setPalette(white);
  top->setFixedHeight(41);
  auto* pictures = new QHBoxLayout(top);
  pictures->setContentsMargins(4, 4, 4, 4);
  QLabel* left = Picture(top, QColor(0x1F, 0x4E, 0x9A));
  QLabel* right = Picture(top, QColor(0x9A, 0x1F, 0x1F));
  pictures->addWidget(left);
  pictures->addStretch();
  pictures->addWidget(right);

  auto* bottom = new QFrame(this);
  bottom->setFixedHeight(18);
  auto* line = new QHBoxLayout(bottom);
  line->setContentsMargins(4, 0, 4, 0);
  auto* label3 = new QLabel(QString::fromStdString(activity), bottom);
  line->addWidget(label3);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(top);
  layout->addWidget(bottom);

  // Each widget listed sends its mouse releases to eventFilter, which passes them to the presenter
  // as a click.
  for (QObject* clickable : {static_cast<QObject*>(top), static_cast<QObject*>(bottom),
                             static_cast<QObject*>(label3), static_cast<QObject*>(right)}) {
    clickable->installEventFilter(this);
  }
  // A coarse timer may fire 5% early; the window stays its full six seconds.
  timer1_.setTimerType(Qt::PreciseTimer);
  // With this as the context, the timeout connection ends when the window is destroyed.
  connect(&timer1_, &QTimer::timeout, this, [this] { presenter_.Timer1Timer(); });
}

void InformationWindow::StartTimer(std::chrono::milliseconds interval) {
  // QTimer takes int milliseconds, so the count is narrowed; six seconds fits with room to spare.
  timer1_.start(static_cast<int>(interval.count()));
}

void InformationWindow::StopTimer() { timer1_.stop(); }

// accept ends the exec in ShowInformationWindow.
void InformationWindow::CloseWindow() { accept(); }

void InformationWindow::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (QScreen* screen = this->screen()) {
    // Centred on the window's current screen; with no screen, the position is left as it was.
    move(screen->geometry().center() - rect().center());
  }
  // Sent before the window is mapped: it is mapped painted.
  platform::PaintBeforeShowing(this);
  // The close timer starts only once the window is shown, not when it is built.
  presenter_.FormShow();
}

bool InformationWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonRelease) {
    presenter_.Label3Click();
    // Returning true consumes the release, so the widget under the cursor does nothing further
    // with it.
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

void ShowInformationWindow(const DebugOutput& log, const std::string& activity) {
  QCoreApplication* app = QCoreApplication::instance();
  // qobject_cast gives null both for a QCoreApplication without widgets and for no application at
  // all; neither can show the dialog.
  if (qobject_cast<QApplication*>(app) == nullptr) {
    log.WriteDebugLine("INFOUNIT has no display");
    return;
  }
  // log and activity are captured by reference; both branches run show to completion before this
  // function returns, while both still exist.
  auto show = [&log, &activity] {
    InformationWindow window(log, activity);
    window.exec();
  };
  if (QThread::currentThread() == app->thread()) {
    show();
  } else {
    // Blocks this thread until the application's thread has run show, and so until the window has
    // closed. The branch above keeps the application's own thread from blocking on itself.
    QMetaObject::invokeMethod(app, show, Qt::BlockingQueuedConnection);
  }
}

}  // namespace kavu::logon
