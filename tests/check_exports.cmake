# Fails unless LIBRARY's dynamic symbol table defines exactly the names that
# EXPECTED (the export map) lists, without symbol versions, and unless none
# of OBJECTS has a static constructor or destructor (CHECK_CONSTRUCTORS).
# The map names C functions and data plainly (name;) and C++ members as
# they read demangled ("ns::class::member(args)";); the symbol table is
# read demangled, and a constructor's or destructor's variants count once.
file(STRINGS ${EXPECTED} map_lines REGEX "^ +([A-Za-z_][A-Za-z_0-9]*|\".*\");$")
set(expected "")
foreach(line IN LISTS map_lines)
  string(REGEX REPLACE "^ +\"?([^\"]*)\"?;$" "\\1" name "${line}")
  list(APPEND expected "${name}")
endforeach()
list(SORT expected)

execute_process(COMMAND ${NM} -D --defined-only -C ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(exported "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  if(name MATCHES "@")
    message(FATAL_ERROR "exported symbol carries a version: ${name}")
  endif()
  list(APPEND exported "${name}")
endforeach()
list(REMOVE_DUPLICATES exported)
list(SORT exported)
if(NOT exported STREQUAL expected)
  message(FATAL_ERROR "exports differ\n  expected: ${expected}\n  exported: ${exported}")
endif()
list(LENGTH exported count)
message(STATUS "exports: ${count} names, as expected")

if(NOT CHECK_CONSTRUCTORS)
  return()  # sanitizers add constructors of their own
endif()
foreach(object IN LISTS OBJECTS)
  execute_process(COMMAND ${OBJDUMP} -h ${object} OUTPUT_VARIABLE sections)
  if(sections MATCHES "\\.(init_array|fini_array|ctors|dtors)")
    message(FATAL_ERROR "${object} has a static constructor or destructor")
  endif()
endforeach()
message(STATUS "no static constructors or destructors")
