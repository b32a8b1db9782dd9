/*
 * Presents a list of borrowed threat pointers as a read-only table of four columns. SetThreats
 * replaces the list and RemoveRows shrinks it, both between the model's begin and end calls, which
 * keeps attached views in step. Cell texts are not stored: data() derives them from the item at
 * each request, so the items must stay alive for as long as their rows are listed.
 */
#include "app/gui/results_model.h"

#include <algorithm>

namespace kv::gui {

ResultsModel::ResultsModel(std::function<QString(int)> text, QObject* parent)
    : QAbstractTableModel(parent), text_(std::move(text)) {}

void ResultsModel::SetThreats(std::vector<const TThreatBaseItem*> threats) {
  beginResetModel();
  threats_ = std::move(threats);
  endResetModel();
}

const TThreatBaseItem* ResultsModel::Threat(int row) const {
  // An invalid index has row -1 and so yields null here, which data() answers with an empty value.
  return row >= 0 && row < rowCount() ? threats_[static_cast<size_t>(row)] : nullptr;
}

void ResultsModel::RemoveRows(std::vector<int> rows) {
  // From the bottom, joined into runs, so that each removal is one call.
  std::sort(rows.begin(), rows.end(), std::greater<>());
  // Rows 2, 7, 3, 3, 4 become 7, 4, 3, 2 and go in two calls: 7 alone, then 2 to 4. Working
  // downwards keeps the smaller row numbers valid after each removal.
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  size_t i = 0;
  while (i < rows.size()) {
    const int last = rows[i];
    int first = last;
    while (i + 1 < rows.size() && rows[i + 1] == first - 1) first = rows[++i];
    ++i;
    // beginRemoveRows needs rows that exist, so a run reaching outside the table is passed over as
    // a whole.
    if (first < 0 || last >= rowCount()) continue;
    beginRemoveRows({}, first, last);
    threats_.erase(threats_.begin() + first, threats_.begin() + last + 1);
    endRemoveRows();
  }
}

void ResultsModel::SetHeader(int column, const QString& caption) {
  if (column < 0 || column > 3) return;
  headers_[column] = caption;
  emit headerDataChanged(Qt::Horizontal, column, column);
}

ResultsModel::RowTexts ResultsModel::TextsOf(const TThreatBaseItem& t) {
  const TThreatCategory kind = t.Category();
  const int type = static_cast<int>(kind);
  switch (kind) {
    case TThreatCategory::tcRegName:
      // The cast is unchecked and relies on the category alone: an item reporting tcRegName must
      // be a TThreatRegNameItem.
      return {type, t.DisplayValue(), static_cast<const TThreatRegNameItem&>(t).DisplayRegName()};
    case TThreatCategory::tcBHO:
    case TThreatCategory::tcActiveX:
    case TThreatCategory::tcService:
    case TThreatCategory::tcMemory:
      return {type, t.DisplayFilePath(), t.DisplayValue()};  // the file, then the object
    default:
      return {type, t.DisplayValue(), ""};  // files, Winsock providers, folders, keys
  }
}

int ResultsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(threats_.size());
}

int ResultsModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 4; }

QVariant ResultsModel::data(const QModelIndex& index, int role) const {
  const TThreatBaseItem* t = Threat(index.row());
  if (!t || (role != Qt::DisplayRole && role != Qt::ToolTipRole)) return {};
  if (index.column() == 0) return QString::fromStdString(t->VirusName);
  const RowTexts texts = TextsOf(*t);
  switch (index.column()) {
    case 1: return text_(texts.type);
    case 2: return QString::fromStdString(texts.item);
    default: return QString::fromStdString(texts.other);
  }
}

QVariant ResultsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section > 3) return {};
  return headers_[section];
}

}  // namespace kv::gui
