# Cross build of the host for Windows x86-64 with Debian's mingw-w64 (posix threads):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# Test programs run through wine (cmake/wine-run) with a prefix inside the build folder, so ctest
# works as on Linux. The C libraries Debian builds no mingw version of come from the prefix that
# scripts/setup-mingw-libs fills; header-only libraries reach the build through a folder of links
# to just their headers (see the top-level CMakeLists.txt), never through /usr/include itself.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QVN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QVN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QVN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QVN_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QVN_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QVN_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

set(QVN_MINGW_PREFIX /opt/quorvane-mingw CACHE PATH "prefix holding the cross-built libsodium and brotli decoder")

# Only the compiler's own sysroot and our prefix: nothing of the Linux system leaks in.
set(CMAKE_FIND_ROOT_PATH /usr/${QVN_MINGW_TRIPLE} ${QVN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers for the prefix only.
set(ENV{PKG_CONFIG_LIBDIR} ${QVN_MINGW_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One self-contained executable: no libgcc, libstdc++ or winpthread DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# The wine prefix lives in the build folder, so that one build's tests never share wine's server
# with another's.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run ${CMAKE_BINARY_DIR}/wine)
