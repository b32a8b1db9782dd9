// The folder list of the custom scan: one entry per chosen folder (icon,
// display name, path), in the order they were added. An entry is normal,
// hovered or selected; at most one is selected. Hovered and selected
// entries are drawn on orange with white texts.
#pragma once

#include <QFrame>
#include <QScrollArea>

#include <vector>

class QLabel;
class QVBoxLayout;

namespace kv::gui {

class TCustomFolderFrame final : public QFrame {
  Q_OBJECT
 public:
  enum FolderState { fsNormal, fsHover, fsSelected };
  TCustomFolderFrame(const QString& path, bool divider, QWidget* parent);
  const QString& Path() const { return path_; }
  FolderState State() const { return state_; }
  void SetState(FolderState state);

 signals:
  void pressed(TCustomFolderFrame* frame);

 protected:
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent*) override;

 private:
  QString path_;
  FolderState state_ = fsNormal;
  QLabel* name_;
  QLabel* path_label_;
};

class CustomFolderList final : public QScrollArea {
  Q_OBJECT
 public:
  explicit CustomFolderList(QWidget* parent = nullptr);
  // A new entry at the bottom (the same folder may be added twice).
  void AddFolder(const QString& path);
  // Deletes the selected entry.
  void RemoveSelected();
  bool HasSelection() const;
  int Count() const { return static_cast<int>(frames_.size()); }
  TCustomFolderFrame* Frame(int i) const { return frames_.at(static_cast<size_t>(i)); }
  // The folders in list order.
  std::vector<std::string> Folders() const;

 signals:
  void changed();

 protected:
  void mousePressEvent(QMouseEvent*) override;

 private:
  void Press(TCustomFolderFrame* frame);
  void ResetAll();

  QWidget* inner_;
  QVBoxLayout* layout_;
  std::vector<TCustomFolderFrame*> frames_;
};

}  // namespace kv::gui
