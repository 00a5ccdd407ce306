// Window tests: temporary folders for every file the panel writes, fake
// tasks, reload steps, endpoint switcher, clock, adapters and message boxes,
// so that the window's logic runs without programs and never blocks.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QList>
#include <mutex>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <functional>

#include "panel/workflow/NetAdapters.h"

struct AppFakes {
  static AppFakes& get();

  std::atomic<int> initCalls{0}, startCalls{0}, stopCalls{0}, restartCalls{0};
  std::mutex lock;  // a lock the thread sanitizer sees
  QStringList boxes;    // "title|text"
  QStringList reloads;  // step names in order
  QList<int> enables;   // kHz of each endpoint enabling
  QList<NetIfInfo> adapters;
  QString failure;         // set: the start and restart tasks fail with it
  bool enableWorks = true;  // the endpoint switcher's outcome
  int superviseNeed = 0;    // what the next supervision check finds (5, 6), then 0
  QList<int> restores;      // restore tasks run
  std::atomic<int64_t> now{1700000000};

  void reset();
  QStringList takeBoxes();
};

// One adapter "eth0" with the given addresses.
NetIfInfo fakeAdapter(const QString& name, const QString& hw, const QStringList& ips);

// Processes events until pred holds or ms have passed.
bool waitUntil(const std::function<bool()>& pred, int ms = 5000);

// Fresh folders and fakes for each test; the config folder is given in
// $SONVEX_CONFIG_DIR, the data folder in $SONVEX_DATA_DIR.
class AppEnv {
 public:
  AppEnv();
  ~AppEnv();
  QString configDir() const { return cfg_.path(); }
  QString dataDir() const { return data_.path(); }
  QString autostartDir() const { return autostart_.path(); }
  void writeSetting(const QString& key, const QString& value);
  void writeLangue(const QString& value);
  QString readSetting(const QString& key) const;  // "<absent>" when missing

 private:
  QTemporaryDir cfg_, data_, autostart_;
};
