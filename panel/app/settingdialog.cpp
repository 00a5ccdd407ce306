/*
 * Builds the settings dialog and moves its choices between widgets, member variables and the
 * settings store. The constructor creates the widgets, connects the slots by name, loads the
 * stored values and shows them. Clicks then change only the members, and the save button writes
 * them back and passes the autostart choice on. The name repair stands apart: it acts at once and
 * touches none of the stored choices.
 */
#include "panel/app/settingdialog.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>

#include "panel/common.h"
#include "panel/app/MessageBox.h"
#include "panel/app/ui_mainwindow.h"
#include "panel/workflow/Settings.h"

// Everything has a fixed place in a 600 by 400 window, so longer texts or a larger font need new
// geometry here. The object names matter as well, because the slots are found through them. The
// texts come last, when all widgets exist.
void Ui_SettingDialog::setupUi(QDialog* d) {
  d->setObjectName(QStringLiteral("SettingDialog"));
  d->setFixedSize(600, 400);
  QFont font;
  font.setFamily(QStringLiteral("微软雅黑"));
  font.setPixelSize(13);  // 10 pt at 96 dpi: the geometry is in pixels
  d->setFont(font);

  groupBox = new QGroupBox(d);
  groupBox->setObjectName(QStringLiteral("groupBox"));
  groupBox->setGeometry(20, 10, 560, 61);
  rb_hide = new QRadioButton(groupBox);
  rb_hide->setObjectName(QStringLiteral("rb_hide"));
  rb_hide->setGeometry(50, 30, 230, 16);
  rb_exit = new QRadioButton(groupBox);
  rb_exit->setObjectName(QStringLiteral("rb_exit"));
  rb_exit->setGeometry(290, 30, 260, 16);

  groupBox_2 = new QGroupBox(d);
  groupBox_2->setObjectName(QStringLiteral("groupBox_2"));
  groupBox_2->setGeometry(20, 80, 560, 91);
  cb_bootToStart = new QCheckBox(groupBox_2);
  cb_bootToStart->setObjectName(QStringLiteral("cb_bootToStart"));
  cb_bootToStart->setGeometry(100, 30, 440, 16);
  cb_startToRun = new QCheckBox(groupBox_2);
  cb_startToRun->setObjectName(QStringLiteral("cb_startToRun"));
  cb_startToRun->setGeometry(100, 60, 440, 16);

  groupBox_3 = new QGroupBox(d);
  groupBox_3->setObjectName(QStringLiteral("groupBox_3"));
  groupBox_3->setGeometry(20, 180, 560, 61);
  pb_fixName = new QPushButton(groupBox_3);
  pb_fixName->setObjectName(QStringLiteral("pb_fixName"));
  pb_fixName->setGeometry(100, 23, 135, 23);
  pb_fixName->setStyleSheet(QString::fromLatin1(kButtonStyle));

  pb_save = new QPushButton(d);
  pb_save->setObjectName(QStringLiteral("pb_save"));
  pb_save->setGeometry(240, 290, 120, 24);
  pb_save->setStyleSheet(QString::fromLatin1(kButtonStyle));

  lab_tips = new QLabel(d);
  lab_tips->setObjectName(QStringLiteral("lab_tips"));
  lab_tips->setGeometry(0, 340, 600, 51);
  QFont f9 = font;
  f9.setPixelSize(12);
  lab_tips->setFont(f9);
  lab_tips->setWordWrap(true);
  ui_giveFont(d);
  retranslateUi(d);
}

// Sets texts only, so it can run again on a language change without losing what the user has
// ticked.
void Ui_SettingDialog::retranslateUi(QDialog*) {
  groupBox->setTitle(QCoreApplication::translate("SettingDialog", "关闭主界面："));
  rb_hide->setText(QCoreApplication::translate("SettingDialog", "最小化到系统托盘"));
  rb_exit->setText(QCoreApplication::translate("SettingDialog", "退出虚拟声卡"));
  groupBox_2->setTitle(QCoreApplication::translate("SettingDialog", "启动设置："));
  cb_bootToStart->setText(QCoreApplication::translate("SettingDialog", "开机后自动打开软件"));
  cb_startToRun->setText(QCoreApplication::translate("SettingDialog", "打开软件后自动开启服务"));
  groupBox_3->setTitle(QCoreApplication::translate("SettingDialog", "修复工具："));
  pb_fixName->setText(QCoreApplication::translate("SettingDialog", "修复名称乱码"));
  pb_save->setText(QCoreApplication::translate("SettingDialog", "保存"));
  lab_tips->setText(QCoreApplication::translate(
      "SettingDialog", "提示：\n1. 杀毒软件可能阻止设置开机后自动打开软件，如果设置无效，请退出杀毒软件后重试。"));
}

