# ORB_BUILD_PYTHON: the Python module of python/ (pybind11 over the C
# interface), on by default when Python's headers, NumPy and pybind11 are all
# found. Included from the top-level CMakeLists.txt.
#
# The module is for native, uninstrumented builds: an interpreter cannot load
# a module built with the sanitizers or the fuzzer's instrumentation, nor one
# cross-compiled for another system.
set(orb_python_default OFF)
if(PROJECT_IS_TOP_LEVEL AND NOT CMAKE_CROSSCOMPILING AND ORB_SANITIZE STREQUAL "" AND NOT ORB_BUILD_FUZZ)
  # Debian's python3-numpy and pybind11-dev belong to the system
  # interpreter; a python3 found earlier on PATH (pyenv, a virtual
  # environment) does not see them. -DPython3_EXECUTABLE=... picks another.
  if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
    set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The Python interpreter of the Python module")
  endif()
  find_package(Python3 QUIET COMPONENTS Interpreter Development.Module NumPy)
  if(Python3_FOUND)
    find_package(pybind11 CONFIG QUIET)
  endif()
  if(Python3_FOUND AND pybind11_FOUND)
    set(orb_python_default ON)
  else()
    message(STATUS "pybind11, Python's headers or NumPy not found: the Python module is not built")
  endif()
endif()
option(ORB_BUILD_PYTHON "Build the Python module (needs pybind11, Python's headers and NumPy)" ${orb_python_default})
