# Writes OUT, the Debian symbols file of LIBRARY (SONAME, in PACKAGE, built
# against with DEV_PACKAGE): every name that its dynamic symbol table
# defines, all there since 0.1.0. Its export map decides what these are
# (and a test checks them against it); C++ names stay mangled, as
# dpkg-shlibdeps reads them.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(names "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  list(APPEND names "${name}")
endforeach()
list(SORT names)
set(symbols "${SONAME} ${PACKAGE} #MINVER#\n* Build-Depends-Package: ${DEV_PACKAGE}\n")
foreach(name IN LISTS names)
  string(APPEND symbols " ${name}@Base 0.1.0\n")
endforeach()
file(WRITE ${OUT}.new "${symbols}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