SettingDialog::SettingDialog(QWidget* parent) : QDialog(parent) {
  ui.setupUi(this);
  // Connects each slot named on_<object name>_<signal> to the child of that name, so setupUi must
  // have run. Renaming an object in setupUi without its slot loses the connection, and a connect()
  // added by hand would call the slot twice.
  QMetaObject::connectSlotsByName(this);
  setWindowTitle(QStringLiteral("SonvexLinkVSC"));
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  // The dialog deletes itself when closed, so it must be created with new, and pointers to it end
  // with the close.
  setAttribute(Qt::WA_DeleteOnClose);
  loadConfigFile();
  // Signals are blocked so that showing the loaded values does not run the stateChanged slots as
  // if the user had clicked.
  for (QWidget* w : std::initializer_list<QWidget*>{ui.cb_bootToStart, ui.cb_startToRun, ui.rb_hide, ui.rb_exit}) w->blockSignals(true);
  ui.cb_bootToStart->setChecked(mIsAutoStart);
  ui.cb_startToRun->setChecked(mIsAutoRunService);
  (mCloseFunction == 1 ? ui.rb_exit : ui.rb_hide)->setChecked(true);
  for (QWidget* w : std::initializer_list<QWidget*>{ui.cb_bootToStart, ui.cb_startToRun, ui.rb_hide, ui.rb_exit}) w->blockSignals(false);
}

bool SettingDialog::event(QEvent* e) {
  if (e->type() == QEvent::LanguageChange) ui.retranslateUi(this);
  return QDialog::event(e);
}

// Any stored closeFunction other than "hide" counts as exit, and the two switches are on only for
// exactly "1". saveConfigFile writes these same words, so both methods must change together.
void SettingDialog::loadConfigFile() {
  mCloseFunction = settings_value(QStringLiteral("closeFunction")) == QLatin1String("hide") ? 0 : 1;
  mIsAutoStart = settings_value(QStringLiteral("autoStart")) == QLatin1String("1");
  mIsAutoRunService = settings_value(QStringLiteral("autoService")) == QLatin1String("1");
}

void SettingDialog::saveConfigFile() {
  panel_log("closeFunction:%d, autoStart:%d, autoService:%d\n", mCloseFunction, mIsAutoStart ? 1 : 0, mIsAutoRunService ? 1 : 0);
  settings_setValue(QStringLiteral("closeFunction"), mCloseFunction ? QStringLiteral("exit") : QStringLiteral("hide"));
  settings_setValue(QStringLiteral("autoStart"), mIsAutoStart ? QStringLiteral("1") : QStringLiteral("0"));
  settings_setValue(QStringLiteral("autoService"), mIsAutoRunService ? QStringLiteral("1") : QStringLiteral("0"));
}

void SettingDialog::on_rb_hide_clicked() {
  panel_log("rb hid clicked\n");
  mCloseFunction = 0;
}

void SettingDialog::on_rb_exit_clicked() {
  panel_log("rb exit clicked\n");
  mCloseFunction = 1;
}

// The state is a Qt::CheckState: 0 is unchecked and 2 is checked, so a test against 0 is enough.
void SettingDialog::on_cb_bootToStart_stateChanged(int st) {
  panel_log("bootToStart statechanged %d\n", st);
  mIsAutoStart = st != 0;
}

void SettingDialog::on_cb_startToRun_stateChanged(int st) {
  panel_log("startToRun statechanged %d\n", st);
  mIsAutoRunService = st != 0;
}

// The choices are stored before autostart is applied. The dialog stays open after the message.
void SettingDialog::on_pb_save_clicked() {
  panel_log("pb save clicked\n");
  saveConfigFile();
  setAutoStart(mIsAutoStart);
  panelBox_information(this, tr("提示"), tr("保存成功"));
}

// The result of the repair picks the message; OpenFailed returns without showing one. The switch
// has no default, so a new RepairResult needs its own case, or text would still be null at tr().
void SettingDialog::on_pb_fixName_clicked() {
  const char* text = nullptr;
  switch (repairRouteName(panel_routePath())) {
    case RepairResult::NotFound: text = "修复失败，没有找到配置文件"; break;
    case RepairResult::OpenFailed: return;
    case RepairResult::ParseError: text = "修复失败，解析配置文件错误"; break;
    case RepairResult::Repaired: text = "修复成功，重启软件生效"; break;
    case RepairResult::WriteError: text = "修复失败，覆写文件错误"; break;
  }
  panelBox_information(this, tr("提示"), tr(text));
}
