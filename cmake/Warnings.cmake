# kv_warnings(target): the project's warning set, applied to its own targets only.
add_library(kv_warnings INTERFACE)
target_compile_options(kv_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
  -Wnull-dereference -Wimplicit-fallthrough)
if(KV_WERROR)
  target_compile_options(kv_warnings INTERFACE -Werror)
endif()
