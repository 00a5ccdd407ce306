// Information boxes of the panel go through one seam, so that tests record
// them instead of blocking on a modal box. $SONVEX_PANEL_BOXES=print prints
// them ("box: <title> | <text>") instead of showing them (scripts, tests of
// the program).
#pragma once

#include <QString>

class QMessageBox;
class QWidget;

using PanelBoxHandler = void (*)(QWidget* parent, const QString& title, const QString& text);
void panelBox_setHandler(PanelBoxHandler handler);  // nullptr: the default
void panelBox_information(QWidget* parent, const QString& title, const QString& text);
// The information box itself (not shown): one OK button, and wide enough
// for its title beside the window manager's icon and buttons.
QMessageBox* panelBox_make(QWidget* parent, const QString& title, const QString& text);
