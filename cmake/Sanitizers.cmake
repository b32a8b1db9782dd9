# KV_SANITIZE=ON builds everything with ASan and UBSan; UBSan findings abort, so
# that ctest reports them as failures instead of printing and going on.
if(KV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
