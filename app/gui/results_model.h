// The results list: one row per threat of the scan ("Threat", "Type",
// "Item", "Other"), a model over the threat storage's items so that a scan
// with a hundred thousand findings costs no widget per row.
#pragma once

#include <QAbstractTableModel>

#include <functional>
#include <vector>

#include "remedy/threats.h"

namespace kv::gui {

class ResultsModel final : public QAbstractTableModel {
  Q_OBJECT
 public:
  // `text` gives the language's text of a number (the "Type" column).
  explicit ResultsModel(std::function<QString(int)> text, QObject* parent = nullptr);

  void SetThreats(std::vector<const TThreatBaseItem*> threats);
  const TThreatBaseItem* Threat(int row) const;
  void RemoveRows(std::vector<int> rows);
  void SetHeader(int column, const QString& caption);
  // Type number and the Item and Other texts of a threat, by its class.
  struct RowTexts {
    int type;
    std::string item, other;
  };
  static RowTexts TextsOf(const TThreatBaseItem& threat);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  std::function<QString(int)> text_;
  std::vector<const TThreatBaseItem*> threats_;
  QString headers_[4] = {"Threat", "Type", "Item", "Other"};
};

}  // namespace kv::gui
