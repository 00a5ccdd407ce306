#include "panel/app/MessageBox.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>
#include <algorithm>
#include <memory>
#include <atomic>
#include <cstdio>

namespace {
std::atomic<PanelBoxHandler> s_handler{nullptr};
constexpr int kMinBoxWidth = 320;
constexpr int kTitleBarExtra = 200;  // icon and buttons of the title bar, margins
}  // namespace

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
  std::unique_ptr<QMessageBox> box(panelBox_make(parent, title, text));
  box->exec();
}

QMessageBox* panelBox_make(QWidget* parent, const QString& title, const QString& text) {
  auto* box = new QMessageBox(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
  // A message box is as wide as its text: a short text cuts the title. A
  // spacer across the bottom row keeps room for the title, the window
  // manager's icon and its buttons.
  const int width = std::max(kMinBoxWidth, QFontMetrics(box->font()).horizontalAdvance(title) + kTitleBarExtra);
  if (auto* grid = qobject_cast<QGridLayout*>(box->layout()))
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), grid->rowCount(), 0, 1, grid->columnCount());
  return box;
}
