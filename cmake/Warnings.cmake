# kv_warnings(target): the project's warning set, applied to its own targets only.
add_library(kv_warnings INTERFACE)
target_compile_options(kv_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
  -Wnull-dereference -Wimplicit-fallthrough)
# GCC 12 reports string concatenation at -O3 as overlapping memcpy (GCC bug
# 105329); the warning is noise there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
  target_compile_options(kv_warnings INTERFACE -Wno-restrict)
endif()
if(KV_WERROR)
  target_compile_options(kv_warnings INTERFACE -Werror)
endif()
