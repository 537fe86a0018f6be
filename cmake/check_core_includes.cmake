# Fails when a file of the plain C++ core includes a Python or pybind11 header: only
# src/quorvel/python/ may. Run at configure time and as a test (cmake -DROOT=<src> -P this file).
if(NOT ROOT)
  set(ROOT ${CMAKE_CURRENT_LIST_DIR}/../src/quorvel)
endif()
# Every file of the core, whatever its extension (headers, sources, included bodies such as
# wide_kernels.inc).
file(GLOB_RECURSE _core_files LIST_DIRECTORIES false ${ROOT}/*)
set(_offenders)
foreach(f ${_core_files})
  file(RELATIVE_PATH _rel ${ROOT} ${f})
  if(_rel MATCHES "^python/")
    continue()
  endif()
  file(STRINGS ${f} _hits REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](Python\\.h|pybind11/|numpy/)")
  if(_hits)
    list(APPEND _offenders "${f}: ${_hits}")
  endif()
endforeach()
if(_offenders)
  list(JOIN _offenders "\n  " _msg)
  message(FATAL_ERROR "Core files may not include Python headers (move the code to src/quorvel/python/):\n  ${_msg}")
endif()
