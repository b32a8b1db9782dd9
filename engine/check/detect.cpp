/*
 * Merges further results into a TDetect, copying a qualifying verdict into item 0 before ownership
 * moves.
 */
#include "engine/check/detect.h"

namespace kv {
namespace {
void CopyVerdict(TDetectItem& to, const TDetectItem& from) {
  to.IndexMask = from.IndexMask;
  to.Kind = from.Kind;
  to.ThreatName = from.ThreatName;
}
}  // namespace

void TDetect::Add(std::unique_ptr<TDetectItem> item) {
  // On equal type_b the later item wins.
  if (item->Kind != okClean && Item0().IndexMask.type_b <= item->IndexMask.type_b)
    CopyVerdict(Item0(), *item);
  List.push_back(std::move(item));
}

void TDetect::Add(std::unique_ptr<TDetect> detect) {
  // Unlike above, the first non-clean verdict stays, whatever its type_b.
  if (detect->Item0().Kind != okClean && Item0().Kind == okClean)
    CopyVerdict(Item0(), detect->Item0());
  for (auto& item : detect->List) List.push_back(std::move(item));
}

}  // namespace kv
