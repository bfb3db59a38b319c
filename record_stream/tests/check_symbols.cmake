# Lists the global symbols a built library defines and checks them against the
# public names that configuring read from the header.
#
#   cmake -DNM=nm -DLIBRARY=lib -DNAMES=public_names.txt -DKIND=static|shared
#         -DPLATFORM=platform.o -DFAULTS=platform_faults.o -P check_symbols.cmake
#
# static: every global symbol carries the rs_ prefix, is a C++ name inside
# rs_detail, or is one of the public names without it; each public name is
# defined (weak C++ standard library names aside).  shared: the exported
# names are exactly the public ones.  Neither holds the fault-injection
# layer, which only the tests' copy has: the names that the platform layer
# compiled with fault injection (FAULTS) defines beyond the plain one
# (PLATFORM).
cmake_minimum_required(VERSION 3.25)
foreach(var NM LIBRARY NAMES KIND PLATFORM FAULTS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_symbols: ${var} not set")
  endif()
endforeach()

# The names file: "kind name page" a line; functions and data are symbols.
file(STRINGS "${NAMES}" lines REGEX "^(function|object) ")
set(public "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[a-z]+ ([^ ]+) .*" "\\1" name "${line}")
  list(APPEND public "${name}")
endforeach()
list(LENGTH public count)
if(NOT "rs_open" IN_LIST public OR NOT "rs_std_streams" IN_LIST public)
  message(FATAL_ERROR "check_symbols: no public names in ${NAMES}: ${public}")
endif()

# The global names an object or library defines, in the variable out.
function(defined_names file nm_args out)
  execute_process(COMMAND "${NM}" ${nm_args} "${file}"
    OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "check_symbols: ${NM} failed on ${file}: ${errors}")
  endif()
  string(REPLACE "\n" ";" listing "${listing}")
  set(defined "")
  foreach(line IN LISTS listing)
    # "value type name"; the version node of the shared library has type A.
    if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^ ]+)$" AND NOT CMAKE_MATCH_1 STREQUAL "A")
      set(type "${CMAKE_MATCH_1}")
      string(REGEX REPLACE "@.*" "" name "${CMAKE_MATCH_2}")
      # An inline function of the C++ standard library that an unoptimised
      # build keeps out of line: weak, and no C name can meet it.
      if(NOT (type MATCHES "^[WwVv]$" AND name MATCHES "^_ZN?[KVr]*St"))
        list(APPEND defined "${name}")
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES defined)
  list(SORT defined)
  set(${out} "${defined}" PARENT_SCOPE)
endfunction()

defined_names("${PLATFORM}" "-g;--defined-only" plain)
defined_names("${FAULTS}" "-g;--defined-only" faults)
list(REMOVE_ITEM faults ${plain})
# Names the compiler makes (the i386 thunks of position-independent code,
# the sanitizers') are no layer's, whichever of the two objects happens to
# need them.
list(FILTER faults EXCLUDE REGEX "^(__x86\\.get_pc_thunk|__odr_asan|__asan|__ubsan|__sancov)")
if(NOT faults)
  message(FATAL_ERROR "check_symbols: ${FAULTS} defines no name beyond ${PLATFORM}: no fault-injection layer to look for")
endif()

if(KIND STREQUAL "shared")
  defined_names("${LIBRARY}" "-D;--defined-only" defined)
else()
  defined_names("${LIBRARY}" "-g;--defined-only" defined)
endif()

set(problems "")
foreach(name IN LISTS defined)
  if(name IN_LIST faults)
    list(APPEND problems "fault injection in an installed library: ${name}")
  elseif(name IN_LIST public)
  elseif(KIND STREQUAL "shared")
    list(APPEND problems "exported but not declared in the header: ${name}")
  elseif(name MATCHES "^rs_" OR name MATCHES "^_Z[A-Z]*N[KVr]*9rs_detail")
  elseif(name MATCHES "^(__x86\\.get_pc_thunk|__odr_asan|__asan|__ubsan|__sancov)")
    # made by the compiler (position-independent code on i386, sanitizers)
  else()
    list(APPEND problems "global name outside the library's prefix: ${name}")
  endif()
endforeach()
foreach(name IN LISTS public)
  if(NOT name IN_LIST defined)
    list(APPEND problems "declared in the header but not defined: ${name}")
  endif()
endforeach()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "${LIBRARY}:\n  ${text}")
endif()
list(LENGTH defined n)
message(STATUS "${LIBRARY}: ${n} global symbols, as promised")
