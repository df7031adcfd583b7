/*
 * Shows one application's CPU usage in a window of its own: a list of process ids beside a chart
 * of the % CPU, Quota and No Quota series, with Copy, Pause and a realtime indicator. The window
 * owns the ProcessCounters and the CpuUsageGraph that reads them. Two Qt timers call the graph's
 * handlers, and after each the matching Show method copies the graph's state into the widgets.
 * Start must follow a successful construction before anything is drawn.
 */
#include "affinity/console/cpu_usage_window.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>
#include <QtCharts/QAreaSeries>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>
#include <algorithm>
#include <unordered_set>

namespace kavu::morsk {

namespace {

QList<QPointF> Points(const std::deque<CpuUsageGraph::Point>& series) {
  QList<QPointF> points;
  points.reserve(static_cast<qsizetype>(series.size()));
  for (const auto& p : series) points.append(QPointF(p.x, p.y));
  return points;
}

QLineSeries* AddLine(QChart* chart, const QString& title, const QColor& colour) {
  auto* series = new QLineSeries;
  series->setName(title);
  series->setPen(QPen(colour, 1.5));
  chart->addSeries(series);
  return series;
}

}  // namespace

CpuUsageWindow::CpuUsageWindow(platform::Registry& reg, std::unique_ptr<ProcessCounters> counters,
                               FormPrompts prompts, QWidget* parent)
    : QWidget(parent, Qt::Window),
      counters_(std::move(counters)),
      graph_(std::make_unique<CpuUsageGraph>(reg, *counters_)),
      prompts_(std::move(prompts)) {
  setAttribute(Qt::WA_DeleteOnClose);
  resize(640, 320);
  auto* layout = new QHBoxLayout(this);
  auto* splitter = new QSplitter;
  layout->addWidget(splitter);

  auto* left = new QWidget;
  auto* left_layout = new QVBoxLayout(left);
  left_layout->setContentsMargins(0, 0, 0, 0);
  left_layout->addWidget(new QLabel(QStringLiteral("Active Processes (by ID)")));
  list_ = new QListWidget;
  left_layout->addWidget(list_);
  splitter->addWidget(left);

  auto* right = new QWidget;
  auto* right_layout = new QVBoxLayout(right);
  right_layout->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QHBoxLayout;
  auto* copy = new QPushButton(QStringLiteral("&Copy"));
  pause_ = new QPushButton(QStringLiteral("&Pause"));
  indicator_ = new QFrame;
  indicator_->setFixedSize(12, 12);
  indicator_->setStyleSheet(QStringLiteral("background: lime; border-radius: 6px;"));
  indicator_->setToolTip(QStringLiteral("Realtime"));
  indicator_->hide();
  bar->addWidget(copy);
  bar->addWidget(pause_);
  bar->addWidget(indicator_);
  bar->addStretch(1);
  right_layout->addLayout(bar);

  chart_ = new QChart;
  chart_->setBackgroundBrush(Qt::black);
  chart_->setAnimationOptions(QChart::NoAnimation);
  chart_->legend()->setLabelColor(Qt::white);
  cpu_ = new QLineSeries;
  // The area fills between cpu_ and the x axis; cpu_ reaches the chart only through the area, not
  // as a series of its own.
  auto* area = new QAreaSeries(cpu_);
  area->setName(QStringLiteral("% CPU"));
  const QColor green(0, 255, 64);
  area->setColor(green.darker(160));
  area->setBorderColor(green);
  chart_->addSeries(area);
  quota_ = AddLine(chart_, QStringLiteral("Quota"), Qt::red);
  no_quota_ = AddLine(chart_, QStringLiteral("No Quota"), QColor(255, 255, 128));
  x_ = new QValueAxis;
  y_ = new QValueAxis;
  x_->setGridLineColor(Qt::darkGreen);
  x_->setTickType(QValueAxis::TicksDynamic);
  x_->setTickAnchor(0);
  x_->setTickInterval(10);
  y_->setGridLineVisible(false);
  for (QValueAxis* axis : {x_, y_}) {
    axis->setLabelsColor(Qt::lightGray);
    axis->setLabelFormat(QStringLiteral("%d"));
  }
  chart_->addAxis(x_, Qt::AlignBottom);
  chart_->addAxis(y_, Qt::AlignLeft);
  for (QAbstractSeries* s : chart_->series()) {
    s->attachAxis(x_);
    s->attachAxis(y_);
  }
  view_ = new QChartView(chart_);
  view_->setRenderHint(QPainter::Antialiasing);
  right_layout->addWidget(view_, 1);
  splitter->addWidget(right);
  splitter->setStretchFactor(1, 1);

  connect(copy, &QPushButton::clicked, this,
          [this] { QApplication::clipboard()->setPixmap(view_->grab()); });
  connect(pause_, &QPushButton::clicked, this, &CpuUsageWindow::Button2Click);
  // The row text is the id as IdText formatted it; when ListBox1Click cannot parse it as an
  // integer, the previous pick stays.
  connect(list_, &QListWidget::itemClicked, this,
          [this](QListWidgetItem* item) { graph_->ListBox1Click(item->text().toStdString()); });

  timer1_ = new QTimer(this);
  timer2_ = new QTimer(this);
  timer1_->setInterval(kIntervalMs);
  // Both timers share one interval: each timer2 tick takes a reading, while each timer1 tick only
  // rebuilds the list from the last one.
  timer2_->setInterval(kIntervalMs);
  connect(timer1_, &QTimer::timeout, this, &CpuUsageWindow::Timer1Timer);
  connect(timer2_, &QTimer::timeout, this, &CpuUsageWindow::Timer2Timer);

  const std::string failure = graph_->FormCreate();
  if (!failure.empty()) {
    failed_ = true;
    prompts_.inform(this, QString::fromStdString(failure));
    // Closing is queued, so it happens after the constructor returns; with WA_DeleteOnClose the
    // window then deletes itself, and a Start call made before that returns false.
    QTimer::singleShot(0, this, &QWidget::close);
  }
}

CpuUsageWindow::~CpuUsageWindow() = default;

bool CpuUsageWindow::Start(const QString& app) {
  // A window whose first reading failed never starts its timers.
  if (failed_) return false;
  graph_->SetApplication(app.toStdString());
  setWindowTitle(QString::fromStdString(graph_->Caption()));
  graph_->StartGraph();
  ShowGraph();
  timer1_->start();
  timer2_->start();
  return true;
}

void CpuUsageWindow::ReaderFailed(const std::exception& e) {
  prompts_.inform(this, QString::fromUtf8(e.what()));
}

void CpuUsageWindow::Timer1Timer() {
  // The QTimer keeps firing; the graph's flag decides whether a tick does anything, so both Pause
  // and a failed reading take effect without stopping the QTimer.
  if (!graph_->timer1_enabled()) return;
  try {
    graph_->Timer1Timer();
  } catch (const std::exception& e) {
    // An exception skips the graph's re-enable, so later ticks return early until Pause and then
    // Start; the list is still redrawn from the unchanged ids.
    ReaderFailed(e);
  }
  ShowList();
}

void CpuUsageWindow::Timer2Timer() {
  if (!graph_->timer2_enabled()) return;
  try {
    graph_->Timer2Timer();
  } catch (const std::exception& e) {
    ReaderFailed(e);
  }
  ShowGraph();
}

void CpuUsageWindow::Button2Click() {
  graph_->Button2Click();
  pause_->setText(QString::fromStdString(graph_->pause_caption()));
}

void CpuUsageWindow::ShowList() {
  // Ids that stay keep their rows, so the one picked stays picked.
  const std::vector<std::string>& ids = graph_->ids();
  const std::unordered_set<std::string> kept(ids.begin(), ids.end());
  for (int row = list_->count() - 1; row >= 0; --row) {
    // Rows are walked from the end, so removing one does not shift rows still to be checked.
    if (kept.count(list_->item(row)->text().toStdString()) == 0) delete list_->takeItem(row);
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    const QString id = QString::fromStdString(ids[i]);
    const int row = static_cast<int>(i);
    // After the removals, the remaining rows follow the order of ids(), so each missing id is
    // inserted at its position and matching rows are left alone; rows 10, 12 with ids 10, 12, 15
    // insert 15 at row 2.
    if (row >= list_->count() || list_->item(row)->text() != id) list_->insertItem(row, id);
  }
}

void CpuUsageWindow::ShowGraph() {
  cpu_->replace(Points(graph_->cpu()));
  quota_->replace(Points(graph_->quota()));
  no_quota_->replace(Points(graph_->no_quota()));
  const int last = graph_->next_x() - 1;
  // For example, next_x 60 gives last 59 and a window of x 10 to 59, the 50 points held.
  x_->setRange(last - CpuUsageGraph::kPoints + 1, last);
  double top = 100;
  for (const auto* series : {&graph_->cpu(), &graph_->quota()}) {
    // The y axis runs to at least 100 and grows to the largest CPU or quota point; No Quota points
    // are not included.
    for (const auto& p : *series) top = std::max(top, p.y);
  }
  y_->setRange(0, top);
  indicator_->setVisible(graph_->realtime());
}

}  // namespace kavu::morsk
