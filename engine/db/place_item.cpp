/*
 * Turns the text lines of place rules into records that name registry, file or folder places, and
 * publishes them as a read-only snapshot. A load takes the current folder set, splits a line into
 * fields, picks the rule kind from the identifier, then either splits a registry path or expands a
 * folder variable. Folders therefore have to be set before the load: changing them later does not
 * touch records already built. Readers fetch the snapshot atomically, so a load running beside
 * them swaps the whole table at once.
 */
#include "engine/db/place_item.h"

#include <cstring>
#include <string_view>

#include "engine/db/text_entry.h"
#include "lib/errors.h"
#include "lib/str_utils.h"

namespace kv {

// The records and, beside them, their C form: the pointers of each
// ::TPlaceItemRec point into the records of the same snapshot.
struct TPlaceItem::Snapshot {
  std::vector<TPlaceItemRec> records;
  // Backing arrays for the item_list pointers, one per record and at the same index as records and
  // c_records.
  std::vector<std::vector<const char*>> lists;
  std::vector<::TPlaceItemRec> c_records;

  // The records are moved in before a pointer is taken and must not change afterwards: a short
  // string may keep its characters inside its own object, so even moving a record could leave
  // c_str() dangling.
  explicit Snapshot(std::vector<TPlaceItemRec> recs) : records(std::move(recs)) {
    lists.resize(records.size());
    c_records.resize(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      const TPlaceItemRec& r = records[i];
      for (const auto& s : r.ItemList) lists[i].push_back(s.c_str());
      ::TPlaceItemRec& c = c_records[i];
      static_assert(sizeof c.mask == sizeof r.mask);
      std::memcpy(c.mask, &r.mask, sizeof c.mask);
      c.kind = r.kind;
      c.item = r.item.c_str();
      c.item86 = r.item86.c_str();
      c.item_list_count = static_cast<uint32_t>(lists[i].size());
      // Taken only once the list is complete, since a further push_back could move its array. An
      // empty list is given as nullptr with count 0.
      c.item_list = lists[i].empty() ? nullptr : lists[i].data();
      c.key = r.key;
      c.reg_item_kind = r.regItemKind;
      c.reg_value = r.reg_value.c_str();
    }
  }
};

namespace {

// The variables in the order a rule is searched for them; the first found
// is the one expanded.
constexpr const char* kVariables[] = {
    "%startup%",       "%commondoc%",        "%localappdata%",    "%local%",          "%commonstartmenu%",
    "%commonappdata%", "%commonfavorites%",  "%commondesktopdir%", "%desktop%",       "%commonprograms%",
    "%commonstartup%", "%mydoc%",            "%profile%",         "%programfiles%",   "%system%",
    "%windir%",        "%commondir%",        "%appdata%",         "%favorites%",      "%userprofile%",
    "%allusersprofile%", "%temp%",           "%startmenu%",       "%programs%",       "%sysdrive%",
    "%tasks%",
};

// Per-user variables and the folder list each expands with.
const char* PerUserList(std::string_view variable) {
  static const std::map<std::string_view, const char*> lists = {
      {"%startup%", "Startup"},   {"%local%", "Local"},         {"%desktop%", "Desktop"},
      {"%mydoc%", "Personal"},    {"%profile%", "Profile"},     {"%userprofile%", "Profile"},
      {"%appdata%", "AppData"},   {"%favorites%", "Favorites"}, {"%startmenu%", "Start Menu"},
      {"%programs%", "Programs"}, {"%localappdata%", "Local AppData"},
  };
  auto it = lists.find(variable);
  return it == lists.end() ? nullptr : it->second;
}

// The search resumes behind the inserted text, so a replacement that itself contains the variable
// is not expanded again. `what` must not be empty, or the loop would not end.
std::string ReplaceAll(std::string text, std::string_view what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// The rule kinds by the identifier's reserved_w0 word.
struct KindRow {
  uint16_t word;
  TPlaceItemKind kind;
  uint8_t detect_id;
  TPlaceRegItemKind reg_kind;
};
// The 0x1000 bit changes only the detection kind, not what is looked at: 0x0100 and 0x1100 are
// both file rules, with kinds 8 and 9.
constexpr KindRow kKinds[] = {
    {0x0000, pikRegistry, 13, prikValue}, {0x0100, pikFile, 8, prikUndefined},
    {0x0200, pikFolder, 10, prikUndefined}, {0x0300, pikRegistry, 16, prikKey},
    {0x1000, pikRegistry, 14, prikValue}, {0x1100, pikFile, 9, prikUndefined},
    {0x1200, pikFolder, 11, prikUndefined}, {0x1300, pikRegistry, 17, prikKey},
};

// Matching is case-sensitive, and one variable is expanded, at each place it occurs. In
// "%temp%\%system%" that is %system%, which stands earlier in kVariables; %temp% stays as text.
void ExpandPlace(const std::string& place, const PlaceFolders& folders, TPlaceItemRec& rec) {
  rec.item = place;
  rec.item86.clear();
  const char* variable = nullptr;
  for (const char* v : kVariables)
    if (place.find(v) != std::string::npos) {
      variable = v;
      break;
    }
  if (!variable) return;
  const std::string_view var = variable;
  if (var == "%tasks%") {
    rec.item = ReplaceAll(place, var, folders.system_dir + "\\tasks");
    rec.ItemList.push_back(ReplaceAll(place, var, folders.windows_dir + "\\tasks"));
    rec.item86 = ReplaceAll(place, var, folders.system86_dir + "\\tasks");
    return;
  }
  if (const char* list_name = PerUserList(var)) {
    // Each list is walked from its last entry to its first; the first
    // entry's expansion is the item, the others follow in the list.
    auto walk = [&](const char* name, bool all_to_list) {
      auto it = folders.per_user.find(name);
      if (it == folders.per_user.end()) return;
      const auto& list = it->second;
      // With the list {A, B, C}, C and then B go to ItemList and A becomes the item. Empty entries
      // are skipped, so if A is empty the item keeps the unexpanded place.
      for (size_t k = list.size(); k-- > 0;) {
        if (list[k].empty()) continue;
        std::string expanded = ReplaceAll(place, var, list[k]);
        if (k == 0 && !all_to_list) rec.item = std::move(expanded);
        else rec.ItemList.push_back(std::move(expanded));
      }
    };
    // These expansions all go to ItemList, entry 0 included, because the item itself is left to
    // the walk over "Local AppData" that follows.
    if (var == "%localappdata%" && folders.windows6) walk("LocalLow", true);
    walk(list_name, false);
    return;
  }
  auto single = folders.single.find(variable);
  // A folder that is not known expands to nothing: "%temp%\a.exe" becomes "\a.exe".
  const std::string value = single == folders.single.end() ? std::string() : single->second;
  rec.item = ReplaceAll(place, var, value);
  if (var == "%programfiles%" || var == "%system%" || var == "%commondir%") {
    auto v86 = folders.single86.find(variable);
    // Without a 32-bit folder of its own, item86 falls back to the same expansion as the item.
    rec.item86 = ReplaceAll(place, var, v86 == folders.single86.end() || v86->second.empty() ? value : v86->second);
  }
}

// "HKLM\Software\X!Run" gives the local machine key, item "\software\x" with its leading
// backslash, and reg_value "run". Everything is lowered first, the value name too.
void ParseRegistryPlace(const std::string& place, TPlaceItemRec& rec) {
  std::string item = LowerAscii(place);
  size_t cut = 4;
  if (item.compare(0, 4, "hkcu") == 0) rec.key = kHKeyCurrentUser;
  else if (item.compare(0, 3, "hku") == 0) rec.key = kHKeyUsers, cut = 3;
  else if (item.compare(0, 4, "hklm") == 0) rec.key = kHKeyLocalMachine;
  else if (item.compare(0, 4, "hkcr") == 0) rec.key = kHKeyClassesRoot;
  else rec.key = 0;  // not a root the rules know
  item = item.size() > cut ? item.substr(cut) : std::string();
  // Reached when nothing follows the root, as in "hklm" alone; rec.key is already set by then.
  if (item.empty()) throw EConvertError("Empty key");
  rec.reg_value.clear();
  // The first '!' separates the value name, so later ones belong to it. In a key rule '!' is an
  // ordinary character and stays in the item.
  const size_t bang = item.find('!');
  if (rec.regItemKind == prikValue && bang != std::string::npos) {
    rec.reg_value = item.substr(bang + 1);
    item.resize(bang);
  } else {
    rec.regItemKind = prikKey;  // a value rule without a value name is a key rule
  }
  rec.item = std::move(item);
}

}  // namespace

// Both pointers start out non-null, which lets the readers and the loader use them without a
// check.
TPlaceItem::TPlaceItem(uint8_t detect_id_mask) : TDataBaseObject(detect_id_mask) {
  snapshot_.store(std::make_shared<const Snapshot>(std::vector<TPlaceItemRec>{}));
  folders_.store(std::make_shared<const PlaceFolders>());
}

TPlaceItem::~TPlaceItem() = default;

// A null argument stands for an empty folder set. The new set takes effect with the next load.
void TPlaceItem::SetFolders(std::shared_ptr<const PlaceFolders> folders) {
  folders_.store(folders ? std::move(folders) : std::make_shared<const PlaceFolders>());
}

std::shared_ptr<const PlaceFolders> TPlaceItem::Folders() const { return folders_.load(); }

const TPlaceItemRec* TPlaceItem::GetItem(int32_t idx) const {
  // The record lives as long as its snapshot, which the next load replaces;
  // callers are told the record is valid until then.
  const auto snap = snapshot_.load();
  // The index is checked against the snapshot that is then read, so one that a newer, shorter
  // table no longer has gives nullptr.
  if (idx < 0 || static_cast<size_t>(idx) >= snap->records.size()) return nullptr;
  return &snap->records[static_cast<size_t>(idx)];
}

const ::TPlaceItemRec* TPlaceItem::GetItemC(int32_t idx) const {
  const auto snap = snapshot_.load();
  if (idx < 0 || static_cast<size_t>(idx) >= snap->c_records.size()) return nullptr;
  return &snap->c_records[static_cast<size_t>(idx)];
}

// The mask has to be parsed first, as its reserved_w0 selects the kind. Fields are filled as
// parsing proceeds, so an exception leaves the earlier ones in `rec`.
void TPlaceItem::ParseRule(const std::string& line, const PlaceFolders& folders, TPlaceItemRec& rec) {
  std::vector<std::string> fields;
  TStrUtils::ExplodeSTR('|', line, fields, true);  // trimmed, empty fields dropped
  if (fields.empty()) throw EConvertError("pl: no identifier");
  ParseMask(fields[0], rec.mask);
  if (fields.size() < 2) throw EConvertError("pl: no place");
  rec.kind = pikRegistry;
  rec.regItemKind = prikUndefined;
  // A matching row also overwrites detectID_b from the text: word 0x1100 gives a file rule with
  // kind 9. A word without a row stays a registry rule, which ParseRegistryPlace then turns into a
  // key rule.
  for (const KindRow& row : kKinds)
    if (row.word == rec.mask.reserved_w0) {
      rec.kind = row.kind;
      rec.mask.detectID_b = row.detect_id;
      rec.regItemKind = row.reg_kind;
      break;
    }
  if (rec.kind == pikRegistry) ParseRegistryPlace(fields[1], rec);
  else ExpandPlace(fields[1], folders, rec);
}

void TPlaceItem::LoadFromStream(TStream& stream) {
  // Held for the whole load, so that all lines expand against one folder set even if SetFolders()
  // is called meanwhile.
  const auto folders = folders_.load();
  std::vector<TPlaceItemRec> records;
  ParseLinesTolerantly(
      stream,
      [&](size_t, const std::string& line) {
        // Every line has its record; a short line leaves it empty, a
        // malformed one keeps what was filled.
        TPlaceItemRec& rec = records.emplace_back();
        // `rec` is good only within this call, since the next line's emplace_back may move the
        // records.
        if (line.size() <= 8) return;
        ParseRule(line, *folders, rec);
      },
      [](size_t, const std::string& line) { return DBErrorMessage("TPlaceItem", line); });
  Publish(std::move(records));
}

void TPlaceItem::Publish(std::vector<TPlaceItemRec> records) {
  // Counted before the move below, which leaves `records` empty.
  const auto n = static_cast<int32_t>(records.size());
  snapshot_.store(std::make_shared<const Snapshot>(std::move(records)));
  FCount.store(n, std::memory_order_relaxed);
}

void TPlaceItem::ClearItems() {
  // An empty snapshot is stored rather than a null one, so GetItem() and GetCount() keep working.
  Publish({});
  TDataBaseObject::ClearItems();
}

// Counts records, including those left empty by short lines, so it can exceed the number of usable
// rules.
int32_t TPlaceItem::GetCount() const { return static_cast<int32_t>(snapshot_.load()->records.size()); }

// Shares the staged table's snapshot instead of copying it, which keeps the C records' pointers
// valid. `staged` must be a TPlaceItem; its folder set is not taken over.
void TPlaceItem::AdoptRecords(const TDataBaseObject& staged) {
  snapshot_.store(static_cast<const TPlaceItem&>(staged).snapshot_.load());
}

}  // namespace kv
