// Styling of the panel's lists: a read-only centred line editor, centred
// items, and a click anywhere on the list opening its popup.
#pragma once

class QComboBox;
class QEvent;
class QObject;

class MycomboBox {
 public:
  // A list without an editor gets a read-only, transparent, centred line
  // editor of fixed width (named "lintEditAdptive", no focus); bSheet would
  // also apply a style of its own in a white container (the panel passes
  // 25, 30, 190, false).
  static void comboBoxInit(QComboBox* box, int widthScroll, int height, int width, bool bSheet);
  // Installs filter on the list and its editor.
  static void comboBoxInstall(QComboBox* box, QObject* filter);
  // Focus makes a list current; a mouse release on a list's editor is
  // consumed and opens the popup of the current, enabled list. True when
  // consumed.
  static bool comboBoxEventFilter(QObject* object, QEvent* event);
};
