# kestrune_library(NAME SOURCES... [DEPS ...])
#   A package library with the project's warnings; its headers are included as
#   "<package path>/<header>" from the repository root.
function(kestrune_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${KESTRUNE_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# kestrune_test(NAME SOURCES... [DEPS ...] [PRIVATE_TREE] [LABELS ...] [TIMEOUT s]
#               [SECONDS s])
#   A GoogleTest binary registered with CTest. PRIVATE_TREE links the main that
#   runs the tests in a private mount namespace with a scratch /etc/kubernetes.
#   SECONDS, about how long the suite runs in the normal build, is its CTest
#   cost: a parallel run starts the longest suites first instead of leaving
#   one to run alone at the end (a fresh build has no measured costs yet).
function(kestrune_test name)
  cmake_parse_arguments(ARG "PRIVATE_TREE" "TIMEOUT;SECONDS" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KESTRUNE_WARNINGS})
  if(ARG_PRIVATE_TREE)
    target_link_libraries(${name} PRIVATE kestrune_private_tree_main)
  else()
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
  if(ARG_SECONDS)
    set_tests_properties(${name} PROPERTIES COST ${ARG_SECONDS})
  endif()
endfunction()

# kestrune_benchmark(NAME SOURCES... [DEPS ...])
function(kestrune_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT KESTRUNE_BUILD_BENCHMARKS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KESTRUNE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
