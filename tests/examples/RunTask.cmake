# Runs one task example and checks it. Run with cmake -P and:
#   PROGRAM  the program; ARGS (optional) its arguments, a ;-list
#   EXIT     the exit status it must end with (default 0)
#   EXPECT   a regular expression its standard output and error, together, must match
cmake_minimum_required(VERSION 3.24)
if(NOT DEFINED EXIT)
  set(EXIT 0)
endif()
execute_process(COMMAND ${PROGRAM} ${ARGS} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output
                TIMEOUT 60)
if(NOT result STREQUAL "${EXIT}")
  message(FATAL_ERROR "${PROGRAM} ended with ${result}, not ${EXIT}:\n${output}")
endif()
if(NOT output MATCHES "${EXPECT}")
  message(FATAL_ERROR "the output of ${PROGRAM} does not match \"${EXPECT}\":\n${output}")
endif()
message(STATUS "${output}")
