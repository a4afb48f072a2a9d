# handset_fuzz_target(NAME PREFIX <test prefix> SOURCES <entry source>... LIBRARIES <lib>...
#                     [INCLUDES <folder>...] SEEDS <folder>)
#
# One entry point, LLVMFuzzerTestOneInput, built twice:
# - with HANDSET_FUZZ (clang) as <NAME>_fuzzer, linked with libFuzzer's own main; run it on a
#   copy of the seed folder (the fuzzer adds what it finds to the folder it is given);
# - in every test build as <NAME>_seeds, linked with a small driver that feeds it each file of
#   the seed folder once: the ctest test "<PREFIX>.FuzzSeeds.<NAME less its "<PREFIX>_">".
# Both see testing/fuzz (fuzz_packets.h: an input read as a series of packets) and INCLUDES.
# The seed folder holds a few real inputs, well-formed and slightly broken, committed in the
# tree.
function(handset_fuzz_target name)
  cmake_parse_arguments(PARSE_ARGV 1 fuzz "" "PREFIX;SEEDS" "SOURCES;LIBRARIES;INCLUDES")
  if(NOT fuzz_PREFIX OR NOT fuzz_SOURCES OR NOT fuzz_SEEDS)
    message(FATAL_ERROR "handset_fuzz_target(${name}): PREFIX, SOURCES and SEEDS are needed")
  endif()
  cmake_path(ABSOLUTE_PATH fuzz_SEEDS BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT IS_DIRECTORY ${fuzz_SEEDS})
    message(FATAL_ERROR "handset_fuzz_target(${name}): no seed folder ${fuzz_SEEDS}")
  endif()
  set(includes ${PROJECT_SOURCE_DIR}/testing/fuzz ${fuzz_INCLUDES})
  if(HANDSET_FUZZ)
    add_executable(${name}_fuzzer ${fuzz_SOURCES})
    target_link_libraries(${name}_fuzzer PRIVATE ${fuzz_LIBRARIES})
    target_include_directories(${name}_fuzzer PRIVATE ${includes})
    target_compile_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
  endif()
  if(HANDSET_TESTS)
    add_executable(${name}_seeds ${fuzz_SOURCES})
    target_link_libraries(${name}_seeds PRIVATE ${fuzz_LIBRARIES} htest_fuzz_seeds)
    target_include_directories(${name}_seeds PRIVATE ${includes})
    string(REGEX REPLACE "^${fuzz_PREFIX}_" "" test_name ${name})
    add_test(NAME ${fuzz_PREFIX}.FuzzSeeds.${test_name} COMMAND ${name}_seeds ${fuzz_SEEDS})
    set_tests_properties(${fuzz_PREFIX}.FuzzSeeds.${test_name} PROPERTIES TIMEOUT 120)
  endif()
endfunction()
