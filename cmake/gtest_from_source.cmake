# Builds GoogleTest from its sources along with the project, for targets
# that have no GoogleTest library installed (Debian's libgtest-dev serves
# the build machine only; its googletest package ships the sources).
#
# Loaded with -DCMAKE_PROJECT_TOP_LEVEL_INCLUDES=<this file>, it answers the
# project's find_package(GTest) with the targets GTest::gtest and
# GTest::gtest_main built from RS_GTEST_SOURCE_DIR; every other
# find_package goes the usual way.
set(RS_GTEST_SOURCE_DIR "/usr/src/googletest"
    CACHE PATH "GoogleTest source tree built for the target")

macro(rs_gtest_from_source method package_name)
  if("${package_name}" STREQUAL "GTest")
    if(NOT TARGET GTest::gtest)
      set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
      set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
      add_subdirectory("${RS_GTEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest"
                       EXCLUDE_FROM_ALL SYSTEM)
      # Newer GoogleTest releases define these names themselves.
      if(NOT TARGET GTest::gtest)
        add_library(GTest::gtest ALIAS gtest)
        add_library(GTest::gtest_main ALIAS gtest_main)
      endif()
    endif()
    set(GTest_FOUND TRUE)
  endif()
endmacro()

cmake_language(SET_DEPENDENCY_PROVIDER rs_gtest_from_source SUPPORTED_METHODS FIND_PACKAGE)
