/*
 * Sets the application's look in three layers: a base widget style, palette colours for what that
 * style draws, and a style sheet for the details a palette cannot express.
 */
#include "controls/kelvo_style.h"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

namespace kv::controls {

void ApplyKelvoStyle(QApplication& app) {
  // create returns null when the style is not available; the application then keeps its current
  // style. setStyle takes ownership of the object.
  if (QStyle* fusion = QStyleFactory::create("Fusion")) app.setStyle(fusion);
  // Starts from the application's palette, so roles not set below keep their colours.
  QPalette pal = app.palette();
  pal.setColor(QPalette::Window, QColor(0xF3, 0xF5, 0xF8));
  pal.setColor(QPalette::Base, Qt::white);
  pal.setColor(QPalette::AlternateBase, QColor(0xF7, 0xF9, 0xFB));
  pal.setColor(QPalette::Highlight, QColor(0x00, 0x78, 0xD7));
  pal.setColor(QPalette::HighlightedText, Qt::white);
  pal.setColor(QPalette::Button, QColor(0xFA, 0xFB, 0xFC));
  pal.setColor(QPalette::WindowText, QColor(0x1F, 0x2A, 0x37));
  pal.setColor(QPalette::Text, QColor(0x1F, 0x2A, 0x37));
  app.setPalette(pal);
  // The # selectors match object names: a widget gets the header look only when its objectName is
  // "Header" or "HeaderTitle".
  app.setStyleSheet(
      "QPushButton { padding: 5px 14px; border: 1px solid #b8c2cc; border-radius: 4px; background: #fafbfc; }"
      "QPushButton:hover { background: #eef3f8; }"
      "QPushButton:default { border-color: #0078d7; }"
      "QPushButton:disabled { color: #9aa5b1; }"
      "QHeaderView::section { padding: 4px; border: none; border-bottom: 1px solid #d8dce2;"
      " background: #f3f5f8; font-weight: bold; }"
      "QProgressBar { border: 1px solid #b8c2cc; border-radius: 3px; text-align: center; height: 16px; }"
      "QProgressBar::chunk { background: #0078d7; }"
      "#Header { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #0b4f8a, stop:1 #0078d7); }"
      "#Header QLabel { color: white; }"
      "#HeaderTitle { font-size: 16pt; font-weight: bold; }");
}

}  // namespace kv::controls
