# KV_SANITIZE=ON builds everything with ASan and UBSan; UBSan findings abort, so
# that ctest reports them as failures instead of printing and going on.
if(KV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# KV_FUZZ=ON (clang): every library gets libFuzzer's coverage instrumentation
# and both sanitizers; the fuzz targets link the fuzzer's own main.
if(KV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KV_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
