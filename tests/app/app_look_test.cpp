// What the user sees, rendered on the offscreen platform: the settings
// dialog keeps its own look inside the window, disabled lists look
// disabled, texts fit their slots in both languages, message boxes are wide
// enough for their titles, and the fixed layouts sit in windows of fixed
// size.
#include <QAbstractButton>
#include <QCheckBox>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <gtest/gtest.h>

#include <memory>

#include "AppTestSupport.h"
#include "panel/app/MessageBox.h"
#include "panel/app/mainwindow.h"
#include "panel/app/settingdialog.h"

namespace {

class LookTest : public ::testing::Test {
 protected:
  void open(const char* langue) {
    env = std::make_unique<AppEnv>();
    env->writeLangue(QString::fromLatin1(langue));
    w = std::make_unique<MainWindow>();
    ASSERT_TRUE(waitUntil([&] { return w->form()->pb_start->isEnabled(); }));
  }
  void TearDown() override {
    w.reset();
    env.reset();
  }
  std::unique_ptr<AppEnv> env;
  std::unique_ptr<MainWindow> w;
};

QImage grab(QWidget* widget) { return widget->grab().toImage(); }

// Every text widget's text fits its geometry; a multi-line label's lines,
// centred as drawn, stay clear of the widgets laid over it.
void expectTextsFit(QWidget* top) {
  const auto labels = top->findChildren<QLabel*>();
  for (QLabel* l : labels) {
    if (l->text().isEmpty()) continue;
    const QFontMetrics fm(l->font());
    const QStringList lines = l->text().split(QLatin1Char('\n'));
    const int lineHeight = fm.height();
    EXPECT_LE(lineHeight * lines.size(), l->height()) << l->objectName().toStdString();
    int y = l->y() + (l->height() - lineHeight * lines.size()) / 2;
    for (const QString& line : lines) {
      const int width = fm.horizontalAdvance(line);
      if (!l->wordWrap()) {
        EXPECT_LE(width, l->width()) << l->objectName().toStdString() << ": " << line.toStdString();
      }
      const int x = (l->alignment() & Qt::AlignHCenter) ? l->x() + (l->width() - width) / 2 : l->x();
      const QRect drawn(l->mapTo(top, QPoint(x - l->x(), y - l->y())), QSize(width, lineHeight));
      for (QWidget* other : top->findChildren<QAbstractButton*>()) {
        if (other->isVisible() && other->parentWidget() == l->parentWidget()) {
          EXPECT_FALSE(drawn.intersects(QRect(other->mapTo(top, QPoint(0, 0)), other->size())))
              << l->objectName().toStdString() << " line \"" << line.toStdString() << "\" runs under " << other->objectName().toStdString();
        }
      }
      y += lineHeight;
    }
  }
  for (QAbstractButton* b : top->findChildren<QAbstractButton*>()) {
    if (b->text().isEmpty()) continue;
    // A push button's text inside its frame; a check box or radio button
    // with its indicator (its size hint).
    const int need = qobject_cast<QPushButton*>(b) ? QFontMetrics(b->font()).horizontalAdvance(b->text()) + 4 : b->sizeHint().width();
    EXPECT_LE(need, b->width()) << b->objectName().toStdString() << ": " << b->text().toStdString();
  }
}

TEST_F(LookTest, TextsFitTheirSlotsInBothLanguages) {
  for (const char* langue : {"chs", "en"}) {
    SCOPED_TRACE(langue);
    open(langue);
    w->show();
    expectTextsFit(w.get());
    auto* d = new SettingDialog(w.get());
    d->show();
    expectTextsFit(d);
    d->close();
    w.reset();
    env.reset();
  }
}

TEST_F(LookTest, TipsSayWhatTheLinuxBuildNeeds) {
  const struct {
    const char* langue;
    const char* says;
  } cases[] = {{"chs", "Linux"}, {"en", "Linux"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.langue);
    open(c.langue);
    const QString tips = w->form()->lab_tips->text();
    EXPECT_TRUE(tips.contains(QLatin1String(c.says))) << tips.toStdString();
    EXPECT_FALSE(tips.contains(QLatin1String("Win"))) << tips.toStdString();
    w.reset();
    env.reset();
  }
}

TEST_F(LookTest, SettingsDialogKeepsItsOwnBackgroundInsideTheWindow) {
  open("en");
  w->show();
  auto* d = new SettingDialog(w.get());
  d->show();
  const QImage img = grab(d);
  // Right of a check box's and a radio button's text, inside their slots,
  // against the group frame just outside them: one surface, no strip.
  const Ui_SettingDialog* f = d->form();
  for (QWidget* item : std::initializer_list<QWidget*>{f->cb_bootToStart, f->cb_startToRun, f->rb_exit}) {
    SCOPED_TRACE(item->objectName().toStdString());
    const QPoint inside = item->mapTo(d, QPoint(item->width() - 4, item->height() / 2));
    const QPoint outside = item->mapTo(d, QPoint(item->width() + 4, item->height() / 2));
    EXPECT_EQ(img.pixel(inside), img.pixel(outside));
  }
  d->close();
}

TEST_F(LookTest, DisabledListsLookDisabled) {
  open("en");
  w->show();
  QComboBox* list = w->form()->cb_chnum;
  list->setEnabled(true);
  const QImage enabled = grab(list);
  list->setEnabled(false);
  const QImage disabled = grab(list);
  EXPECT_NE(enabled, disabled);
}

TEST_F(LookTest, MessageBoxesAreWideEnoughForTheirTitles) {
  open("en");
  const struct {
    const char* title;
    const char* text;
  } cases[] = {{"提示", "保存成功"}, {"SonvexLinkVSC", "Saved"}, {"Tips", "VSC has started and running!"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    std::unique_ptr<QMessageBox> box(panelBox_make(w.get(), QString::fromUtf8(c.title), QString::fromUtf8(c.text)));
    box->show();
    const int title = QFontMetrics(box->font()).horizontalAdvance(box->windowTitle());
    // The title bar also holds the window manager's icon and buttons.
    EXPECT_GE(box->width(), title + 200);
    EXPECT_GE(box->width(), 320);
    box->close();
  }
}

TEST_F(LookTest, FixedLayoutsSitInWindowsOfFixedSize) {
  open("en");
  EXPECT_EQ(w->minimumSize(), QSize(600, 400));
  EXPECT_EQ(w->maximumSize(), QSize(600, 400));
  auto* d = new SettingDialog(w.get());
  EXPECT_EQ(d->minimumSize(), QSize(600, 400));
  EXPECT_EQ(d->maximumSize(), QSize(600, 400));
  d->close();
}

}  // namespace
