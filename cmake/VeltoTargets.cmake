# Helpers that keep every library and test folder the same shape.
#
#   velto_library(NAME <name> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
#     A static library velto_<name> (alias velto::<name>) from src/*.cpp with the
#     public headers in include/.
#
#   velto_tests(<library target> [DEPS <targets...>])
#     The GoogleTest programs of tests/*_test.cpp, linked with the library. The files
#     of a folder share one program, so the folder costs one link step, not one per
#     file; files that ask for a different test environment get a program per
#     environment. A test file whose first lines hold a line "// test-env: display bus"
#     (either word alone works too, and "cups") runs each of its cases under
#     scripts/test-env, which starts a private Xvfb, session bus or cupsd for it.
#     CTest still names every case after its file ("<library>_<file>.<suite>.<case>"):
#     each file's suites are listed from the program through a filter of its own. A
#     file whose suite name another file of the same program already uses, whose
#     suites cannot be read from its text, or that says "// test-program: own" on one
#     of its first lines (a case that needs a process without the other files'
#     libraries and their threads) keeps a program of its own.
#
#   velto_test_target(<library target> <file name without .cpp> <out-var>)
#     The test program that holds tests/<file>.cpp, for settings that only its
#     cases need (an extra library, an include folder, a dependency).

set(VELTO_TEST_ENV "${CMAKE_CURRENT_LIST_DIR}/../scripts/test-env")

# Precompiled headers: the heavy headers that nearly every source parses (nlohmann-json,
# Boost.Asio; GoogleTest in tests) compiled once per target instead of once per source
# file. Off by default: GCC 12 loads the 220 MB header image in about 2 s of CPU per
# source, which costs small sources more than it saves large ones (secret.cpp: 0.6 s
# without, 2.4 s with; runtime.cpp: 6.3 s without, 5.8 s with). The fuzz build never
# uses them.
option(VELTO_PCH "Precompile the heavy headers of every target" OFF)
set(VELTO_PCH_HEADERS <string> <vector> <memory> <functional> <optional> <variant>
    <nlohmann/json.hpp> <boost/asio.hpp>)
