/*
 * Turns quarantine records into the bytes of their record files and back. Serialize writes the
 * fields common to all records and then calls the virtual SerializeFields for those of the class.
 * Deserialize picks the class from the category byte, then reads the rest in the same order
 * through one running position, which it hands to DeserializeFields last. The two directions must
 * change together, field for field, or stored records can no longer be read.
 */
#include "remedy/quarantine_item.h"

#include <cstring>
#include <stdexcept>

#include "lib/date_time.h"
#include "lib/registry_root_names.h"
#include "remedy/length_prefixed_text.h"

namespace kv {

using platform::RegRoot;

std::string RootKeyToString(RegRoot root) {
  const char* name = RegistryRootNameOf(static_cast<uint32_t>(root));
  return name ? name : "UNKNOWN";
}

// Both categories start out equal. For a record read from disk, Deserialize replaces the ID, date
// and threat category set here with the stored ones.
TQuarantineItem::TQuarantineItem(TThreatCategory category, std::string value, std::string vendor)
    : Category(category),
      Value(std::move(value)),
      Vendor(std::move(vendor)),
      DateTime(NowLocalDateTime()),
      ID(NewGuid()),
      ThreatCategory(category) {}

namespace {

// Low byte first whatever the machine's own order: 0x1234 in 2 bytes becomes 34 12. Higher bytes
// of v are dropped, and bytes may be at most 8.
void PutBytes(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t GetBytes(const uint8_t* in, int bytes) {
  uint64_t v = 0;
  // Widened before the shift, since a shift by 32 or more would not fit an int.
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(in[i]) << (8 * i);
  return v;
}

void PutGuid(std::vector<uint8_t>& out, const TGUID& g) {
  PutBytes(out, g.D1, 4);
  PutBytes(out, g.D2, 2);
  PutBytes(out, g.D3, 2);
  out.insert(out.end(), g.D4.begin(), g.D4.end());
}

TGUID GetGuid(const uint8_t* in) {
  TGUID g;
  g.D1 = static_cast<uint32_t>(GetBytes(in, 4));
  g.D2 = static_cast<uint16_t>(GetBytes(in + 4, 2));
  g.D3 = static_cast<uint16_t>(GetBytes(in + 6, 2));
  std::memcpy(g.D4.data(), in + 8, 8);
  return g;
}

[[noreturn]] void Damaged(const std::string& what) { throw std::runtime_error("damaged record: " + what); }

// The fixed-size field of `bytes` at `pos`; raises when the file ends first.
const uint8_t* Take(const uint8_t* data, size_t size, size_t& pos, size_t bytes, const char* what) {
  // Subtracting after the first test can't wrap, whereas pos + bytes could. With size 20 and pos
  // 16, a field of 8 fails because only 4 bytes are left.
  if (pos > size || size - pos < bytes) Damaged(std::string("it ends before its ") + what);
  const uint8_t* at = data + pos;
  pos += bytes;
  return at;
}

}  // namespace

std::vector<uint8_t> TQuarantineItem::Serialize() const {
  std::vector<uint8_t> out;
  PutGuid(out, ID);
  out.push_back(static_cast<uint8_t>(Category));
  uint64_t when;
  // The double's bit pattern is taken as an integer so that PutBytes fixes its byte order; a
  // numeric cast would lose the time of day.
  std::memcpy(&when, &DateTime, 8);
  PutBytes(out, when, 8);
  PutLengthPrefixedText(out, Value);
  PutLengthPrefixedText(out, Vendor);
  PutGuid(out, DetectID);
  out.push_back(static_cast<uint8_t>(ThreatCategory));
  SerializeFields(out);
  return out;
}

std::unique_ptr<TQuarantineItem> TQuarantineItem::Deserialize(const uint8_t* data, size_t size) {
  size_t pos = 0;
  const TGUID id = GetGuid(Take(data, size, pos, 16, "ID"));
  const uint8_t category = *Take(data, size, pos, 1, "category");
  std::unique_ptr<TQuarantineItem> item;
  // Each constructor sets Category to the number matched here, so it is not assigned again below.
  switch (category) {
    case 190: item = std::make_unique<TQuarantineFileItem>("", ""); break;
    case 192: item = std::make_unique<TQuarantineRegKeyItem>("", ""); break;
    case 193: item = std::make_unique<TQuarantineRegNameItem>("", ""); break;
    default: throw std::runtime_error("Incorrect quarantine category:" + std::to_string(category));
  }
  item->ID = id;
  const uint64_t when = GetBytes(Take(data, size, pos, 8, "date"), 8);
  std::memcpy(&item->DateTime, &when, 8);
  if (!TakeLengthPrefixedText(data, size, pos, item->Value)) Damaged("its value's length is wrong");
  if (!TakeLengthPrefixedText(data, size, pos, item->Vendor)) Damaged("its detection name's length is wrong");
  item->DetectID = GetGuid(Take(data, size, pos, 16, "detection ID"));
  item->ThreatCategory = static_cast<TThreatCategory>(*Take(data, size, pos, 1, "threat category"));
  if (!item->DeserializeFields(data, size, pos)) Damaged("its registry fields are wrong");
  return item;
}

void TQuarantineRegKeyItem::SerializeFields(std::vector<uint8_t>& out) const {
  // The handle is a pointer-sized value whose 32-bit constant is negative:
  // stored sign-extended.
  const auto handle = static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(RootKey)));
  PutBytes(out, static_cast<uint64_t>(handle), 8);
  PutBytes(out, Access, 4);
  PutLengthPrefixedText(out, RegKeyWithoutRedirect);
}

bool TQuarantineRegKeyItem::DeserializeFields(const uint8_t* data, size_t size, size_t& pos) {
  // 12 is the root's 8 bytes and the access's 4, checked together before either is read.
  if (pos > size || size - pos < 12) return false;
  const uint64_t handle = GetBytes(data + pos, 8);
  // 0xFFFFFFFF80000002 and 0x0000000080000002 both give 0x80000002 here; the upper half is tested
  // on its own.
  const auto low = static_cast<uint32_t>(handle);
  // Only the four roots records are made for, in either width.
  if (low < 0x80000000u || low > 0x80000003u || (handle >> 32 != 0xFFFFFFFFu && handle >> 32 != 0)) return false;
  RootKey = static_cast<platform::RegRoot>(low);
  Access = static_cast<uint32_t>(GetBytes(data + pos + 8, 4));
  pos += 12;
  return TakeLengthPrefixedText(data, size, pos, RegKeyWithoutRedirect);
}

void TQuarantineRegNameItem::SerializeFields(std::vector<uint8_t>& out) const {
  TQuarantineRegKeyItem::SerializeFields(out);
  PutLengthPrefixedText(out, RegName);
}

bool TQuarantineRegNameItem::DeserializeFields(const uint8_t* data, size_t size, size_t& pos) {
  // The key's fields must succeed first, as they leave pos at the start of the name.
  return TQuarantineRegKeyItem::DeserializeFields(data, size, pos) && TakeLengthPrefixedText(data, size, pos, RegName);
}

}  // namespace kv
