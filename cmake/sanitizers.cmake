# Instrumented builds of the project's own code.
#
# KESTRUNE_SANITIZE: AddressSanitizer (with LeakSanitizer) and
# UndefinedBehaviorSanitizer on every target of this project; the first error
# ends the program. The Debian libraries (gRPC, protobuf, OpenSSL, yaml-cpp)
# stay uninstrumented, which AddressSanitizer allows. CTest runs the tests with
# the options below; cmake/sanitizers/lsan.supp lists the leaks of those
# libraries that are not ours to fix.
#
# KESTRUNE_FUZZ: the same sanitizers plus libFuzzer's coverage on every target,
# for the fuzz targets under fuzz/. Needs clang.

set(KESTRUNE_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=all -D_GLIBCXX_ASSERTIONS)

if(KESTRUNE_SANITIZE AND KESTRUNE_FUZZ)
  message(FATAL_ERROR "KESTRUNE_SANITIZE and KESTRUNE_FUZZ are separate builds")
endif()

if(KESTRUNE_SANITIZE)
  add_compile_options(${KESTRUNE_SANITIZER_FLAGS})
  # GCC's flow analysis sees through the sanitizers' checks poorly and warns
  # about values that are initialized (inside libstdc++'s <regex>, for one).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  add_link_options(-fsanitize=address,undefined)
endif()

if(KESTRUNE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KESTRUNE_FUZZ needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++-19")
  endif()
  add_compile_options(${KESTRUNE_SANITIZER_FLAGS} -fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=address,undefined)
endif()

# The sanitizer options of every test that CTest runs in this build; options
# already set in the environment win.
set(KESTRUNE_ASAN_OPTIONS "detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:strict_string_checks=1")
set(KESTRUNE_UBSAN_OPTIONS "print_stacktrace=1:halt_on_error=1")
set(KESTRUNE_LSAN_OPTIONS "suppressions=${PROJECT_SOURCE_DIR}/cmake/sanitizers/lsan.supp:print_suppressions=0")
if(KESTRUNE_SANITIZE)
  set(env_file ${PROJECT_BINARY_DIR}/sanitizer_env.cmake)
  file(WRITE ${env_file} "")
  foreach(var ASAN UBSAN LSAN)
    file(APPEND ${env_file}
      "if(NOT DEFINED ENV{${var}_OPTIONS})\n"
      "  set(ENV{${var}_OPTIONS} \"${KESTRUNE_${var}_OPTIONS}\")\n"
      "endif()\n")
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_file})
endif()
