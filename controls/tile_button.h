// TileButton: one of the scan tiles of the main page: a heading and a
// short rich-text description ("<b>Recommended.</b> A quick scan ...").
// It turns light grey while the mouse is over it and white when it leaves;
// while pressed its contents move one pixel right and down.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QString>

namespace kv::controls {

class TileButton : public QAbstractButton {
  Q_OBJECT
 public:
  explicit TileButton(QWidget* parent = nullptr);

  void setTitle(const QString& title);
  QString title() const { return title_; }
  // Rich text (the subset QTextDocument renders: <b>, <i>, <p>, <br>).
  void setDescription(const QString& html);
  QString description() const { return description_; }
  // The colour while the mouse is over the tile.
  static QColor HoverColor() { return QColor(0xF8, 0xF8, 0xF8); }
  bool hovered() const { return hovered_; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  QString title_, description_;
  bool hovered_ = false;
};

}  // namespace kv::controls
