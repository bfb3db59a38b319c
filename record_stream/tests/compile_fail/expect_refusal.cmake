# Compiles SOURCE with CXX (syntax only) and passes when the compiler refuses
# it with a message that holds every text of EXPECT (a list).
#
#   cmake -DCXX=c++ -DINCLUDE=dir -DSOURCE=file.cpp -DEXPECT=a;b -P expect_refusal.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${CXX}" -std=c++17 -fsyntax-only "-I${INCLUDE}" "${SOURCE}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0)
  message(FATAL_ERROR "${SOURCE} compiled, but must be refused")
endif()
foreach(text IN LISTS EXPECT)
  string(FIND "${out}${err}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${SOURCE} was refused without \"${text}\" in the message:\n${err}")
  endif()
endforeach()
message(STATUS "${SOURCE}: refused as it should be")
