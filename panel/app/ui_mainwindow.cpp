/*
 * Builds the main window's form in code, without layout managers: setupUi fixes the window's size,
 * creates the child widgets at pixel positions under one central widget and then fills in fonts
 * and texts. The small factories below give a widget its parent, object name, geometry and shared
 * style, and the parent owns the result. Texts are set in retranslateUi alone, so it can be called
 * again after a language change, but only once setupUi has created the widgets.
 */
#include "panel/app/ui_mainwindow.h"

#include <QFont>

// The :disabled rules are more specific than the plain ones and override just the properties they
// name; a disabled list keeps the rest of the look.
const char* const kListStyle =
    "QComboBox{border-top:none;border-left:none;border-right:none;border-bottom:1px solid #999999;"
    "background:transparent;color:black;font-size:13px;}"
    "QComboBox::drop-down{border:none;width:24px;}"
    "QComboBox::down-arrow{image:url(:/new/prefix1/pic/010.png);width:24px;height:22px;}"
    "QComboBox QAbstractItemView{border:1px solid #999999;outline:0px;}"
    "QComboBox QAbstractItemView::item{height:30px;}"
    "QComboBox QAbstractItemView::item:hover{background-color:#4696ff;color:white;}"
    "QComboBox QAbstractItemView::item:selected{background-color:#4696ff;color:white;}"
    // Disabled: grey text, a dotted line and no arrow, so that a list that
    // cannot be opened does not look as if it could.
    "QComboBox:disabled{color:#a0a0a0;border-bottom:1px dotted #c0c0c0;}"
    "QComboBox QLineEdit:disabled{color:#a0a0a0;}"
    "QComboBox::down-arrow:disabled{image:none;}";

const char* const kButtonStyle =
    "QPushButton{background-color:white;border:1px solid #999999;color:black;}"
    "QPushButton:hover{background-color:#4696ff;color:white;}";

// findChildren searches recursively, so widgets at any depth are reached. WA_SetFont is set by
// setFont itself, therefore a second call skips the widgets served by the first, and widgets
// created after the call are not covered.
void ui_giveFont(QWidget* top) {
  const auto children = top->findChildren<QWidget*>();
  for (QWidget* c : children) {
    if (!c->testAttribute(Qt::WA_SetFont)) c->setFont(top->font());
  }
}

