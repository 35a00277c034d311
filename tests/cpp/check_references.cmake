# Fails when a file under src/lib or src/render drops a reference by hand
# (Py_DECREF, Py_XDECREF, Py_CLEAR) instead of through lib/refs.h, whose drop
# checks that this thread holds the interpreter lock: a thread that the
# interpreter ends at exit unwinds without it. Run: cmake -DSRC=<src> -P <this>.
get_filename_component(SRC "${SRC}" ABSOLUTE)
file(GLOB_RECURSE sources ${SRC}/lib/*.h ${SRC}/lib/*.cpp ${SRC}/render/*.h ${SRC}/render/*.cpp)
list(REMOVE_ITEM sources ${SRC}/lib/refs.h)
set(bad "")
foreach(file IN LISTS sources)
  file(RELATIVE_PATH rel ${SRC} ${file})
  file(STRINGS ${file} drops REGEX "Py_(X?DECREF|CLEAR)\\(")
  foreach(line IN LISTS drops)
    string(STRIP "${line}" line)
    string(APPEND bad "\n  ${rel}: ${line}")
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "references dropped by hand, not through Ref:${bad}")
endif()
