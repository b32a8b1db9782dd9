#include "app/gui/results_model.h"

#include <algorithm>

namespace kv::gui {

TResultsModel::TResultsModel(std::function<QString(int)> text, QObject* parent)
    : QAbstractTableModel(parent), text_(std::move(text)) {}

void TResultsModel::SetThreats(std::vector<const TThreatBaseItem*> threats) {
  beginResetModel();
  threats_ = std::move(threats);
  endResetModel();
}

const TThreatBaseItem* TResultsModel::Threat(int row) const {
  return row >= 0 && row < rowCount() ? threats_[static_cast<size_t>(row)] : nullptr;
}

void TResultsModel::RemoveRows(std::vector<int> rows) {
  // From the bottom, joined into runs, so that each removal is one call.
  std::sort(rows.begin(), rows.end(), std::greater<>());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  size_t i = 0;
  while (i < rows.size()) {
    const int last = rows[i];
    int first = last;
    while (i + 1 < rows.size() && rows[i + 1] == first - 1) first = rows[++i];
    ++i;
    if (first < 0 || last >= rowCount()) continue;
    beginRemoveRows({}, first, last);
    threats_.erase(threats_.begin() + first, threats_.begin() + last + 1);
    endRemoveRows();
  }
}

void TResultsModel::SetHeader(int column, const QString& caption) {
  if (column < 0 || column > 3) return;
  headers_[column] = caption;
  emit headerDataChanged(Qt::Horizontal, column, column);
}

TResultsModel::RowTexts TResultsModel::TextsOf(const TThreatBaseItem& t) {
  // Tested in this order: a subclass takes the first row it matches.
  if (const auto* v = dynamic_cast<const TThreatRegNameItem*>(&t)) return {193, v->DisplayValue(), v->DisplayRegName()};
  if (dynamic_cast<const TThreatRegKeyItem*>(&t)) return {192, t.DisplayValue(), ""};
  if (const auto* b = dynamic_cast<const TThreatBHOItem*>(&t)) return {196, b->FileName, b->DisplayValue()};
  if (const auto* x = dynamic_cast<const TThreatActiveXItem*>(&t)) return {195, x->FileName, x->DisplayValue()};
  if (const auto* s = dynamic_cast<const TThreatServiceItem*>(&t)) return {197, s->FileName, s->DisplayValue()};
  if (const auto* m = dynamic_cast<const TThreatMemoryItem*>(&t)) return {194, m->FileName, m->DisplayValue()};
  if (dynamic_cast<const TThreatFolderItem*>(&t)) return {191, t.DisplayValue(), ""};
  return {190, t.DisplayValue(), ""};  // files and Winsock providers
}

int TResultsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(threats_.size());
}

int TResultsModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 4; }

QVariant TResultsModel::data(const QModelIndex& index, int role) const {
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

QVariant TResultsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section > 3) return {};
  return headers_[section];
}

}  // namespace kv::gui
