# Fails when a file under src/ handles references or object pointers by hand
# instead of through lib/refs.h:
# - drops a reference (Py_DECREF, Py_XDECREF, Py_CLEAR, Py_SETREF, Py_XSETREF):
#   Owned's drop checks that this thread holds the interpreter lock, which a
#   thread that the interpreter ends at exit unwinds without;
# - casts to or from an object's struct with reinterpret_cast (PyObject*,
#   PyCodeObject*, OrvoProfilerObject*, ...): as_object goes up, checked_cast
#   and known_cast go down, each for the kinds refs.h knows.
# Run: cmake -DSRC=<src> -P <this>.
get_filename_component(SRC "${SRC}" ABSOLUTE)
file(GLOB_RECURSE sources ${SRC}/*.h ${SRC}/*.cpp)
list(REMOVE_ITEM sources ${SRC}/lib/refs.h)
set(patterns
  "Py_(X?DECREF|CLEAR|X?SETREF)\\("
  "reinterpret_cast<[ ]*(const[ ]+)?(Py[A-Za-z_]*|[A-Za-z_]+Object)[ ]*\\*"
)
set(bad "")
foreach(file IN LISTS sources)
  file(RELATIVE_PATH rel ${SRC} ${file})
  foreach(pattern IN LISTS patterns)
    file(STRINGS ${file} found REGEX "${pattern}")
    foreach(line IN LISTS found)
      string(STRIP "${line}" line)
      string(APPEND bad "\n  ${rel}: ${line}")
    endforeach()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "references or objects handled by hand, not through lib/refs.h:${bad}")
endif()
