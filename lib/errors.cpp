/*
 * Turns an exception into a report name: an EKvError names itself, two standard types are mapped,
 * and the rest become "Exception".
 */
#include "lib/errors.h"

#include <new>
#include <typeinfo>

namespace kv {

const char* ExceptionClassName(const std::exception& e) noexcept {
  if (auto* own = dynamic_cast<const EKvError*>(&e)) return own->ClassName();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "EOutOfMemory";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "EArgumentOutOfRangeException";
  return "Exception";
}

}  // namespace kv
