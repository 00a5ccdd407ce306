// Screenshots for the documentation: with $SONVEX_SCREENSHOT_DIR set, the
// panel saves its main window (<dir>/mainwindow_<name>.png) and its settings
// dialog (<dir>/settings_<name>.png) after $SONVEX_SCREENSHOT_DELAY_MS
// (3000) and ends; <name> is $SONVEX_SCREENSHOT_NAME ("shot").
#pragma once

class MainWindow;
void screenshots_arm(MainWindow* window);
