# kelvarin_module(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [EXCLUDE <regex>...]
#                 [SLOW_TESTS <gtest pattern>...])
#
# One top-level folder is one static library `kelvarin_<name>` built from every .cpp/.c below the
# folder that is not a test, plus one GoogleTest binary `<name>_test` built from every *_test.cpp.
# Sources are globbed so that adding a file pair needs no edit here.
#
# SLOW_TESTS names the tests that take more than a few seconds, as GoogleTest filter patterns
# ("*/CrashTest.*", "CfTest.PointReadsSurviveTablesReplacedUnderThem"): they carry the ctest label
# `slow`, so that `ctest -LE slow` runs the quick ones alone.
function(kelvarin_module name)
  cmake_parse_arguments(KM "" "" "DEPS;TEST_DEPS;EXCLUDE;SLOW_TESTS" ${ARGN})
  file(GLOB_RECURSE all_src CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  set(lib_src "")
  set(test_src "")
  foreach(f ${all_src})
    set(skip FALSE)
    foreach(rx ${KM_EXCLUDE})
      if(f MATCHES "${rx}")
        set(skip TRUE)
      endif()
    endforeach()
    if(skip)
      continue()
    endif()
    if(f MATCHES "_test\\.cpp$" OR f MATCHES "/testutil/")
      list(APPEND test_src ${f})
    else()
      list(APPEND lib_src ${f})
    endif()
  endforeach()

  set(lib kelvarin_${name})
  if(lib_src)
    add_library(${lib} STATIC ${lib_src})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} PUBLIC ${KM_DEPS} fmt::fmt Threads::Threads)
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} INTERFACE ${KM_DEPS} fmt::fmt Threads::Threads)
  endif()

  if(test_src)
    add_executable(${name}_test ${test_src})
    target_link_libraries(${name}_test PRIVATE ${lib} ${KM_TEST_DEPS} GTest::gtest GTest::gmock
                          GTest::gtest_main)
    set(test_env "KELVARIN_TEST_TMPDIR=${CMAKE_BINARY_DIR}/testtmp")
    if(KM_SLOW_TESTS)
      # Discovery applies its properties to every test it finds, so the binary is listed twice:
      # once without the slow tests, once with only them and the label.
      list(JOIN KM_SLOW_TESTS ":" slow_filter)
      gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 TEST_FILTER "-${slow_filter}"
                           TEST_LIST ${name}_quick_tests PROPERTIES ENVIRONMENT "${test_env}")
      gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 TEST_FILTER "${slow_filter}"
                           TEST_LIST ${name}_slow_tests
                           PROPERTIES ENVIRONMENT "${test_env}" LABELS slow)
    else()
      gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${test_env}")
    endif()
  endif()
endfunction()

# kelvarin_fuzz_target(<name> <source> <library>...)
#
# A libFuzzer program over a decoder of outside bytes, built only with -DKELVARIN_FUZZ=ON and a
# compiler that has libFuzzer (clang); never part of the test suite.
function(kelvarin_fuzz_target name source)
  if(NOT KELVARIN_FUZZ)
    return()
  endif()
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  add_dependencies(fuzz_all ${name})
endfunction()
