# Installs the build into a fresh prefix and imports the package from there,
# with nothing of the build tree on the path (nor in the current folder,
# which Python searches first): the extension finds the
# installed libraries through its relative run path.
#
# -D BUILD_DIR WORK_DIR PYTHON PACKAGE_DIR (the folder holding the package, relative to
#    the prefix)
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "install failed: ${err}")
endif()
# The prefix moves as a whole: the run path is relative.
file(RENAME ${prefix} ${WORK_DIR}/moved)
set(site ${WORK_DIR}/moved/${PACKAGE_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH PYTHONPATH=${site} PYTHONDONTWRITEBYTECODE=1
          ${PYTHON} -c "import orbnlxf, numpy as np; assert orbnlxf.__file__.startswith('${site}'), orbnlxf.__file__; p = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]]); assert (orbnlxf.Poly.fit(p, p + 1, 1)(p) == p + 1).all()"
  WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the installed package does not import: ${err}")
endif()
