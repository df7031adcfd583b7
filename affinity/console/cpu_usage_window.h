#pragma once

#include <QWidget>
#include <memory>

#include "affinity/console/cpu_usage_graph.h"
#include "affinity/console/form_prompts.h"

class QAreaSeries;
class QChart;
class QChartView;
class QFrame;
class QLineSeries;
class QListWidget;
class QPushButton;
class QTimer;
class QValueAxis;

namespace kavu::morsk {

// The CPU usage window of one application: a thin form over CpuUsageGraph with two
// one-second timers. Freed when it closes.
class CpuUsageWindow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kIntervalMs = 1000;

  // Takes the first reading; when it fails, the window shows the text and closes.
  CpuUsageWindow(platform::Registry& reg, std::unique_ptr<ProcessCounters> counters,
                 FormPrompts prompts, QWidget* parent = nullptr);
  ~CpuUsageWindow() override;

  // Set application, then StartGraph, as the main window opens it. False when it failed.
  bool Start(const QString& app);

  CpuUsageGraph& presenter() { return *graph_; }
  QListWidget* process_list() const { return list_; }
  QLineSeries* cpu_series() const { return cpu_; }
  QLineSeries* quota_series() const { return quota_; }
  QLineSeries* no_quota_series() const { return no_quota_; }
  QFrame* realtime_indicator() const { return indicator_; }
  QPushButton* pause_button() const { return pause_; }
  QChartView* chart_view() const { return view_; }

  // The timer handlers, also for tests that drive the window without waiting.
  void Timer1Timer();
  void Timer2Timer();
  void Button2Click();

 private:
  void ShowList();
  void ShowGraph();
  void ReaderFailed(const std::exception& e);

  std::unique_ptr<ProcessCounters> counters_;
  std::unique_ptr<CpuUsageGraph> graph_;
  FormPrompts prompts_;
  bool failed_ = false;
  QListWidget* list_ = nullptr;
  QPushButton* pause_ = nullptr;
  QFrame* indicator_ = nullptr;
  QChartView* view_ = nullptr;
  QChart* chart_ = nullptr;
  QLineSeries* cpu_ = nullptr;
  QLineSeries* quota_ = nullptr;
  QLineSeries* no_quota_ = nullptr;
  QValueAxis* x_ = nullptr;
  QValueAxis* y_ = nullptr;
  QTimer* timer1_ = nullptr;
  QTimer* timer2_ = nullptr;
};

}  // namespace kavu::morsk
