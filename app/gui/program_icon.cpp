/*
 * Paints a shield with a white tick from vector shapes and gathers it at seven pixel sizes into
 * one icon, so that each size is drawn afresh instead of being scaled from a bitmap.
 */
#include "app/gui/program_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace kv::gui {

namespace {

QPixmap Shield(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // The shapes below are laid out on a 64 by 64 grid. At size 16 the factor is 0.25, which also
  // thins the tick's pen from 6 to 1.5 pixels.
  p.scale(size / 64.0, size / 64.0);
  QPainterPath shield;
  shield.moveTo(32, 4);
  shield.cubicTo(42, 10, 50, 11, 56, 11);
  shield.cubicTo(56, 36, 48, 52, 32, 60);
  shield.cubicTo(16, 52, 8, 36, 8, 11);
  shield.cubicTo(14, 11, 22, 10, 32, 4);
  QLinearGradient fill(0, 0, 64, 64);
  fill.setColorAt(0, QColor(0x00, 0x78, 0xD7));
  fill.setColorAt(1, QColor(0x0B, 0x4F, 0x8A));
  p.fillPath(shield, fill);
  QPen tick(Qt::white, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(tick);
  p.drawPolyline(QPolygonF({QPointF(21, 32), QPointF(29, 40), QPointF(44, 24)}));
  return pixmap;
}

}  // namespace

QIcon ProgramIcon() {
  QIcon icon;
  for (int size : {16, 22, 32, 48, 64, 128, 256}) icon.addPixmap(Shield(size));
  return icon;
}

}  // namespace kv::gui
