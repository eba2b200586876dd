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

# Every test carries CTest labels for its kinds, so that a run can pick them (`ctest -L unit`):
#   unit     in one process and quick (the default)
#   process  starts program processes
#   load     floods, many clients, memory bounds
#   netns    makes network namespaces
#   session  runs in a private X display and session bus
# and no-asan where the sanitizer run leaves it out (the reason stands where the label is given).

# tarvo_add_test(name SOURCES sources... LIBS libs... [LABELS labels...]): one GoogleTest binary
# registered with CTest, each of its tests run through run-hermetic and labelled LABELS (unit if
# none are given).
function(tarvo_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  tarvo_target_warnings(${name})
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${TARVO_RUN_HERMETIC})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  tarvo_label_tests(${name} ${T_LABELS})
endfunction()

# tarvo_label_tests(target labels...): the labels of every test that gtest_discover_tests found in
# the target.
function(tarvo_label_tests target)
  set_property(TARGET ${target} PROPERTY TARVO_TEST_LABELS "${ARGN}")
  get_property(registered TARGET ${target} PROPERTY TARVO_TEST_LABELS_SCRIPT SET)
  if(NOT registered)
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
    set_property(TARGET ${target} PROPERTY TARVO_TEST_LABELS_SCRIPT "${script}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  endif()
  tarvo_write_test_labels(${target})
endfunction()

# tarvo_label_tests_matching(target regex labels...): instead, these labels for those of the
# target's tests whose names match; a test that several match takes the first.
function(tarvo_label_tests_matching target regex)
  get_property(count TARGET ${target} PROPERTY TARVO_TEST_LABEL_RULES)
  if(NOT count)
    set(count 0)
  endif()
  set_property(TARGET ${target} PROPERTY TARVO_TEST_LABEL_REGEX_${count} "${regex}")
  set_property(TARGET ${target} PROPERTY TARVO_TEST_LABELS_${count} "${ARGN}")
  math(EXPR count "${count} + 1")
  set_property(TARGET ${target} PROPERTY TARVO_TEST_LABEL_RULES ${count})
  tarvo_write_test_labels(${target})
endfunction()

# The tests are known only once the binary is built, so their labels are set by a script that
# CTest runs after the one that adds them. CTest adds to a test's labels each time they are set, so
# the script sets each test's once.
function(tarvo_write_test_labels target)
  get_property(script TARGET ${target} PROPERTY TARVO_TEST_LABELS_SCRIPT)
  get_property(labels TARGET ${target} PROPERTY TARVO_TEST_LABELS)
  get_property(count TARGET ${target} PROPERTY TARVO_TEST_LABEL_RULES)
  set(text "foreach(t IN LISTS ${target}_TESTS)\n  if(FALSE)\n")
  if(count)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      get_property(regex TARGET ${target} PROPERTY TARVO_TEST_LABEL_REGEX_${i})
      get_property(these TARGET ${target} PROPERTY TARVO_TEST_LABELS_${i})
      string(APPEND text "  elseif(t MATCHES [==[${regex}]==])\n"
                         "    set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${these}\")\n")
    endforeach()
  endif()
  string(APPEND text "  else()\n    set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${labels}\")\n"
                     "  endif()\nendforeach()\n")
  file(WRITE "${script}" "${text}")
endfunction()
