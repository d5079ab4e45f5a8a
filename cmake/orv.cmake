# Helpers shared by every package.
#
# orv_package(<target>
#   [DEPS <targets...>]          public link dependencies
#   [PRIVATE_DEPS <targets...>]  private link dependencies
#   [TEST_DEPS <targets...>]     extra libraries for the package's tests
#   [TEST_PATHS <name> <value>...] further paths the tests read (see orv_test_paths)
#   [SERIAL_TESTS <patterns...>] [SLOW_TESTS <patterns...>]
#   [SLOW_SERIAL_TESTS <patterns...>]) labels of some tests (see orv_discover_tests)
#
# Sources: src/*.cpp (recursive); public headers: include/; tests: tests/*.cpp
# build one executable <target>_tests registered with CTest; it links the
# shared test support (tests/support).

set(ORV_WARNINGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND ORV_WARNINGS -Wshadow=local)
endif()
# g++ 12 at -O3 warns falsely about overlapping copies in `"text" + std::string`,
# a pattern used throughout, and about moved-from shared pointers inside
# std::variant results; later versions do not.
list(APPEND ORV_WARNINGS
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>,$<CONFIG:Release>>:-Wno-restrict>
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>,$<CONFIG:Release>>:-Wno-maybe-uninitialized>)
# g++ 12 also pairs Asio's coroutine frames, allocated with aligned_alloc and
# freed through their sized operator delete, as mismatched when a frame's
# allocation is inlined (a file compiled alone, outside its batch).
list(APPEND ORV_WARNINGS
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-mismatched-new-delete>)
if(ORV_WERROR)
  list(APPEND ORV_WARNINGS -Werror)
endif()

function(orv_warnings target)
  target_compile_options(${target} PRIVATE ${ORV_WARNINGS})
endfunction()

# A test executable's own objects: -O1 (libraries keep the build type's flags).
# g++ 12 at -O1 reports moved-from std::variant members of test records as
# maybe uninitialized; the libraries keep that warning.
function(orv_test_flags target)
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O1>
                         $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
endfunction()

# orv_test_paths(<target> <name> <value>...)
# Each <name> becomes a macro naming a C string with <value> (generator
# expressions allowed). The values live in one generated source, so compile
# lines carry no checkout path and ccache hits across checkouts.
function(orv_test_paths target)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_paths)
  set(hpp "#pragma once\n")
  set(cpp "")
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args name value)
    string(APPEND hpp "extern const char orv_path_${name}[];\n#define ${name} orv_path_${name}\n")
    string(APPEND cpp "extern const char orv_path_${name}[] = \"${value}\";\n")
  endwhile()
  file(GENERATE OUTPUT ${dir}/orv_test_paths.hpp CONTENT "${hpp}")
  file(GENERATE OUTPUT ${dir}/orv_test_paths.cpp CONTENT "${cpp}")
  target_sources(${target} PRIVATE ${dir}/orv_test_paths.cpp)
  target_include_directories(${target} PRIVATE ${dir})
  target_compile_options(${target} PRIVATE "SHELL:-include orv_test_paths.hpp")
endfunction()

# orv_discover_tests(<target> [SERIAL <patterns...>] [SLOW <patterns...>]
#                    [SLOW_SERIAL <patterns...>])
# Registers the GoogleTest cases of <target> with CTest. Patterns are
# --gtest_filter patterns (Suite.Case, * and ?); a case takes the group of its
# first matching list in the order SLOW_SERIAL, SERIAL, SLOW.
#   serial: timing expectations, a fixed port or a changed working directory;
#           label `serial` and RUN_SERIAL (never alongside other tests)
#   slow:   label `slow`, left out of the quick loop `ctest -LE slow`
function(orv_discover_tests target)
  cmake_parse_arguments(D "" "" "SERIAL;SLOW;SLOW_SERIAL" ${ARGN})
  string(REPLACE ";" ":" both "${D_SLOW_SERIAL}")
  string(REPLACE ";" ":" serial "${D_SERIAL}")
  string(REPLACE ";" ":" slow "${D_SLOW}")
  set(groups)
  set(taken "")
  foreach(g IN ITEMS both serial slow)
    if(${g})
      if(taken)
        list(APPEND groups "${g}|${${g}}-${taken}")
        string(APPEND taken ":${${g}}")
      else()
        list(APPEND groups "${g}|${${g}}")
        set(taken "${${g}}")
      endif()
    endif()
  endforeach()
  if(taken)
    list(APPEND groups "rest|-${taken}")
  else()
    list(APPEND groups "rest|*")
  endif()
  foreach(entry IN LISTS groups)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 g)
    list(GET entry 1 filter)
    if(g STREQUAL "both")
      set(props RUN_SERIAL TRUE)  # both labels below: a list value does not pass through discovery
    elseif(g STREQUAL "serial")
      set(props RUN_SERIAL TRUE LABELS serial)
    elseif(g STREQUAL "slow")
      set(props LABELS slow)
    else()
      set(props)
    endif()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_FILTER "${filter}"
                         TEST_LIST ${target}_${g}_TESTS PROPERTIES TIMEOUT 300 ${props})
  endforeach()
  if(both)
    # Read by CTest after the discovered tests, whose names it then holds.
    set(labels "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
    file(WRITE "${labels}"
         "if(${target}_both_TESTS)\n"
         "  set_tests_properties(\${${target}_both_TESTS} PROPERTIES LABELS \"slow;serial\")\n"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels}")
  endif()
endfunction()

function(orv_package target)
  cmake_parse_arguments(P "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_PATHS;SERIAL_TESTS;SLOW_TESTS;SLOW_SERIAL_TESTS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
    orv_warnings(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${P_DEPS})
  endif()
  add_library(orv::${target} ALIAS ${target})

  if(ORV_BUILD_TESTS)
    file(GLOB_RECURSE tsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tsrcs)
      add_executable(${target}_tests ${tsrcs})
      target_include_directories(${target}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                         ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${target}_tests PRIVATE ${target} ${P_TEST_DEPS} orv_test_support
                            GTest::gtest GTest::gmock GTest::gtest_main)
      orv_test_paths(${target}_tests
        ORV_SOURCE_DIR "${PROJECT_SOURCE_DIR}"
        ORV_TEST_DIR "${CMAKE_CURRENT_SOURCE_DIR}/tests"
        ${P_TEST_PATHS})
      orv_warnings(${target}_tests)
      orv_test_flags(${target}_tests)
      orv_discover_tests(${target}_tests SERIAL ${P_SERIAL_TESTS} SLOW ${P_SLOW_TESTS}
                         SLOW_SERIAL ${P_SLOW_SERIAL_TESTS})
    endif()
  endif()
endfunction()

# orv_fuzz_target(<name> SOURCES <files...> DEPS <targets...>)
# Corpus: fuzz/corpus/<name>/. Under ORV_BUILD_FUZZ the target is a libFuzzer
# binary; otherwise it is a replay driver that CTest runs over the corpus.
function(orv_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  if(ORV_BUILD_FUZZ)
    add_executable(fuzz_${name} ${F_SOURCES})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(fuzz_${name} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    if(ORV_BUILD_TESTS)
      add_test(NAME fuzz_corpus.${name} COMMAND fuzz_${name} ${corpus})
      set_tests_properties(fuzz_corpus.${name} PROPERTIES TIMEOUT 120)
    endif()
  endif()
  target_link_libraries(fuzz_${name} PRIVATE ${F_DEPS})
  orv_warnings(fuzz_${name})
endfunction()
