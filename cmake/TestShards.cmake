# Writes the CTest file of one test program's shards (run after the program is linked, by
# orvanta_add_test): its cases, less those that need a process of their own, dealt out by
# GoogleTest's sharding to processes of at most SHARD_CASES cases each.
#
# Expects TEST_PROGRAM, TEST_NAME, CTEST_FILE, SHARD_CASES, TIMEOUT, WORKING_DIRECTORY and
# EXCLUDED (a --gtest_filter pattern list, maybe empty).

set(filter "")
if(EXCLUDED)
  set(filter "--gtest_filter=-${EXCLUDED}")
endif()
execute_process(
  COMMAND "${TEST_PROGRAM}" --gtest_list_tests ${filter}
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_PROGRAM} could not list its cases (${result}):\n${listing}")
endif()

# Case lines are indented; suite lines are not.
string(REGEX MATCHALL "\n  [^\n]+" cases "\n${listing}")
list(LENGTH cases count)
math(EXPR shards "(${count} + ${SHARD_CASES} - 1) / ${SHARD_CASES}")

set(text "")
foreach(index RANGE 1 ${shards})
  if(index GREATER shards)
    break()
  endif()
  math(EXPR shardIndex "${index} - 1")
  set(test "${TEST_NAME}/${index}of${shards}")
  set(arguments "")
  if(filter)
    set(arguments " [==[${filter}]==]")
  endif()
  string(APPEND text
    "add_test([==[${test}]==] [==[${TEST_PROGRAM}]==]${arguments})\n"
    "set_tests_properties([==[${test}]==] PROPERTIES"
    " ENVIRONMENT [==[GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${shardIndex}]==]"
    " TIMEOUT ${TIMEOUT} WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==])\n")
endforeach()
file(WRITE "${CTEST_FILE}" "${text}")
