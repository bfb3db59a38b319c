# Lists the global symbols a built library defines and checks them against the
# names the public header declares.
#
#   cmake -DNM=nm -DLIBRARY=lib -DHEADER=record_stream.h -DKIND=static|shared
#         -P check_symbols.cmake
#
# static: every global symbol carries the rs_ prefix, is a C++ name inside
# rs_detail, or is one of the public names without it; each public name is
# defined (weak C++ standard library names aside).  shared: the exported
# names are exactly the public ones.  Neither holds the fault-injection
# layer, which only the tests' copy has.
cmake_minimum_required(VERSION 3.25)
foreach(var NM LIBRARY HEADER KIND)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_symbols: ${var} not set")
  endif()
endforeach()

# Declarations start in the first column: functions, and the table of
# standard streams.
file(STRINGS "${HEADER}" lines REGEX "^[A-Za-z]")
set(public "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[A-Za-z][^(]*[ *]([A-Za-z_][A-Za-z_0-9]*)\\(")
    list(APPEND public "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^extern [^;(]*[ *]([A-Za-z_][A-Za-z_0-9]*)\\[")
    list(APPEND public "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES public)
list(SORT public)
list(LENGTH public count)
if(count LESS 40 OR NOT "rs_open" IN_LIST public OR NOT "rs_std_streams" IN_LIST public)
  message(FATAL_ERROR "check_symbols: the header's declarations were not found: ${public}")
endif()

if(KIND STREQUAL "shared")
  set(nm_args -D --defined-only)
else()
  set(nm_args -g --defined-only)
endif()
execute_process(COMMAND "${NM}" ${nm_args} "${LIBRARY}"
  OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "check_symbols: ${NM} failed on ${LIBRARY}: ${errors}")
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

set(faults rs_fault_arm rs_fault_attempts rs_fault_injected rs_fault_hook rs_fault_atexit
  rs_mem_allocations rs_mem_live_blocks)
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
