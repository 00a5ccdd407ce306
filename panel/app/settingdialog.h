// The settings dialog: what closing the main window does, autostart at
// log-on, automatic start of the sound card, and the name repair. Nothing is
// stored before save.
#pragma once

#include <QDialog>

class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;

class Ui_SettingDialog {
 public:
  QGroupBox* groupBox = nullptr;
  QRadioButton* rb_hide = nullptr;
  QRadioButton* rb_exit = nullptr;
  QGroupBox* groupBox_2 = nullptr;
  QCheckBox* cb_bootToStart = nullptr;
  QCheckBox* cb_startToRun = nullptr;
  QGroupBox* groupBox_3 = nullptr;
  QPushButton* pb_fixName = nullptr;
  QPushButton* pb_save = nullptr;
  QLabel* lab_tips = nullptr;

  void setupUi(QDialog* d);
  void retranslateUi(QDialog* d);
};

class SettingDialog : public QDialog {
  Q_OBJECT

 public:
  explicit SettingDialog(QWidget* parent = nullptr);
  Ui_SettingDialog* form() { return &ui; }
  int closeFunction() const { return mCloseFunction; }
  bool autoStartChosen() const { return mIsAutoStart; }
  bool autoServiceChosen() const { return mIsAutoRunService; }

  void loadConfigFile();
  void saveConfigFile();

 public Q_SLOTS:
  void on_rb_hide_clicked();
  void on_rb_exit_clicked();
  void on_cb_bootToStart_stateChanged(int state);
  void on_cb_startToRun_stateChanged(int state);
  void on_pb_save_clicked();
  void on_pb_fixName_clicked();

 protected:
  bool event(QEvent* e) override;

 private:
  Ui_SettingDialog ui;
  int mCloseFunction = 1;  // 0 hide, 1 exit
  bool mIsAutoStart = false;
  bool mIsAutoRunService = false;
};
