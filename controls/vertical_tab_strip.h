// VerticalTabStrip: the page tabs down the left edge of the main window.
// Its tab list holds entries "number=caption" (the number is the language
// text of the caption); choosing a tab says so with currentChanged, and
// the strip keeps showing the chosen tab even when the page refuses to
// change. Keys: up and down move between tabs.
#pragma once

#include <QStringList>
#include <QWidget>

namespace kv::controls {

class VerticalTabStrip : public QWidget {
  Q_OBJECT
 public:
  explicit VerticalTabStrip(QWidget* parent = nullptr);

  // Entries "number=caption".
  void setTabs(const QStringList& tabs);
  const QStringList& tabs() const { return tabs_; }
  int count() const { return static_cast<int>(tabs_.size()); }
  // The number of an entry (before "="), 0 when it has none.
  int tabNumber(int index) const;
  QString tabCaption(int index) const;
  void setTabCaption(int index, const QString& caption);
  int currentIndex() const { return current_; }
  void setCurrentIndex(int index);
  // Where a tab is drawn (for tests and accessibility).
  QRect tabRect(int index) const;

  QSize sizeHint() const override;

 signals:
  void currentChanged(int index);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void leaveEvent(QEvent*) override;
  void keyPressEvent(QKeyEvent*) override;

 private:
  int TabAt(const QPoint& pos) const;
  int TabHeight() const;

  QStringList tabs_;
  int current_ = 0;
  int hover_ = -1;
};

}  // namespace kv::controls
