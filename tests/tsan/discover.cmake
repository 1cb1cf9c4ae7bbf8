# Run after a test executable of the ThreadSanitizer build is built: lists the cases TEST_FILTER
# selects and writes CTEST_FILE, which adds one CTest test per suite (EXECUTABLE_NAME:SUITE) running
# exactly those of its cases in one process, with TEST_ENVIRONMENT ("NAME=value") set.
#   cmake -DTEST_EXECUTABLE=... -DTEST_NAME=... -DCTEST_FILE=... -DTEST_TIMEOUT=...
#         -DTEST_FILTER=... -DTEST_ENVIRONMENT=... -P this
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests "--gtest_filter=${TEST_FILTER}"
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE status
  TIMEOUT 120)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${status}):\n${listing}${errors}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  # A suite's line: its name and a dot at the start ("Suite." or "Prefix/Suite.  # TypeParam ...");
  # its cases follow, indented ("  Case" or "  Case/param  # GetParam() = ...").
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(cases_${suite} "")
  elseif(line MATCHES "^  ([^ ]+)" AND DEFINED suite)
    list(APPEND cases_${suite} "${suite}.${CMAKE_MATCH_1}")
  endif()
endforeach()
set(script "")
foreach(suite IN LISTS suites)
  string(JOIN ":" filter ${cases_${suite}})
  string(APPEND script
    "add_test([==[${TEST_NAME}:${suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${TEST_NAME}:${suite}]==] PROPERTIES TIMEOUT ${TEST_TIMEOUT}"
    " ENVIRONMENT [==[${TEST_ENVIRONMENT}]==])\n")
endforeach()
if(script STREQUAL "")
  message(FATAL_ERROR "${TEST_EXECUTABLE} lists no test case for ${TEST_FILTER}:\n${listing}")
endif()
file(WRITE "${CTEST_FILE}" "${script}")
