# tarvo_target_warnings(target): the warning set every first-party target builds with.
function(tarvo_target_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wnon-virtual-dtor>
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wshadow=local>
    # GCC 12 misreads the sized operator delete of Asio's coroutine frames as a mismatch.
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-mismatched-new-delete>
    # GCC takes a type of one file's anonymous namespace for a header's once files share a
    # compile (see CMAKE_UNITY_BUILD) and warns about every class that holds one.
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>,$<BOOL:${TARVO_UNITY}>>:-Wno-subobject-linkage>
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<BOOL:${TARVO_WERROR}>>:-Werror>)
endfunction()

# Every test runs through this script, with a home, XDG folders and locale of its own and none of
# the caller's desktop session; `--session` adds a private display and session bus. A test's own
# variables go to it as NAME=VALUE arguments: CTest's ENVIRONMENT property does not reach the test.
set(TARVO_RUN_HERMETIC ${CMAKE_CURRENT_LIST_DIR}/../tests/run-hermetic)
cmake_path(NORMAL_PATH TARVO_RUN_HERMETIC)

# tarvo_add_test(name SOURCES sources... LIBS libs...): one GoogleTest binary registered with
# CTest, each of its tests run through run-hermetic.
function(tarvo_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  tarvo_target_warnings(${name})
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${TARVO_RUN_HERMETIC})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
