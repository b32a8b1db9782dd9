/*
 * Loads section-layout signatures from a text entry and finds the first one a scanned PE file
 * fits. Loading parses into a local vector, which Assign publishes whole through an atomic shared
 * pointer; Search holds one snapshot while it walks, so a reload meanwhile leaves that table
 * intact. The pointer holds an empty vector rather than null, so readers dereference it unchecked.
 */
#include "engine/db/sesi_item.h"

#include <cstring>
#include <optional>

#include "engine/db/text_entry.h"
#include "lib/errors.h"
#include "lib/pe_scanner.h"
#include "lib/str_utils.h"

namespace kv {
TSeSiItem::TSeSiItem(uint8_t detect_id_mask) : TDataBaseObject(detect_id_mask) {
  records_.store(std::make_shared<const std::vector<TSeSiItemRec>>());
}

void TSeSiItem::Assign(std::vector<TSeSiItemRec> records) {
  const auto n = static_cast<int32_t>(records.size());
  records_.store(std::make_shared<const std::vector<TSeSiItemRec>>(std::move(records)));
  FCount.store(n, std::memory_order_relaxed);
}

void TSeSiItem::ClearItems() {
  Assign({});
  TDataBaseObject::ClearItems();
}

int32_t TSeSiItem::GetCount() const { return static_cast<int32_t>(records_.load()->size()); }

void TSeSiItem::LoadFromStream(TStream& stream) {
  std::vector<TSeSiItemRec> records;
  std::vector<std::string> fields, parts;
  // One failed line is tolerated; a second throws out of this call before Assign, so the records
  // published earlier stay in place.
  ParseLinesTolerantly(
      stream,
      [&](size_t, const std::string& line) {
        // Every line has its record; a malformed one keeps what was filled.
        TSeSiItemRec& r = records.emplace_back();
        if (line.size() <= 8) return;  // an empty record
        TStrUtils::ExplodeSTR(':', line, fields, false);
        r.mask.detectID_b = 7;
        if (fields.size() < 3) throw EConvertError("sesi: too few fields");
        r.mask.reserved_w0 = static_cast<uint16_t>(DecimalField(fields[2]));
        r.count = static_cast<uint8_t>(ParseDecimal32(fields[0]).value_or(0));
        TStrUtils::ExplodeSTR('|', fields[1], parts, false);
        if (parts.size() == r.count && r.count < 21) {
          for (size_t k = 0; k < parts.size(); ++k) {
            // The last '!' splits the part: ".text!512" gives name ".text" and size 512; without a
            // '!' the whole part is read as the size and the name stays empty.
            const size_t bang = parts[k].rfind('!');
            r.arr[k].name = bang == std::string::npos ? std::string() : parts[k].substr(0, bang);
            r.arr[k].size = static_cast<int32_t>(
                ParseDecimal32(bang == std::string::npos ? parts[k] : parts[k].substr(bang + 1)).value_or(-1));
          }
        }
      },
      [](size_t index, const std::string& line) { return DBErrorMessage("TSeSiItem", index, line); });
  Assign(std::move(records));
}

std::optional<TSeSiItemRec> TSeSiItem::Search(const TPEScanner& p) const {
  const auto records = records_.load();
  const auto& headers = p.SectionHeaderTable();
  const auto& sections = p.ExeSections();
  for (const auto& r : *records) {
    // These bounds must hold before the loop indexes `sections` and `arr` with j < r.count.
    if (r.count != p.CountSection() || r.count > sections.size() || r.count > r.arr.size()) continue;
    bool match = true;
    for (size_t j = 0; j < r.count && match; ++j) {
      const TSection& want = r.arr[j];
      if (want.size != -1 && static_cast<int32_t>(sections[j].ursz) != want.size) match = false;
      // A section name that fills all 8 bytes has no terminating NUL, hence the bounded length.
      const std::string name(headers[j].Name, strnlen(headers[j].Name, 8));
      if (match && want.name.find('*') != std::string::npos) {
        // ".rsrc*" gives l = 5 and fits ".rsrc" and ".rsrc1"; a lone "*" gives 0 and fits any
        // name.
        const size_t l = want.name.size() - 1;
        match = name.size() >= l && name.compare(0, l, want.name, 0, l) == 0;
      } else if (match) {
        match = name == want.name;
      }
    }
    if (match) return r;
  }
  return std::nullopt;
}

}  // namespace kv