namespace {
QLabel* label(QWidget* parent, const char* name, int x, int y, int w, int h) {
  auto* l = new QLabel(parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setGeometry(x, y, w, h);
  return l;
}
QComboBox* list(QWidget* parent, const char* name, int x, int y, int w, int h) {
  auto* c = new QComboBox(parent);
  c->setObjectName(QString::fromLatin1(name));
  c->setGeometry(x, y, w, h);
  c->setStyleSheet(QString::fromLatin1(kListStyle));
  return c;
}
// With styled false the button gets no style sheet here, which leaves its look to the caller.
QPushButton* button(QWidget* parent, const char* name, int x, int y, int w, int h, bool styled = true) {
  auto* b = new QPushButton(parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setGeometry(x, y, w, h);
  if (styled) b->setStyleSheet(QString::fromLatin1(kButtonStyle));
  return b;
}
}  // namespace

void Ui_MainWindow::setupUi(QMainWindow* w) {
  w->setObjectName(QStringLiteral("MainWindow"));
  // The layout is fixed: so is the window.
  w->setFixedSize(600, 400);
  QFont font;
  font.setFamily(QStringLiteral("微软雅黑"));
  // The geometry is fixed in pixels, so are the text sizes (9, 11 and 8 pt
  // at 96 dpi): the desktop's default size and its dpi would push texts out
  // of their slots.
  font.setPixelSize(12);
  w->setFont(font);
  // The window's own background only: a bare declaration would reach every
  // child, dialogs and message boxes included.
  w->setStyleSheet(QStringLiteral("QMainWindow#MainWindow{background-color: rgb(253, 253, 253);}"));
  centralwidget = new QWidget(w);
  centralwidget->setObjectName(QStringLiteral("centralwidget"));


  // Chinese_bt covers x 10 to 70 and English_bt starts at 70, so their 1 px borders fall on the
  // same column and the pair looks joined.
  Chinese_bt = button(centralwidget, "Chinese_bt", 10, 8, 61, 23);
  English_bt = button(centralwidget, "English_bt", 70, 8, 61, 23);
  pb_setting = button(centralwidget, "pb_setting", 140, 8, 61, 23);

  // The label spans the full 600 px, so centring its text centres it in the window. Its size
  // follows from 11 pt * 96 / 72 = 14.7, rounded to 15 px.
  lab_vscname = label(centralwidget, "lab_vscname", 0, 70, 600, 21);
  QFont f11 = font;
  f11.setPixelSize(15);
  lab_vscname->setFont(f11);
  lab_vscname->setAlignment(Qt::AlignCenter);

  // In each of the three rows the label ends at x 260, where its list begins; a wider label would
  // run under the list.
  lab_net = label(centralwidget, "lab_net", 70, 110, 191, 24);
  cb_net = list(centralwidget, "cb_net", 260, 105, 181, 24);
  lab_samplerate = label(centralwidget, "lab_samplerate", 70, 146, 191, 24);
  cb_samplerate = list(centralwidget, "cb_samplerate", 260, 140, 181, 24);
  lab_chnum = label(centralwidget, "lab_chnum", 70, 178, 191, 24);
  cb_chnum = list(centralwidget, "cb_chnum", 260, 176, 181, 24);

  // Its style is set at run time by the workflow.
  pb_start = button(centralwidget, "pb_start", 230, 230, 141, 31, false);

  lab_tips = label(centralwidget, "lab_tips", 0, 310, 600, 71);
  QFont f9 = font;
  f9.setPixelSize(12);
  lab_tips->setFont(f9);
  lab_tips->setAlignment(Qt::AlignCenter);

  // This button lies inside the rectangle of lab_tips (y 310 to 380). It is created later and so
  // stacked above the label; in the reverse order the label would cover it.
  bt_showWinVer = button(centralwidget, "bt_showWinVer", 420, 364, 91, 16);
  QFont f8 = font;
  f8.setPixelSize(11);
  bt_showWinVer->setFont(f8);

  w->setCentralWidget(centralwidget);
  // Must come after the last widget is created and after the setFont calls above, so that the 15
  // px and 11 px fonts are kept and the remaining widgets get the window's font.
  ui_giveFont(w);
  retranslateUi(w);
}

// The Chinese source texts are the lookup keys in the context MainWindow: changing one here
// detaches it from its translation. Without a matching translation, translate returns the source
// text, so the form then shows Chinese. lab_vscname is not touched and keeps its text.
void Ui_MainWindow::retranslateUi(QMainWindow*) {
  Chinese_bt->setText(QCoreApplication::translate("MainWindow", "中文"));
  English_bt->setText(QCoreApplication::translate("MainWindow", "English"));
  pb_setting->setText(QCoreApplication::translate("MainWindow", "设置"));
  lab_net->setText(QCoreApplication::translate("MainWindow", "选 择 网 卡 ：  "));
  lab_samplerate->setText(QCoreApplication::translate("MainWindow", "采  样  率 ：  "));
  lab_chnum->setText(QCoreApplication::translate("MainWindow", "通 道 数 量 ：  "));
  pb_start->setText(QCoreApplication::translate("MainWindow", "启动"));
  lab_tips->setText(QCoreApplication::translate(
      "MainWindow", "提示：\n1. 只支持有线网卡，不支持无线网卡。 \n2. 启动/关闭过程需要几秒时间，请耐心等待。\n3. 需要 Linux（Debian 12 或更新）。"));
  bt_showWinVer->setText(QCoreApplication::translate("MainWindow", "查看系统版本"));
}
