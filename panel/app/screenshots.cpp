/*
 * Runs a chain of two timers: the first saves the main window and shows a settings dialog, the
 * second saves that dialog, prints both paths and quits the application. Without a directory in
 * the environment nothing is scheduled.
 */
#include "panel/app/screenshots.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTimer>
#include <cstdio>

#include "panel/app/mainwindow.h"
#include "panel/app/settingdialog.h"

void screenshots_arm(MainWindow* window) {
  const QString dir = QString::fromLocal8Bit(qgetenv("SONVEX_SCREENSHOT_DIR"));
  if (dir.isEmpty()) return;
  QString name = QString::fromLocal8Bit(qgetenv("SONVEX_SCREENSHOT_NAME"));
  if (name.isEmpty()) name = QStringLiteral("shot");
  bool ok = false;
  int delayMs = qEnvironmentVariableIntValue("SONVEX_SCREENSHOT_DELAY_MS", &ok);
  // An unset or non-numeric delay gives 3000, while an explicit 0 is kept.
  if (!ok) delayMs = 3000;
  QTimer::singleShot(delayMs, window, [window, dir, name] {
    QDir().mkpath(dir);
    const QString mainPath = dir + QStringLiteral("/mainwindow_") + name + QStringLiteral(".png");
    window->grab().save(mainPath);
    auto* dialog = new SettingDialog(window);
    dialog->show();
    // The pause returns to the event loop, so the dialog can be shown and laid out before it is
    // grabbed.
    QTimer::singleShot(500, window, [dialog, dir, name, mainPath] {
      const QString settingsPath = dir + QStringLiteral("/settings_") + name + QStringLiteral(".png");
      dialog->grab().save(settingsPath);
      std::printf("screenshots: %s %s\n", qPrintable(mainPath), qPrintable(settingsPath));
      std::fflush(stdout);
      dialog->close();
      // The workflow thread may be in a task: wait for it like a user would.
      QApplication::quit();
    });
  });
}
