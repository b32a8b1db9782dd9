/*
 * A strip of tabs that is one widget: tabs are rectangles computed from an index, not child
 * widgets. Painting and mouse hits both go through tabRect, so what is drawn and what reacts stay
 * the same. Mouse presses and keys end in setCurrentIndex, which checks the index, repaints and
 * emits the signal; hovering is tracked apart and only changes colours.
 */
#include "controls/vertical_tab_strip.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace kv::controls {

VerticalTabStrip::VerticalTabStrip(QWidget* parent) : QWidget(parent) {
  // Without tracking, move events come only while a button is held, and the hover colour would not
  // follow the mouse.
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_StyledBackground);
}

void VerticalTabStrip::setTabs(const QStringList& tabs) {
  tabs_ = tabs;
  // Keeps the selection where it still fits: with tab 4 current, a new list of 3 selects 2. An
  // empty list gives -1, and a later filled one starts at 0. No currentChanged is emitted here.
  current_ = tabs_.isEmpty() ? -1 : qBound(0, current_, count() - 1);
  updateGeometry();
  update();
}

int VerticalTabStrip::tabNumber(int index) const {
  if (index < 0 || index >= count()) return 0;
  const QString& t = tabs_[index];
  const auto eq = t.indexOf(QLatin1Char('='));
  // "12=Scan" gives 12; text before "=" that is not a number gives 0.
  return eq < 0 ? 0 : t.left(eq).toInt();
}

QString VerticalTabStrip::tabCaption(int index) const {
  if (index < 0 || index >= count()) return {};
  const QString& t = tabs_[index];
  const auto eq = t.indexOf(QLatin1Char('='));
  // Only the first "=" separates, so "12=a=b" has the caption "a=b".
  return eq < 0 ? t : t.mid(eq + 1);
}

void VerticalTabStrip::setTabCaption(int index, const QString& caption) {
  if (index < 0 || index >= count()) return;
  tabs_[index] = QString::number(tabNumber(index)) + "=" + caption;
}

void VerticalTabStrip::setCurrentIndex(int index) {
  // Choosing the current tab again emits nothing, so a slot may set the same index without causing
  // a loop.
  if (index < 0 || index >= count() || index == current_) return;
  current_ = index;
  update();
  emit currentChanged(index);
}

int VerticalTabStrip::TabHeight() const { return fontMetrics().height() * 2 + 16; }

// With a font height of 16 a tab is 48 high, and tab 2 starts at 12 + 2 * 48 = 108.
QRect VerticalTabStrip::tabRect(int index) const { return QRect(0, 12 + index * TabHeight(), width(), TabHeight()); }

int VerticalTabStrip::TabAt(const QPoint& pos) const {
  for (int i = 0; i < count(); ++i)
    if (tabRect(i).contains(pos)) return i;
  return -1;
}

QSize VerticalTabStrip::sizeHint() const {
  int w = 120;
  for (int i = 0; i < count(); ++i) w = std::max(w, fontMetrics().horizontalAdvance(tabCaption(i)) + 40);
  return QSize(w, 12 + count() * TabHeight());
}

void VerticalTabStrip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0x1F, 0x2A, 0x37));
  QFont f = font();
  for (int i = 0; i < count(); ++i) {
    const QRect r = tabRect(i);
    const bool selected = i == current_;
    if (selected) {
      p.fillRect(r, QColor(0x2E, 0x3D, 0x4F));
      p.fillRect(QRect(r.left(), r.top(), 4, r.height()), QColor(0x00, 0x78, 0xD7));
    } else if (i == hover_) {
      p.fillRect(r, QColor(0x27, 0x34, 0x44));
    }
    f.setBold(selected);
    p.setFont(f);
    p.setPen(selected ? QColor(Qt::white) : QColor(0xC5, 0xCD, 0xD6));
    p.drawText(r.adjusted(20, 0, -8, 0), Qt::AlignVCenter | Qt::AlignLeft, tabCaption(i));
  }
  if (hasFocus() && current_ >= 0) {
    p.setPen(QPen(QColor(0x9C, 0xC8, 0xF0), 1, Qt::DotLine));
    p.drawRect(tabRect(current_).adjusted(6, 4, -6, -5));
  }
}

void VerticalTabStrip::mousePressEvent(QMouseEvent* e) {
  const int i = TabAt(e->position().toPoint());
  if (i >= 0) setCurrentIndex(i);
}

void VerticalTabStrip::mouseMoveEvent(QMouseEvent* e) {
  const int i = TabAt(e->position().toPoint());
  // Repaints only when the mouse reaches another tab, not on every move.
  if (i != hover_) {
    hover_ = i;
    setCursor(i >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
    update();
  }
}

void VerticalTabStrip::leaveEvent(QEvent*) {
  hover_ = -1;
  update();
}

void VerticalTabStrip::keyPressEvent(QKeyEvent* e) {
  // At either end the clamped index equals the current one, and in an empty strip it is out of
  // range; setCurrentIndex ignores both.
  if (e->key() == Qt::Key_Down) setCurrentIndex(std::min(current_ + 1, count() - 1));
  else if (e->key() == Qt::Key_Up) setCurrentIndex(std::max(current_ - 1, 0));
  else QWidget::keyPressEvent(e);
}

}  // namespace kv::controls
