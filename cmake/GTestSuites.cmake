# Run by CTest (through the TEST_INCLUDE_FILES of corvane_add_test): lists the
# test suites of one GoogleTest executable and adds each suite as one CTest
# test. A process per suite instead of per test case saves the start-up of a
# sanitized executable some two thousand times per run; a failure still names
# its suite, and the output names the failing case.
#
# Expects EXE, TESTS_FILE, LABEL, WORKDIR and TIMEOUT to be set.
if(NOT EXISTS "${EXE}")
  get_filename_component(target "${EXE}" NAME)
  add_test("${target}_NOT_BUILT" "${target}_NOT_BUILT")
  return()
endif()

if(NOT EXISTS "${TESTS_FILE}" OR NOT "${TESTS_FILE}" IS_NEWER_THAN "${EXE}"
   OR NOT "${TESTS_FILE}" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}")
  execute_process(
    COMMAND "${EXE}" --gtest_list_tests
    WORKING_DIRECTORY "${WORKDIR}"
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE listing_errors
    RESULT_VARIABLE result
    TIMEOUT 120)
  get_filename_component(target "${EXE}" NAME)
  set(content "")
  if(NOT result EQUAL 0)
    # A test that fails with the reason, so the run cannot pass unnoticed.
    string(APPEND content
      "add_test([==[${target}_LIST_FAILED]==] \"${CMAKE_COMMAND}\" -E echo [==[${target} --gtest_list_tests failed: ${result} ${listing_errors}]==])\n"
      "set_tests_properties([==[${target}_LIST_FAILED]==] PROPERTIES LABELS [==[${LABEL}]==] FAIL_REGULAR_EXPRESSION failed)\n")
  else()
    # Suite lines start in the first column and end with "." (a comment on
    # the parameter type may follow); test lines are indented.
    string(REGEX MATCHALL "(^|\n)[^ \n]+\\." suite_lines "${listing}")
    foreach(line IN LISTS suite_lines)
      string(STRIP "${line}" line)
      string(REGEX REPLACE "\\.$" "" suite "${line}")
      string(APPEND content
        "add_test([==[${suite}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
        "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==]"
        " LABELS [==[${LABEL}]==] TIMEOUT ${TIMEOUT})\n")
    endforeach()
  endif()
  file(WRITE "${TESTS_FILE}" "${content}")
endif()
include("${TESTS_FILE}")
