# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 GCC, posix-thread
# flavour (the win32 flavour's libstdc++ lacks std::mutex and std::thread):
#   cmake -S . -B build/mingw -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake
# Programs run under Wine when it is installed (tests, examples).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORB_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORB_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORB_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ORB_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ORB_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# x86-64-v2 (SSE4.2, every x86-64 processor since 2009) is the instruction
# set the SIMD kernels are compiled for: without a Highway runtime for this
# compiler they cannot choose one at run time.
set(ORB_MINGW_MARCH x86-64-v2 CACHE STRING "-march for the Windows build")
set(CMAKE_C_FLAGS_INIT "-march=${ORB_MINGW_MARCH}")
set(CMAKE_CXX_FLAGS_INIT "-march=${ORB_MINGW_MARCH}")
set(ORB_HWY_STATIC_DISPATCH ON CACHE BOOL "")

# The compiler's runtime (libgcc, libstdc++, winpthreads) is linked into each
# DLL and program: they then load on any Windows without the compiler's DLLs
# on the path, and cannot pick up an incompatible libstdc++-6.dll that
# another program put there. Nothing C++ crosses the library's C interface,
# so each module having its own copy of the runtime is safe.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Eigen and nlohmann's JSON are header-only: the build machine's packages serve.
if(EXISTS /usr/share/eigen3/cmake/Eigen3Config.cmake)
  set(Eigen3_DIR /usr/share/eigen3/cmake CACHE PATH "")
endif()
if(EXISTS /usr/share/cmake/nlohmann_json/nlohmann_jsonConfig.cmake)
  set(nlohmann_json_DIR /usr/share/cmake/nlohmann_json CACHE PATH "")
endif()

find_program(ORB_WINE NAMES wine wine64)
if(ORB_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORB_WINE})
endif()
