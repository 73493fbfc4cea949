# Fuzz builds instrument every library for coverage, so the fuzzer is guided through our code
# and not only through the harness.
if(KORVALEN_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(KORVALEN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# korvalen_add_tests(<target> [LOCK <name>] <sources...>): one GoogleTest binary, its cases
# registered in CTest. With LOCK, CTest runs no two of its cases at once (cases that share a file
# or a device outside their own process).
function(korvalen_add_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "LOCK" "")
  add_executable(${target} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock korvalen_warnings)
  # The code under test keeps the build's optimisation; the tests themselves are compiled without
  # it, which halves the time their GoogleTest and GoogleMock templates take to build.
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O0>)
  set_target_properties(${target} PROPERTIES KORVALEN_UNOPTIMISED ON)
  # Parameterised cases keep their index in the name: printing a case struct would put its raw
  # bytes (pointers included) into the test names.
  if(ARG_LOCK)
    set(lock PROPERTIES RESOURCE_LOCK ${ARG_LOCK})
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    ${lock})
  korvalen_real_engine_definitions(${target})
endfunction()

# korvalen_add_fuzzer(<target> <sources...>): a libFuzzer target, built only with KORVALEN_FUZZ.
function(korvalen_add_fuzzer target)
  if(NOT KORVALEN_FUZZ)
    return()
  endif()
  add_executable(${target} ${ARGN})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE korvalen_warnings)
  set_property(GLOBAL APPEND PROPERTY KORVALEN_FUZZERS ${target})
endfunction()
