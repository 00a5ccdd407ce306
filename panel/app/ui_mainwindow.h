// The main window's form (600 x 400), written as code.
#pragma once

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QWidget>

class Ui_MainWindow {
 public:
  QWidget* centralwidget = nullptr;
  QPushButton* Chinese_bt = nullptr;
  QPushButton* English_bt = nullptr;
  QPushButton* pb_setting = nullptr;
  QLabel* lab_vscname = nullptr;
  QLabel* lab_net = nullptr;
  QComboBox* cb_net = nullptr;
  QLabel* lab_samplerate = nullptr;
  QComboBox* cb_samplerate = nullptr;
  QLabel* lab_chnum = nullptr;
  QComboBox* cb_chnum = nullptr;
  QPushButton* pb_start = nullptr;
  QLabel* lab_tips = nullptr;
  QPushButton* bt_showWinVer = nullptr;

  void setupUi(QMainWindow* w);
  void retranslateUi(QMainWindow* w);
};

// Shared looks.
extern const char* const kListStyle;
extern const char* const kButtonStyle;
// Gives every widget below top without a font of its own top's font. Below
// a style sheet a widget takes the application's font, not its parent's,
// and the fixed layouts need their own sizes.
void ui_giveFont(QWidget* top);
