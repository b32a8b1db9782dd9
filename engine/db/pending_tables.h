// Tables whose entry parsers and lookups belong to components not built yet
// (place rules, byte patterns, CLSIDs, key
// lists). They exist so that the database has all of its tables from the
// start; until their parsers arrive they stay empty and their entries are
// read and skipped.
#pragma once

#include "engine/db/db_object.h"

namespace kv {

class TPlaceItem final : public TDataBaseObject {
 public:
  using TDataBaseObject::TDataBaseObject;
};
class TVirusSignature final : public TDataBaseObject {
 public:
  using TDataBaseObject::TDataBaseObject;
};
class TClsidItem final : public TDataBaseObject {
 public:
  using TDataBaseObject::TDataBaseObject;
};
class TKeyListItem final : public TDataBaseObject {
 public:
  using TDataBaseObject::TDataBaseObject;
};

}  // namespace kv
