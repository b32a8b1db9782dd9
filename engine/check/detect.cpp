#include "engine/check/detect.h"

namespace kv {
namespace {
void CopyVerdict(TDetectItem& to, const TDetectItem& from) {
  to.IndexMask = from.IndexMask;
  to._Kind = from._Kind;
  to._ThreatName = from._ThreatName;
}
}  // namespace

void TDetect::Add(std::unique_ptr<TDetectItem> item) {
  if (item->_Kind != okClean && Item0().IndexMask.type_b <= item->IndexMask.type_b)
    CopyVerdict(Item0(), *item);
  List.push_back(std::move(item));
}

void TDetect::Add(std::unique_ptr<TDetect> detect) {
  if (detect->Item0()._Kind != okClean && Item0()._Kind == okClean)
    CopyVerdict(Item0(), detect->Item0());
  for (auto& item : detect->List) List.push_back(std::move(item));
}

}  // namespace kv
