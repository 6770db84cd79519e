# Install rules: the library, the stand-ins it links, every public header
# under one include directory (so <orbnlxf/orbnlxf.h> needs only that one),
# the CMake package (orbnlxf::orbnlxf and the stand-ins as orbnlxf::<name>)
# and orbnlxf.pc for pkg-config.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(orb_libraries orbnlxf orbsys orbmath orbmthc orbmthl)
set(ORB_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/orbnlxf)

# An installed library finds the others beside it wherever the prefix moves.
if(APPLE)
  set(orb_origin @loader_path)
else()
  set(orb_origin $ORIGIN)
endif()
if(NOT WIN32)
  set_target_properties(${orb_libraries} PROPERTIES INSTALL_RPATH ${orb_origin})
endif()

install(TARGETS ${orb_libraries}
  EXPORT orbnlxfTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/orbnlxf
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")
foreach(standin IN ITEMS orbsys orbmath orbmthc orbmthl)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/${standin}/include/${standin}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
endforeach()

install(EXPORT orbnlxfTargets
  NAMESPACE orbnlxf::
  DESTINATION ${ORB_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/orbnlxfConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/orbnlxfConfig.cmake
  INSTALL_DESTINATION ${ORB_INSTALL_CMAKEDIR})
# Before 1.0 a minor release may break the interface; from 1.0 on, only a
# major one.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(orb_compatibility SameMinorVersion)
else()
  set(orb_compatibility SameMajorVersion)
endif()
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/orbnlxfConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY ${orb_compatibility})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orbnlxfConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/orbnlxfConfigVersion.cmake
  DESTINATION ${ORB_INSTALL_CMAKEDIR})

# The .pc file locates the prefix from its own directory, so an install with
# `cmake --install --prefix` elsewhere still describes itself.
set(orb_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE ${orb_pc_dir})
  set(ORB_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH orb_pc_up /orb-prefix/${orb_pc_dir} /orb-prefix)
  string(REGEX REPLACE "/$" "" orb_pc_up "${orb_pc_up}")
  set(ORB_PC_PREFIX "\${pcfiledir}/${orb_pc_up}")
endif()
foreach(dir IN ITEMS INCLUDEDIR LIBDIR)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${dir}})
    set(ORB_PC_${dir} ${CMAKE_INSTALL_${dir}})
  else()
    set(ORB_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/orbnlxf.pc.in ${CMAKE_CURRENT_BINARY_DIR}/orbnlxf.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orbnlxf.pc DESTINATION ${orb_pc_dir})
