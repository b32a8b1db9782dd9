/*
 * A button that paints itself completely, while QAbstractButton supplies clicks, keys and the
 * pressed state. The setters and the enter and leave events only store state and ask for a
 * repaint; paintEvent then builds the whole tile from that state, from the background up to the
 * text.
 */
#include "controls/tile_button.h"

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QTextDocument>

namespace kv::controls {

TileButton::TileButton(QWidget* parent) : QAbstractButton(parent) {
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  setFocusPolicy(Qt::StrongFocus);
  setMinimumHeight(80);
}

void TileButton::setTitle(const QString& title) {
  title_ = title;
  setAccessibleName(title);
  update();
}

void TileButton::setDescription(const QString& html) {
  description_ = html;
  setAccessibleDescription(html);
  update();
}

QSize TileButton::sizeHint() const { return QSize(520, 84); }

void TileButton::enterEvent(QEnterEvent* e) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(e);
}

void TileButton::leaveEvent(QEvent* e) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(e);
}

void TileButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Half a pixel inwards puts the one-pixel outline on pixel centres, so antialiasing does not
  // smear it over two rows: a width of 520 gives edges at 0.5 and 519.5.
  const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(QColor(0xD8, 0xDC, 0xE2), 1));
  p.setBrush(hovered_ ? HoverColor() : QColor(Qt::white));
  p.drawRoundedRect(frame, 6, 6);
  // The accent bar on the left, and the focus ring for keyboard users.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x00, 0x78, 0xD7));
  p.drawRoundedRect(QRectF(0, 0, 6, height()), 3, 3);
  if (hasFocus()) {
    p.setPen(QPen(QColor(0x00, 0x78, 0xD7), 1, Qt::DotLine));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(frame.adjusted(2, 2, -2, -2), 5, 5);
  }
  const int shift = isDown() ? 1 : 0;
  QFont heading = font();
  heading.setPointSizeF(heading.pointSizeF() * 1.35);
  heading.setBold(true);
  p.setFont(heading);
  p.setPen(QColor(0x1F, 0x2A, 0x37));
  const QFontMetrics hm(heading);
  const int left = 22 + shift, top = 10 + shift;
  p.drawText(QRect(left, top, width() - left - 12, hm.height()), Qt::AlignLeft | Qt::AlignVCenter, title_);
  QTextDocument doc;
  // The layout takes the font, the text and the width before it is drawn; at 520 pixels,
  // unpressed, lines wrap at 520 - 22 - 16 = 482.
  doc.setDefaultFont(font());
  doc.setHtml(description_);
  doc.setTextWidth(width() - left - 16);
  // The 4 pixels back offset the document's own default margin, which lines the description up
  // with the heading.
  p.translate(left - 4, top + hm.height() + 2);
  QAbstractTextDocumentLayout::PaintContext ctx;
  ctx.palette.setColor(QPalette::Text, QColor(0x44, 0x4C, 0x56));
  doc.documentLayout()->draw(&p, ctx);
}

}  // namespace kv::controls
