# Installs the build into a fresh prefix, then builds and runs the consumer's
# C and C++ programs against that prefix twice: once through
# find_package(orbnlxf) and once through pkg-config alone.
#
# -D BUILD_DIR WORK_DIR CONSUMER GENERATOR C_COMPILER CXX_COMPILER LIBDIR
#    PKG_CONFIG VERSION; optional FLAGS (compile and link flags, e.g. the
#    sanitizers'), TOOLCHAIN and EMULATOR (cross builds).

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " line "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${line}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(file IN ITEMS include/orbnlxf/orbnlxf.h include/orbnlxf/version.h include/orbsys/orbsys.h
                      include/orbmath/orbmath.h include/orbmthc/orbmthc.h
                      ${LIBDIR}/cmake/orbnlxf/orbnlxfConfig.cmake
                      ${LIBDIR}/cmake/orbnlxf/orbnlxfConfigVersion.cmake ${LIBDIR}/pkgconfig/orbnlxf.pc)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

# What a consumer reads to link (the package's CMake files and orbnlxf.pc)
# names the installed libraries only: Highway and Eigen stay inside the
# shared libraries, and a name the package does not define would reach the
# consumer's link.
file(GLOB package_files ${prefix}/${LIBDIR}/cmake/orbnlxf/*.cmake)
foreach(file IN LISTS package_files ITEMS ${prefix}/${LIBDIR}/pkgconfig/orbnlxf.pc)
  file(STRINGS ${file} private_lines REGEX "^[^#]*([Hh][Ww][Yy]|[Ee]igen)")
  if(private_lines)
    list(JOIN private_lines "\n  " shown)
    message(FATAL_ERROR "${file} names a private dependency:\n  ${shown}")
  endif()
endforeach()

separate_arguments(flags UNIX_COMMAND "${FLAGS}")
set(programs use_c use_cxx)

# Windows programs find their DLLs beside them.
function(place_dlls dir)
  if(TOOLCHAIN)
    file(GLOB dlls ${prefix}/bin/*.dll)
    file(COPY ${dlls} DESTINATION ${dir})
  endif()
endfunction()

function(run_programs dir suffix)
  foreach(program IN LISTS programs)
    set(exe ${dir}/${program}${suffix})
    if(TOOLCHAIN)
      string(APPEND exe .exe)
    endif()
    run(${EMULATOR} ${exe})
    message(STATUS "${run_output}")
  endforeach()
endfunction()

# find_package
set(cmake_dir ${WORK_DIR}/with-cmake)
set(configure_args -S ${CONSUMER} -B ${cmake_dir} -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release
  "-DCMAKE_C_FLAGS=${FLAGS}" "-DCMAKE_CXX_FLAGS=${FLAGS}" -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON)
if(TOOLCHAIN)
  # A cross toolchain searches only its own root; point at the package.
  list(APPEND configure_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -Dorbnlxf_DIR=${prefix}/${LIBDIR}/cmake/orbnlxf)
else()
  list(APPEND configure_args -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DCMAKE_PREFIX_PATH=${prefix})
endif()
run(${CMAKE_COMMAND} ${configure_args})
run(${CMAKE_COMMAND} --build ${cmake_dir})
place_dlls(${cmake_dir})
run_programs(${cmake_dir} "")

# pkg-config, with only the installed prefix to look in
set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/${LIBDIR}/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})
run(${PKG_CONFIG} --modversion orbnlxf)
string(STRIP "${run_output}" pc_version)
if(NOT pc_version STREQUAL VERSION)
  message(FATAL_ERROR "orbnlxf.pc says version ${pc_version}, the build ${VERSION}")
endif()
run(${PKG_CONFIG} --cflags orbnlxf)
separate_arguments(pc_cflags UNIX_COMMAND "${run_output}")
run(${PKG_CONFIG} --libs orbnlxf)
separate_arguments(pc_libs UNIX_COMMAND "${run_output}")
set(pc_dir ${WORK_DIR}/with-pkg-config)
file(MAKE_DIRECTORY ${pc_dir})
if(TOOLCHAIN)
  # The compiler's runtime built in, as the toolchain links. -Bstatic after
  # the libraries reaches the runtime libraries the driver appends; a plain
  # -static would make the linker skip the DLLs' import libraries too.
  set(link_extra -static-libgcc -Wl,-Bstatic)
else()
  # The programs run from where they were built, not from the prefix.
  set(link_extra -Wl,-rpath,${prefix}/${LIBDIR})
endif()
set(suffix "")
if(TOOLCHAIN)
  set(suffix .exe)
endif()
run(${C_COMPILER} ${flags} ${pc_cflags} ${CONSUMER}/use_c.c -o ${pc_dir}/use_c${suffix} ${pc_libs} -lm ${link_extra})
run(${CXX_COMPILER} -std=c++17 ${flags} ${pc_cflags} ${CONSUMER}/use_cxx.cpp -o ${pc_dir}/use_cxx${suffix}
    ${pc_libs} ${link_extra})
place_dlls(${pc_dir})
run_programs(${pc_dir} "")
