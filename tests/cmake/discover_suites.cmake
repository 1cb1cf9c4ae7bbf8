# Run after a test executable is built: lists its GoogleTest suites and writes CTEST_FILE, which
# adds one CTest test per suite (named EXECUTABLE_NAME:SUITE) running every case of the suite in
# one process. A process per case costs each case the start-up of a sanitized executable (about
# half a second of the machine's time), which was a third of a test run.
#   cmake -DTEST_EXECUTABLE=... -DTEST_NAME=... -DCTEST_FILE=... -DTEST_TIMEOUT=... -P this
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE status
  TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${status}):\n${listing}${errors}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
foreach(line IN LISTS lines)
  # A suite's line: its name and a dot at the start ("Suite." or "Prefix/Suite.  # TypeParam ...");
  # its cases follow, indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND script
      "add_test([==[${TEST_NAME}:${suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${TEST_NAME}:${suite}]==] PROPERTIES TIMEOUT ${TEST_TIMEOUT})\n")
  endif()
endforeach()
if(script STREQUAL "")
  message(FATAL_ERROR "${TEST_EXECUTABLE} lists no test suite:\n${listing}")
endif()
file(WRITE "${CTEST_FILE}" "${script}")
