# The library's public names, read from the public header once per configure.
# Everything that needs them takes them from here: the shared library's
# symbol map, the manual-page links, the symbol check and the install and
# package checks (through the names file written below).
#
#   rs_read_public_names(HEADER)
#     sets RS_PUBLIC_FUNCTIONS (the declared functions), RS_PUBLIC_OBJECTS
#     (the declared data: the table of standard streams) and RS_PUBLIC_MACROS
#     (the lower-case macros a caller writes as names: rs_in, rs_out, ...).
#
#   rs_write_public_names(FILE PAGES...)
#     writes FILE, one line per public name, "kind name page": kind is
#     function, object or macro; page is the manual page (of PAGES, each a
#     path) whose NAME section names it, or "-" when none does.  A line
#     "page FILE -" follows for each page.  Sets RS_NAME_PAGE_<name> for each
#     name.
#
# The header's format (clang-formatted) puts each declaration at the start
# of a line and a function's name right before its "(".

function(rs_read_public_names header)
  file(READ "${header}" text)
  # Comments out, so that no word of theirs is taken for a declaration.
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "${text}")
  string(REGEX REPLACE "//[^\n]*" "" text "${text}")
  # One line per list element; semicolons would split the lines themselves.
  string(REPLACE ";" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(functions "")
  set(objects "")
  set(macros "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^#define ([a-z][A-Za-z_0-9]*)")
      list(APPEND macros "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^#")
    elseif(line MATCHES "^[A-Za-z][^(]*[ *]([A-Za-z_][A-Za-z_0-9]*)\\(")
      list(APPEND functions "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^extern [^(]*[ *]([A-Za-z_][A-Za-z_0-9]*)(\\[.*\\])?$")
      list(APPEND objects "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES functions)
  if(NOT "rs_open" IN_LIST functions OR NOT "rs_std_streams" IN_LIST objects OR NOT "rs_in" IN_LIST macros)
    message(FATAL_ERROR "public_names: the declarations of ${header} were not found")
  endif()
  set(RS_PUBLIC_FUNCTIONS "${functions}" PARENT_SCOPE)
  set(RS_PUBLIC_OBJECTS "${objects}" PARENT_SCOPE)
  set(RS_PUBLIC_MACROS "${macros}" PARENT_SCOPE)
endfunction()

# The names a page's NAME section gives: the comma-separated words before
# its "\-".
function(rs_page_names page out)
  file(READ "${page}" text)
  set(names "")
  if(text MATCHES "\n\\.SH NAME\n([^\\]*)\\\\-")
    string(REGEX REPLACE "[ \n]+" "" list "${CMAKE_MATCH_1}")
    string(REPLACE "," ";" names "${list}")
  endif()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

function(rs_write_public_names file)
  foreach(page IN LISTS ARGN)
    get_filename_component(page_file "${page}" NAME)
    rs_page_names("${page}" names)
    foreach(name IN LISTS names)
      if(DEFINED page_${name})
        message(WARNING "${name} is named by two manual pages: ${page_${name}} and ${page_file}")
      endif()
      set(page_${name} "${page_file}")
    endforeach()
  endforeach()
  set(content "")
  foreach(kind function object macro)
    string(TOUPPER "${kind}" upper)
    foreach(name IN LISTS RS_PUBLIC_${upper}S)
      if(DEFINED page_${name})
        set(page "${page_${name}}")
      else()
        set(page "-")
        message(WARNING "${name}, declared in the public header, is named in no manual page's NAME section")
      endif()
      set(RS_NAME_PAGE_${name} "${page}" PARENT_SCOPE)
      string(APPEND content "${kind} ${name} ${page}\n")
    endforeach()
  endforeach()
  foreach(page IN LISTS ARGN)
    get_filename_component(page_file "${page}" NAME)
    string(APPEND content "page ${page_file} -\n")
  endforeach()
  file(CONFIGURE OUTPUT "${file}" CONTENT "${content}")
endfunction()
