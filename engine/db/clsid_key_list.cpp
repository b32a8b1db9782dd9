/*
 * Loads two kinds of list from streams: class identifiers with their masks, one to a text line,
 * and binary keys of a fixed size. Each list sits behind a shared pointer that is replaced whole.
 * Loading fills a new list aside and stores it last, so a lookup keeps the list it took, and a
 * load that raises leaves the old one in place.
 */
#include "engine/db/clsid_key_list.h"

#include <algorithm>
#include <cstring>

#include "engine/db/text_entry.h"
#include "lib/errors.h"
#include "lib/str_utils.h"
#include "lib/stream.h"

namespace kv {
namespace {

constexpr size_t kClsidLineLength = 53;
constexpr size_t kClsidLength = 36;
constexpr size_t kIdentifierOffset = 37;

}  // namespace

bool TClsidItem::CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return UpperAscii(x) < UpperAscii(y); });
}

TClsidItem::TClsidItem(uint8_t detect_id_mask) : TDataBaseObject(detect_id_mask) {
  // An empty list and not null, so that Find and GetCount work before the first load.
  items_.store(std::make_shared<const Items>());
}

std::optional<TIndexMask> TClsidItem::Find(const std::string& clsid) const {
  const auto items = items_.load();
  auto it = items->find(clsid);
  if (it == items->end()) return std::nullopt;
  return it->second;
}

void TClsidItem::ClearItems() {
  items_.store(std::make_shared<const Items>());
  TDataBaseObject::ClearItems();
}

int32_t TClsidItem::GetCount() const { return static_cast<int32_t>(items_.load()->size()); }

void TClsidItem::LoadFromStream(TStream& stream) {
  auto items = std::make_shared<Items>();
  ParseLinesTolerantly(
      stream,
      [&](size_t, const std::string& line) {
        // 36 characters of identifier, one separator and 16 of mask text make 53; lines of another
        // length are skipped without a message.
        if (line.size() != kClsidLineLength) return;
        TIndexMask mask;
        ParseMask(std::string_view(line).substr(kIdentifierOffset), mask);
        // Set after ParseMask, so that 18 stands whatever the line's text gave.
        mask.detectID_b = 18;
        items->emplace("{" + line.substr(0, kClsidLength) + "}", mask);  // a duplicate keeps the first
      },
      [](size_t index, const std::string& line) { return DBErrorMessage("TCLSIDItem", index, line); });
  items_.store(std::move(items));
}

TKeyListItem::TKeyListItem(uint8_t detect_id_mask) : TDataBaseObject(detect_id_mask) {
  items_.store(std::make_shared<const std::vector<Key>>());
}

void TKeyListItem::ClearItems() {
  items_.store(std::make_shared<const std::vector<Key>>());
  TDataBaseObject::ClearItems();
}

int32_t TKeyListItem::GetCount() const { return static_cast<int32_t>(items_.load()->size()); }

void TKeyListItem::LoadFromStream(TStream& stream) {
  stream.Seek(0);
  const int64_t size = stream.Size();
  // An empty stream passes and gives an empty list.
  if (size % static_cast<int64_t>(kRecordSize) != 0) throw EDBError("BaseRecordSize incorrect");
  auto keys = std::make_shared<std::vector<Key>>(static_cast<size_t>(size) / kRecordSize);
  for (Key& k : *keys) stream.ReadBuffer(k.data(), k.size());
  items_.store(std::move(keys));
}

}  // namespace kv
