// An out-string variable of the engine's C interface: what the engine
// assigns is released with CoreFreeString when the variable goes.
#pragma once

#include <string>

#include "engine/api/core.h"

namespace kv {

class EngineString {
 public:
  EngineString() = default;
  ~EngineString() { CoreFreeString(value_); }
  EngineString(const EngineString&) = delete;
  EngineString& operator=(const EngineString&) = delete;
  char** Out() { return &value_; }
  std::string Str() const { return value_ ? value_ : ""; }

 private:
  char* value_ = nullptr;
};

// The text an engine function of the form void f(char** out) gives.
inline std::string EngineText(void (*fn)(char**)) {
  EngineString s;
  fn(s.Out());
  return s.Str();
}

}  // namespace kv
