# Runs a record/replay test program three times: two recordings with the same seed,
# which must be the same byte for byte, then a replay of the first. Also reads the first
# log with gzip: every line must be one of the program's decisions (KIND "dns": sixteen
# lookups; "stream": the sites of sends and receives). Set on the command line: PROGRAM,
# KIND, PRELOAD (the environment assignment that preloads the library), EMULATOR (empty
# for native runs), WORK_DIR.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${PRELOAD} ${EMULATOR} ${PROGRAM} ${ARGN}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "run '${ARGN}' failed: ${rc}")
  endif()
endfunction()

function(expect_same a b)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${a} ${b} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${a} and ${b} differ")
  endif()
endfunction()

if(KIND STREQUAL "dns")
  set(LINE_COUNT 16)
  set(line_pattern "^{\"site\":\"dns_lookup\",\"decision\":\"(nxdomain|continue)\",")
  string(APPEND line_pattern "\"value\":0,\"policy_name\":\"resolver-drill\"}\n$")
else()
  set(line_pattern "^{\"site\":\"stream_(uplink_pre_send|uplink_post_send|uplink_l6_mutation|")
  string(APPEND line_pattern "downlink_pre_recv|downlink_l6_mutation)\",\"decision\":\"")
  string(APPEND line_pattern "(continue|drop|duplicate)\",\"value\":[01],")
  string(APPEND line_pattern "\"policy_name\":\"stream-drill\"}\n$")
endif()

set(first ${WORK_DIR}/first.jsonl.gz)
set(second ${WORK_DIR}/second.jsonl.gz)
run(record ${first} ${WORK_DIR}/first.outcomes 7)
run(record ${second} ${WORK_DIR}/second.outcomes 7)
expect_same(${first} ${second})
expect_same(${WORK_DIR}/first.outcomes ${WORK_DIR}/second.outcomes)

# The log starts with a member header, and gzip reads it as one line per decision.
file(READ ${first} head LIMIT 10 HEX)
if(NOT head STREQUAL "1f8b08000000000000ff")
  message(FATAL_ERROR "unexpected member header: ${head}")
endif()
execute_process(COMMAND gzip -dc ${first} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip cannot read ${first}")
endif()
string(REGEX MATCHALL "[^\n]*\n" lines "${text}")
list(LENGTH lines count)
if(DEFINED LINE_COUNT AND NOT count EQUAL LINE_COUNT)
  message(FATAL_ERROR "${count} lines instead of ${LINE_COUNT}:\n${text}")
endif()
foreach(line IN LISTS lines)
  if(NOT line MATCHES "${line_pattern}")
    message(FATAL_ERROR "unexpected line: ${line}")
  endif()
endforeach()

run(replay ${first} ${WORK_DIR}/first.outcomes)