set(VELTO_TEST_PCH_HEADERS ${VELTO_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

function(velto_precompile target)
  if(VELTO_PCH AND NOT VELTO_FUZZ)
    target_precompile_headers(${target} PRIVATE ${VELTO_PCH_HEADERS} ${ARGN})
  endif()
endfunction()

# velto_test_precompile(<target> [<owner>]): the test headers precompiled for <target>,
# or taken from <owner> when given (a target of the same folder, compiled with the
# same flags), so a folder builds them once.
function(velto_test_precompile target)
  if(VELTO_PCH AND NOT VELTO_FUZZ)
    if(ARGC GREATER 1 AND ARGV1)
      target_precompile_headers(${target} REUSE_FROM ${ARGV1})
    else()
      target_precompile_headers(${target} PRIVATE ${VELTO_TEST_PCH_HEADERS})
    endif()
  endif()
endfunction()

# Batches (unity builds): the files of a target compiled as a few sources that include
# several of them each. A test file spends about half of its compile time in the headers
# it includes (GoogleTest, nlohmann-json, Boost.Asio and the module's own), which a batch
# parses once. A file that includes Xlib's headers is compiled alone (their macros,
# Status and None among them, would rewrite the files after it), and so is a file that
# says "// unity: own" on one of its first lines: one whose file-local helper has a name
# another file of the target also defines.
option(VELTO_UNITY_TESTS "Compile the files of a test program in batches" ON)
set(VELTO_UNITY_BATCH_SIZE 8 CACHE STRING "Files compiled together in one batch")

function(velto_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELTO_UNITY_BATCH_SIZE})
  get_target_property(srcs ${target} SOURCES)
  foreach(src IN LISTS srcs)
    if(NOT IS_ABSOLUTE "${src}")
      set(src "${CMAKE_CURRENT_SOURCE_DIR}/${src}")
    endif()
    if(EXISTS "${src}")
      file(STRINGS "${src}" own LIMIT_COUNT 5 REGEX "^// unity: own")
      file(STRINGS "${src}" xlib REGEX "^#include <X11/")
      if(own OR xlib)
        set_source_files_properties("${src}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endif()
  endforeach()
endfunction()

# The libraries and the application in batches too in the sanitizer build of the fuzz
# targets, where most of the time goes to compiling them a second time.
option(VELTO_UNITY_SOURCES "Compile the libraries and the application in batches" ${VELTO_FUZZ})

function(velto_source_unity target)
  if(VELTO_UNITY_SOURCES)
    velto_unity(${target})
  endif()
endfunction()

function(velto_test_unity target)
  if(VELTO_UNITY_TESTS)
    velto_unity(${target})
  endif()
endfunction()

function(velto_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
endfunction()

function(velto_library)
  cmake_parse_arguments(A "" "NAME" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  if(NOT srcs)
    # A library folder that has no sources yet still gives a target to link.
    file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/empty.cpp" "")
    set(srcs "${CMAKE_CURRENT_BINARY_DIR}/empty.cpp")
  endif()
  add_library(velto_${A_NAME} STATIC ${srcs})
  add_library(velto::${A_NAME} ALIAS velto_${A_NAME})
  target_include_directories(velto_${A_NAME} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                             PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(velto_${A_NAME} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  set_target_properties(velto_${A_NAME} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  velto_warnings(velto_${A_NAME})
  velto_source_unity(velto_${A_NAME})
  if(NOT srcs MATCHES "empty\\.cpp$")
    velto_precompile(velto_${A_NAME})
  endif()
endfunction()

function(velto_test_env_of file out)
  file(STRINGS "${file}" lines LIMIT_COUNT 5 REGEX "^// test-env:")
  set(envs "")
  if(lines)
    string(REGEX REPLACE "^// test-env:[ ]*" "" envs "${lines}")
    string(REPLACE " " ";" envs "${envs}")
  endif()
  set(${out} "${envs}" PARENT_SCOPE)
endfunction()

# Include path, build-tree locations and warnings of a test target.
# The tests' own sources are optimised less than the code they test (which keeps the
# build type's flags): -O1 compiles a test file in about three quarters of the time
# -O2 takes, and no test measures speed.
set(VELTO_TEST_OPTIMIZATION "-O1" CACHE STRING "Optimisation flag of the test programs' own sources")

function(velto_test_settings target)
  target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests")
  if(VELTO_TEST_OPTIMIZATION AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${target} PRIVATE ${VELTO_TEST_OPTIMIZATION})
  endif()
  target_compile_definitions(${target} PRIVATE
    VELTO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELTO_BINARY_DIR="${PROJECT_BINARY_DIR}"
    VELTO_SHARED_DIR="${VELTO_SHARED_DIR}")
  velto_warnings(${target})
endfunction()

# The suites a test file defines, as a GoogleTest filter that selects exactly its
# cases: plain and fixture tests ("Suite.*"), value-parameterised ones
# ("Prefix/Suite.*") and typed ones ("Suite/0.*"). Empty when none are found.
function(velto_test_suites_of file out_suites out_filter)
  file(STRINGS "${file}" lines REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t]*\\(")
  set(suites "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*[A-Z_]+[ \t]*\\([ \t]*([A-Za-z0-9_]+)[ \t]*,")
      list(APPEND suites "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set(filter "")
  foreach(suite IN LISTS suites)
    list(APPEND filter "${suite}.*" "*/${suite}.*" "${suite}/*")
  endforeach()
  string(REPLACE ";" ":" filter "${filter}")
  set(${out_suites} "${suites}" PARENT_SCOPE)
  set(${out_filter} "${filter}" PARENT_SCOPE)
endfunction()

function(velto_test_target lib stem out)
  get_property(exe GLOBAL PROPERTY "VELTO_TEST_PROGRAM_${lib}_${stem}")
  set(${out} "${exe}" PARENT_SCOPE)
endfunction()

function(velto_tests lib)
  if(NOT VELTO_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
  file(GLOB helpers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp")
  # The folder's test support is compiled once and linked into every test program of
  # the folder, object for object, as if each had compiled it.
  set(support "")
  set(pch_owner "")
  if(helpers)
    set(support "${lib}_test_support_objects")
    add_library(${support} OBJECT ${helpers})
    target_link_libraries(${support} PUBLIC ${lib} ${A_DEPS} GTest::gtest GTest::gmock)
    velto_test_settings(${support})
    velto_test_unity(${support})
    velto_test_precompile(${support})
    set(pch_owner ${support})
  endif()

  # Sort the files into programs: one per test environment, and one of its own for a
  # file whose suites clash or cannot be read, or that asks for one.
  set(programs "")
  foreach(test IN LISTS tests)
    get_filename_component(stem "${test}" NAME_WE)
    velto_test_env_of("${test}" envs)
    velto_test_suites_of("${test}" suites filter)
    # Program names end in "_test" like a file's own program would.
    set(exe "${lib}_test")
    if(envs)
      string(REPLACE ";" "_" env_name "${envs}")
      set(exe "${lib}_${env_name}_test")
    endif()
    file(STRINGS "${test}" own LIMIT_COUNT 5 REGEX "^// test-program: own")
    set(alone FALSE)
    if(NOT suites OR own)
      set(alone TRUE)
    else()
      get_property(taken GLOBAL PROPERTY "VELTO_TEST_SUITES_${exe}")
      foreach(suite IN LISTS suites)
        if(suite IN_LIST taken)
          set(alone TRUE)
        endif()
      endforeach()
    endif()
    if(alone)
      set(exe "${lib}_${stem}")
    else()
      set_property(GLOBAL APPEND PROPERTY "VELTO_TEST_SUITES_${exe}" ${suites})
    endif()
    if(NOT exe IN_LIST programs)
      list(APPEND programs ${exe})
      set(envs_of_${exe} "${envs}")
    endif()
    list(APPEND files_of_${exe} "${test}")
    list(APPEND stems_of_${exe} "${stem}")
    set(filter_of_${stem} "${filter}")
    if(alone)
      set(filter_of_${stem} "")
    endif()
    set_property(GLOBAL PROPERTY "VELTO_TEST_PROGRAM_${lib}_${stem}" "${exe}")
  endforeach()

  foreach(exe IN LISTS programs)
    add_executable(${exe} ${files_of_${exe}})
    velto_test_unity(${exe})
    target_link_libraries(${exe} PRIVATE ${support} ${lib} ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    velto_test_settings(${exe})
    velto_test_precompile(${exe} "${pch_owner}")
    if(NOT pch_owner)
      set(pch_owner ${exe})
    endif()
    if(envs_of_${exe})
      string(REPLACE ";" "," envlist "${envs_of_${exe}}")
      set_target_properties(${exe} PROPERTIES CROSSCOMPILING_EMULATOR "${VELTO_TEST_ENV};--with=${envlist}")
    endif()
    foreach(stem IN LISTS stems_of_${exe})
      if(filter_of_${stem})
        gtest_discover_tests(${exe} TEST_PREFIX "${lib}_${stem}." TEST_FILTER "${filter_of_${stem}}"
                             DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
      else()
        gtest_discover_tests(${exe} TEST_PREFIX "${lib}_${stem}." DISCOVERY_MODE PRE_TEST
                             PROPERTIES TIMEOUT 300)
      endif()
    endforeach()
  endforeach()
endfunction()
