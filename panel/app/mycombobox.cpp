/*
 * Prepares combo boxes so that they look centred and open from a click on their line editor.
 * comboBoxInit adds the editor and sets fonts and alignment; comboBoxInstall then puts the
 * caller's filter object on the list and on its editor, so it has to run after comboBoxInit. That
 * filter object must hand its events to comboBoxEventFilter, which opens the popup when the mouse
 * is released on an editor.
 */
#include "panel/app/mycombobox.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QPointer>
#include <QStandardItemModel>
#include <QTimer>
#include <QWidget>

namespace {
QPointer<QComboBox> s_current;  // the list that has the focus

// Alignment is stored on each item, so items added later need another comboBoxInit. Models other
// than QStandardItemModel are left alone.
void centreItems(QComboBox* box) {
  auto* model = qobject_cast<QStandardItemModel*>(box->model());
  if (!model) return;
  for (int i = 0; i < model->rowCount(); ++i) {
    if (QStandardItem* item = model->item(i)) item->setTextAlignment(Qt::AlignCenter);
  }
}
}  // namespace

void MycomboBox::comboBoxInit(QComboBox* box, int widthScroll, int height, int width, bool bSheet) {
  if (!box) return;
  if (!box->lineEdit()) {
    auto* edit = new QLineEdit(box);
    edit->setObjectName(QStringLiteral("lintEditAdptive"));
    edit->setReadOnly(true);
    edit->setFixedWidth(width);
    edit->setAlignment(Qt::AlignCenter);
    edit->setFocusPolicy(Qt::NoFocus);
    edit->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    box->setLineEdit(edit);
    // deselect() emits selectionChanged again; the check for selected text ends that second call.
    QObject::connect(edit, &QLineEdit::selectionChanged, edit, [edit, box] {
      if (!edit->hasSelectedText()) return;
      edit->deselect();
      if (edit->isHidden()) box->showPopup();
    });
    // Equal texts resolve to the first match: with items A, B, A, moving from B to index 2 ends on
    // index 0.
    QObject::connect(box, &QComboBox::currentTextChanged, box, [box](const QString& text) {
      const int first = box->findText(text);
      if (first >= 0 && first != box->currentIndex()) box->setCurrentIndex(first);
    });
  }
  if (bSheet) {
    box->setStyleSheet(QStringLiteral("QComboBox{border:1px solid #999999;background:white;} QComboBox QAbstractItemView::item{height:%1px;}")
                           .arg(height));
    if (box->view()) box->view()->setMinimumWidth(widthScroll + width);
  }
  const auto children = box->findChildren<QWidget*>();
  for (QWidget* w : children) w->setFont(box->font());
  centreItems(box);
}

void MycomboBox::comboBoxInstall(QComboBox* box, QObject* filter) {
  if (!box || !filter) return;
  box->installEventFilter(filter);
  if (box->lineEdit()) box->lineEdit()->installEventFilter(filter);
}

bool MycomboBox::comboBoxEventFilter(QObject* object, QEvent* event) {
  if (auto* box = qobject_cast<QComboBox*>(object)) {
    if (event->type() == QEvent::FocusIn) s_current = box;
    else if (event->type() == QEvent::FocusOut && s_current == box) s_current = nullptr;
    return false;
  }
  auto* edit = qobject_cast<QLineEdit*>(object);
  if (!edit || event->type() != QEvent::MouseButtonRelease) return false;
  auto* owner = qobject_cast<QComboBox*>(edit->parent());
  if (!owner) return false;
  // The editor takes no focus, so a click on it may not have focused the
  // list: an enabled list becomes current and opens.
  if (owner->isEnabled()) {
    s_current = owner;
    owner->showPopup();
  }
  return true;
}
