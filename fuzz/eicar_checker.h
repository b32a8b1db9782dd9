// For fuzz targets that must find something: a checker whose database knows
// exactly one file, the EICAR anti-virus test file (assembled here so that no
// copy of it sits in the tree).
#pragma once

#include <string>

#include "engine/check/checker.h"
#include "engine/db/database.h"
#include "lib/md5.h"

namespace kvfuzz {

inline std::string Eicar() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-") + "ANTIVIRUS-TEST-FILE!$H+H*";
}

// One process-wide checker, its database made on first use.
inline kv::TChecker& EicarChecker() {
  static kv::TkvbDB db;
  static kv::TChecker checker = [] {
    kv::TMD5Rec rec{};
    const std::string e = Eicar();
    rec.md5 = kv::MD5OfString(e);
    rec.size = static_cast<uint32_t>(e.size());
    kv::ParseMask("12000000", rec.mask);
    db.AMD->Assign({rec});
    return kv::TChecker(db);
  }();
  return checker;
}

}  // namespace kvfuzz
