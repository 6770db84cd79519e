# Highway, the SIMD layer under the spline's kernel sums and every other unit
# that links hwy::hwy; this file is its one home, so no other directory calls
# find_package(hwy).
#
# The library's own units take Highway through orb_hwy, never hwy::hwy: the
# installed package lists every shared target the library links privately
# (for the linker's search of indirect dependencies), and a consumer's CMake
# knows no hwy::hwy. orb_hwy carries Highway's headers and definitions and
# links its runtime by file, which no export names. Tests and benchmarks,
# never installed, link hwy::hwy itself.
#
# By default Highway compiles each kernel for several instruction sets and
# its runtime library picks the best one the processor has (dynamic
# dispatch). ORB_HWY_STATIC_DISPATCH compiles one instruction set instead,
# the compiler's baseline (raise it with -march), from Highway's headers
# alone, with no runtime library. The Windows build needs it: Debian ships
# Highway's headers but no library for the MinGW-w64 compiler.
option(ORB_HWY_STATIC_DISPATCH
  "Compile Highway code for the compiler's baseline only, without Highway's runtime library" OFF)

add_library(orb_hwy INTERFACE)

if(NOT ORB_HWY_STATIC_DISPATCH)
  find_package(hwy 1.0 REQUIRED CONFIG)
  target_include_directories(orb_hwy SYSTEM INTERFACE $<TARGET_PROPERTY:hwy::hwy,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(orb_hwy INTERFACE $<TARGET_PROPERTY:hwy::hwy,INTERFACE_COMPILE_DEFINITIONS>)
  target_link_libraries(orb_hwy INTERFACE $<TARGET_LINKER_FILE:hwy::hwy>)
  return()
endif()

# The headers are architecture-independent, so the build machine's copy
# serves a cross compiler too. It is copied out of /usr/include because a
# cross compiler must not see the rest of the build machine's headers.
find_path(ORB_HWY_INCLUDE_DIR hwy/highway.h NO_CMAKE_FIND_ROOT_PATH
  DOC "Directory holding Highway's hwy/ headers")
if(NOT ORB_HWY_INCLUDE_DIR)
  message(FATAL_ERROR "ORB_HWY_STATIC_DISPATCH: Highway's headers not found (Debian: libhwy-dev); set ORB_HWY_INCLUDE_DIR")
endif()
set(orb_hwy_staged ${CMAKE_BINARY_DIR}/orb-hwy/include)
file(COPY ${ORB_HWY_INCLUDE_DIR}/hwy DESTINATION ${orb_hwy_staged})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ORB_HWY_INCLUDE_DIR}/hwy/highway.h)

# The few runtime functions Highway's headers declare (target queries, the
# abort message), answered for the one target there is.
add_library(orb_hwy_static STATIC ${CMAKE_CURRENT_LIST_DIR}/hwy-static/targets.cpp)
target_include_directories(orb_hwy_static SYSTEM PUBLIC ${orb_hwy_staged})
# Without the AES and carry-less multiply extensions, which no kernel uses,
# an SSE4.2 baseline (-march=x86-64-v2) still selects the SSE4 target.
target_compile_definitions(orb_hwy_static PUBLIC HWY_COMPILE_ONLY_STATIC HWY_DISABLE_PCLMUL_AES)

add_library(hwy::hwy INTERFACE IMPORTED GLOBAL)
target_link_libraries(hwy::hwy INTERFACE orb_hwy_static)
# A static library, linked into the shared one: nothing of it is exported.
target_link_libraries(orb_hwy INTERFACE orb_hwy_static)
