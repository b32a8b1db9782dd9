// The place-rule table: its parser expands folder variables of the inspected
// system, which arrives with the platform layer. Until then the table stays
// empty and its "pl" entries are read and skipped.
#pragma once

#include "engine/db/db_object.h"

namespace kv {

class TPlaceItem final : public TDataBaseObject {
 public:
  using TDataBaseObject::TDataBaseObject;
};

}  // namespace kv
