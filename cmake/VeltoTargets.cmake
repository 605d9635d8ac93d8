# Helpers that keep every library and test folder the same shape.
#
#   velto_library(NAME <name> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
#     A static library velto_<name> (alias velto::<name>) from src/*.cpp with the
#     public headers in include/.
#
#   velto_tests(<library target> [DEPS <targets...>])
#     One GoogleTest executable per tests/*_test.cpp, linked with the library.
#     A test file whose first lines hold a line "// test-env: display bus" (either
#     word alone works too) runs each of its cases under scripts/test-env, which
#     starts a private Xvfb and/or a private session bus for it.

set(VELTO_TEST_ENV "${CMAKE_CURRENT_LIST_DIR}/../scripts/test-env")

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
function(velto_test_settings target)
  target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests")
  target_compile_definitions(${target} PRIVATE
    VELTO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELTO_BINARY_DIR="${PROJECT_BINARY_DIR}"
    VELTO_SHARED_DIR="${VELTO_SHARED_DIR}")
  velto_warnings(${target})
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
  if(helpers)
    set(support "${lib}_test_support_objects")
    add_library(${support} OBJECT ${helpers})
    target_link_libraries(${support} PUBLIC ${lib} ${A_DEPS} GTest::gtest GTest::gmock)
    velto_test_settings(${support})
  endif()
  foreach(test IN LISTS tests)
    get_filename_component(stem "${test}" NAME_WE)
    set(exe "${lib}_${stem}")
    add_executable(${exe} "${test}")
    target_link_libraries(${exe} PRIVATE ${support} ${lib} ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    velto_test_settings(${exe})
    velto_test_env_of("${test}" envs)
    if(envs)
      string(REPLACE ";" "," envlist "${envs}")
      set_target_properties(${exe} PROPERTIES CROSSCOMPILING_EMULATOR "${VELTO_TEST_ENV};--with=${envlist}")
    endif()
    gtest_discover_tests(${exe} TEST_PREFIX "${exe}." DISCOVERY_MODE PRE_TEST
                         PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
