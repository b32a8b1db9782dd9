# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix threads,
# so that std::thread and std::mutex work). The libraries built for it by
# scripts/windows-deps.sh are found under KV_WIN_DEPS (default
# build-win/deps), and only there: nothing of the Linux host leaks in.
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KV_WIN_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KV_WIN_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KV_WIN_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${KV_WIN_HOST}-windres)

if(NOT KV_WIN_DEPS)
  get_filename_component(KV_WIN_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build-win/deps" ABSOLUTE)
endif()
set(KV_WIN_DEPS "${KV_WIN_DEPS}" CACHE PATH "The Windows libraries built by scripts/windows-deps.sh")
set(CMAKE_FIND_ROOT_PATH /usr/${KV_WIN_HOST} "${KV_WIN_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs run under Wine: test discovery, the tests themselves and the
# build steps that run a freshly built tool.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../tests/support/with_wine.sh")
