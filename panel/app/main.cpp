// SonvexLinkVSC: the control panel (window), or --headless.
#include <QApplication>
#include <QNetworkProxy>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "panel/app/MessageBox.h"
#include "panel/app/headless.h"
#include "panel/app/mainwindow.h"
#include "panel/app/screenshots.h"
#include "panel/workflow/Instance.h"

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);  // log lines go out at once
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) return headless_main(argc, argv);
  }
  QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
  QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);  // the tray keeps the panel
  if (!checkAppStatus()) {
    panelBox_information(nullptr, QStringLiteral("Tips"), QStringLiteral("VSC has started and running!\n程序已经在运行！"));
    return 0;
  }
  MainWindow w;
  w.setWindowTitle(QStringLiteral("SonvexLinkVSC V3.1.71"));
  w.show();
  screenshots_arm(&w);
  return app.exec();
}
