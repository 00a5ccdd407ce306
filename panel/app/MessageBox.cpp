#include "panel/app/MessageBox.h"

#include <QMessageBox>
#include <atomic>
#include <cstdio>

namespace {
std::atomic<PanelBoxHandler> s_handler{nullptr};
}

void panelBox_setHandler(PanelBoxHandler handler) { s_handler.store(handler); }

void panelBox_information(QWidget* parent, const QString& title, const QString& text) {
  if (PanelBoxHandler h = s_handler.load()) {
    h(parent, title, text);
    return;
  }
  if (qgetenv("SONVEX_PANEL_BOXES") == "print") {
    std::printf("box: %s | %s\n", qPrintable(title), qPrintable(QString(text).replace(QLatin1Char('\n'), QLatin1String("\\n"))));
    std::fflush(stdout);
    return;
  }
  QMessageBox::information(parent, title, text, QMessageBox::Ok);
}
