/*
 * Shows the folders chosen for a custom scan as a scrolling column of entries, each drawn from its
 * own state. An entry handles hovering itself but reports a press to the list, which alone decides
 * what is selected and so keeps the selection to one entry. The list tells its owner through
 * changed() after adding, removing or pressing, and Folders() gives the paths in the order shown.
 */
#include "app/gui/custom_folder_list.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace kv::gui {

namespace {

// Colour values of the entries: hover 30975, selected 22245 (0x00BBGGRR).
const QColor kHover(0xFF, 0x78, 0x00);
// The values hold blue in the high byte and red in the low one: 22245 is 0x0056E5, so red is E5,
// green 56 and blue 00.
const QColor kSelected(0xE5, 0x56, 0x00);

QString DisplayName(const QString& path) {
  // cleanPath drops a trailing slash, without which fileName() would be empty: "/data/photos/"
  // gives "photos". A root such as "/" has no name at all and is shown as its path.
  const QString name = QFileInfo(QDir::cleanPath(path)).fileName();
  return name.isEmpty() ? QDir::toNativeSeparators(path) : name;
}

}  // namespace

TCustomFolderFrame::TCustomFolderFrame(const QString& path, bool divider, QWidget* parent)
    : QFrame(parent), path_(path) {
  setAutoFillBackground(true);
  setAttribute(Qt::WA_Hover);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 6, 8, 6);
  auto* icon = new QLabel(this);
  icon->setPixmap(style()->standardIcon(QStyle::SP_DirIcon).pixmap(24, 24));
  auto* texts = new QVBoxLayout;
  name_ = new QLabel(DisplayName(path), this);
  QFont bold = name_->font();
  bold.setBold(true);
  name_->setFont(bold);
  path_label_ = new QLabel(QDir::toNativeSeparators(path), this);
  texts->addWidget(name_);
  texts->addWidget(path_label_);
  row->addWidget(icon);
  row->addLayout(texts, 1);
  if (divider) setStyleSheet("TCustomFolderFrame { border-top: 1px solid #d8dce2; }");
  setObjectName("FolderFrame");
  SetState(fsNormal);
}

void TCustomFolderFrame::SetState(FolderState state) {
  state_ = state;
  QPalette pal = palette();
  const bool lit = state != fsNormal;
  pal.setColor(QPalette::Window, state == fsHover ? kHover : state == fsSelected ? kSelected
                                                                                  : QApplication::palette().color(QPalette::Window));
  pal.setColor(QPalette::WindowText, lit ? QColor(Qt::white) : QApplication::palette().color(QPalette::WindowText));
  setPalette(pal);
  // The labels get the palette too, so that their text turns white together with the frame.
  for (QLabel* l : {name_, path_label_}) l->setPalette(pal);
}

void TCustomFolderFrame::enterEvent(QEnterEvent*) {
  // A selected entry keeps its colour while the pointer comes and goes.
  if (state_ != fsSelected) SetState(fsHover);
}

void TCustomFolderFrame::leaveEvent(QEvent*) {
  if (state_ != fsSelected) SetState(fsNormal);
}

void TCustomFolderFrame::mousePressEvent(QMouseEvent*) { emit pressed(this); }

CustomFolderList::CustomFolderList(QWidget* parent) : QScrollArea(parent) {
  inner_ = new QWidget(this);
  layout_ = new QVBoxLayout(inner_);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  layout_->addStretch(1);
  setWidget(inner_);
  setWidgetResizable(true);
  setBackgroundRole(QPalette::Window);
}

void CustomFolderList::AddFolder(const QString& path) {
  auto* frame = new TCustomFolderFrame(path, !frames_.empty(), inner_);
  connect(frame, &TCustomFolderFrame::pressed, this, &CustomFolderList::Press);
  // The last layout item is the stretch, so inserting before it keeps the entries packed at the
  // top.
  layout_->insertWidget(layout_->count() - 1, frame);
  frames_.push_back(frame);
  emit changed();
}

void CustomFolderList::ResetAll() {
  for (auto* f : frames_) f->SetState(TCustomFolderFrame::fsNormal);
}

void CustomFolderList::Press(TCustomFolderFrame* frame) {
  if (frame->State() == TCustomFolderFrame::fsSelected) {
    // The second press deselects, and the pointer is still over the entry, hence hover and not
    // normal.
    frame->SetState(TCustomFolderFrame::fsHover);
  } else {
    ResetAll();
    frame->SetState(TCustomFolderFrame::fsSelected);
  }
  emit changed();
}

void CustomFolderList::mousePressEvent(QMouseEvent* e) {
  ResetAll();
  emit changed();
  QScrollArea::mousePressEvent(e);
}

bool CustomFolderList::HasSelection() const {
  return std::any_of(frames_.begin(), frames_.end(),
                     [](auto* f) { return f->State() == TCustomFolderFrame::fsSelected; });
}

void CustomFolderList::RemoveSelected() {
  const auto it = std::find_if(frames_.begin(), frames_.end(),
                               [](auto* f) { return f->State() == TCustomFolderFrame::fsSelected; });
  // Deletion waits for the event loop, so the entry is hidden at once and leaves the vector before
  // changed() makes listeners count again.
  if (it == frames_.end()) return;
  (*it)->deleteLater();
  (*it)->hide();
  frames_.erase(it);
  emit changed();
}

std::vector<std::string> CustomFolderList::Folders() const {
  std::vector<std::string> out;
  for (auto* f : frames_) out.push_back(f->Path().toStdString());
  return out;
}

}  // namespace kv::gui
