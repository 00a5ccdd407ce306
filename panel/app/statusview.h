// The status view: a window of its own, opened from the main window's status
// button (the tray menu keeps its two entries), that shows the StatusPoller's snapshot (card,
// engine, PTP, timing, start task, streams, meters, streams on the network)
// and subscribes a network stream to recording channels. The tray tooltip
// carries the one-line summary. User-interface thread only.
#pragma once

#include <QLabel>
#include <QPixmap>
#include <QVector>
#include <QWidget>
#include <functional>

#include "panel/status/StatusModel.h"

class MainWindow;
class QLineEdit;
class QPushButton;
class QTableWidget;

// Per-channel dBFS bars (-60 to 0 dB) with a peak hold of 1.5 s.
class LevelMeters : public QWidget {
 public:
  explicit LevelMeters(QWidget* parent = nullptr);
  void setLevels(const QList<double>& db, int64_t nowMs);
  const QList<double>& levels() const { return db_; }
  const QList<double>& peaks() const { return peak_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QList<double> db_, peak_;
  QList<int64_t> peakMs_;
  QPixmap backdrop_;
  int backdropN_ = -1;
};

class StatusView : public QWidget {
  Q_OBJECT
 public:
  explicit StatusView(std::function<bool()> chinese, QWidget* parent = nullptr);
  ~StatusView() override;
  // Shows s in the current language.
  void showStatus(const CardStatus& s);
  const CardStatus& shown() const { return status_; }

  // Read by tests and the screenshots.
  QString valueText(const char* key) const;  // the value label of a row
  QString ptpColour() const;                 // "green", "amber", "red"
  QTableWidget* streamTable() const { return streams_; }
  QTableWidget* networkTable() const { return network_; }
  LevelMeters* playbackMeters() const { return play_; }
  LevelMeters* recordingMeters() const { return rec_; }
  QPushButton* subscribeButton() const { return subscribe_; }
  QLineEdit* subscribeChannels() const { return pairs_; }

 protected:
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  void refresh();
  void retranslate();
  void onSubscribe();
  bool zh() const { return chinese_(); }

  std::function<bool()> chinese_;
  CardStatus status_;
  QVector<QPair<const char*, QLabel*>> rows_;  // key, value label
  QVector<QLabel*> keyLabels_;
  QLabel* ptpDot_ = nullptr;
  QLabel* playTitle_ = nullptr;
  QLabel* recTitle_ = nullptr;
  QLabel* netTitle_ = nullptr;
  QLabel* subscribeResult_ = nullptr;
  QTableWidget* streams_ = nullptr;
  QTableWidget* network_ = nullptr;
  LevelMeters* play_ = nullptr;
  LevelMeters* rec_ = nullptr;
  QPushButton* subscribe_ = nullptr;
  QLineEdit* pairs_ = nullptr;
  bool fast_ = false;
  int sizedStreams_ = -1, sizedNetwork_ = -1;
  QString ptpColour_;
};

// Adds the status button (beside the settings button) and the tooltip
// summary to w, and starts the poller; the view is created on
// first use. Returns the view holder (a child of w).
QObject* statusView_attach(MainWindow* w);
// The view of w (nullptr before its first opening).
StatusView* statusView_of(MainWindow* w);
// Opens (creates) the view of w.
StatusView* statusView_open(MainWindow* w);
