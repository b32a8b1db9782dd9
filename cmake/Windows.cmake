# The Windows build (cross-compiled with MinGW-w64, see
# mingw-w64-x86_64.cmake): the libraries come from scripts/windows-deps.sh,
# every binary carries its C and C++ runtime (no MinGW DLLs to ship), and the
# window is left out (Qt is not built for this toolchain).
if(NOT EXISTS "${KV_WIN_DEPS}/VERSIONS")
  message(FATAL_ERROR "Windows libraries not found in ${KV_WIN_DEPS}: run scripts/windows-deps.sh first")
endif()
set(KV_BUILD_GUI OFF CACHE BOOL "" FORCE)

add_compile_definitions(_FILE_OFFSET_BITS=64 NOMINMAX UNICODE _UNICODE WIN32_LEAN_AND_MEAN
                        _WIN32_WINNT=0x0A00 WINVER=0x0A00)
# Static runtimes: libstdc++, libgcc and winpthread inside each binary.
add_link_options(-static -static-libgcc -static-libstdc++)

set(OPENSSL_ROOT_DIR "${KV_WIN_DEPS}")
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
# libcrypto needs Windows' socket, certificate and random-number libraries.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)
find_package(ZLIB REQUIRED)
find_package(LibArchive REQUIRED)
set_property(TARGET LibArchive::LibArchive APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC)
# ... and the compressions it was built with (7z, xz, bzip2, zstd).
set_property(TARGET LibArchive::LibArchive APPEND PROPERTY INTERFACE_LINK_LIBRARIES
             "${KV_WIN_DEPS}/lib/liblzma.a" "${KV_WIN_DEPS}/lib/libbz2.a" "${KV_WIN_DEPS}/lib/libzstd.a"
             ZLIB::ZLIB OpenSSL::Crypto bcrypt)

# curl, static, with Schannel for TLS.
find_package(CURL REQUIRED)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES
             ZLIB::ZLIB ws2_32 crypt32 secur32 bcrypt advapi32 normaliz wldap32 iphlpapi)

# nlohmann-json: the headers of Debian's source package, copied by the script.
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${KV_WIN_DEPS}/include")

# GoogleTest from Debian's googletest sources, built with the same toolchain.
if(KV_BUILD_TESTS)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # (It defines the GTest:: names itself.)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
