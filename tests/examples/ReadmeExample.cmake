# Checks one C example of README.md as written. Run with cmake -P and:
#   README       the README file
#   HEADING      the start of the "## " heading of the section holding the example;
#                the example is the first ```c block of that section
#   FILE         (optional) the file of the source tree the block must be, byte for byte
#   MODE         compile:  compile the block alone, warnings as errors
#                commands: run every line of the section's first ```sh block
#                          after the example, as pasted into a shell at the
#                          root of SOURCE_DIR, with build/release/ standing for
#                          BUILD_DIR; require EXPECT in the last one's output
#   COMPILER, INCLUDE_DIR, SANITIZE, WORK_DIR, and for commands: SOURCE_DIR, BUILD_DIR, EXPECT
cmake_minimum_required(VERSION 3.24)
include(${CMAKE_CURRENT_LIST_DIR}/../../testing/support/RunStep.cmake)

file(READ "${README}" text)

string(FIND "${text}" "\n## ${HEADING}" section)
if(section EQUAL -1)
  message(FATAL_ERROR "README.md has no section starting \"## ${HEADING}\"")
endif()
math(EXPR section "${section} + 1")
string(SUBSTRING "${text}" ${section} -1 text)

# The section ends at the next heading of the same level.
string(FIND "${text}" "\n## " next)
if(NOT next EQUAL -1)
  string(SUBSTRING "${text}" 0 ${next} text)
endif()

string(FIND "${text}" "\n```c\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "the section \"${HEADING}\" of README.md has no ```c block")
endif()
math(EXPR start "${start} + 6")
string(SUBSTRING "${text}" ${start} -1 text)
string(FIND "${text}" "\n```" end)
if(end EQUAL -1)
  message(FATAL_ERROR "the ```c block of \"${HEADING}\" in README.md is not closed")
endif()
math(EXPR end "${end} + 1")
string(SUBSTRING "${text}" 0 ${end} code)
string(SUBSTRING "${text}" ${end} -1 after)

if(FILE)
  file(READ "${FILE}" expected)
  if(NOT code STREQUAL expected)
    message(FATAL_ERROR "the ```c block of \"${HEADING}\" in README.md is not ${FILE} as it is")
  endif()
endif()

file(MAKE_DIRECTORY "${WORK_DIR}")
set(example "${WORK_DIR}/example.c")
file(WRITE "${example}" "${code}")

if(MODE STREQUAL "compile")
  # As strict as our own code: a host that copies the example gets no warning.
  set(flags -std=c11 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Werror -I${INCLUDE_DIR})
  if(SANITIZE)
    list(APPEND flags -fsanitize=${SANITIZE} -fno-omit-frame-pointer)
  endif()
  run_step("compiling the example of \"${HEADING}\"" ${COMPILER} ${flags} -c "${example}" -o "${WORK_DIR}/example.o")
  message(STATUS "the example of \"${HEADING}\" compiles")
elseif(MODE STREQUAL "commands")
  string(FIND "${after}" "\n```sh\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "the section \"${HEADING}\" of README.md has no ```sh block after its example")
  endif()
  math(EXPR start "${start} + 7")
  string(SUBSTRING "${after}" ${start} -1 block)
  string(FIND "${block}" "```" end)
  string(SUBSTRING "${block}" 0 ${end} block)
  string(REPLACE "\n" ";" commands "${block}")
  set(step_output "")
  foreach(command ${commands})
    if(command MATCHES "\\\\$")
      message(FATAL_ERROR "a README command must be one line: ${command}")
    endif()
    string(REPLACE "build/release/" "${BUILD_DIR}/" line "${command}")
    # A sanitized library needs its runtime in the program that loads it.
    if(SANITIZE AND line MATCHES "^cc ")
      string(APPEND line " -fsanitize=${SANITIZE}")
    endif()
    run_step("the README command\n  ${command}\n" sh -c "cd '${SOURCE_DIR}' && ${line}")
  endforeach()
  string(FIND "${step_output}" "${EXPECT}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "the commands of \"${HEADING}\" did not print \"${EXPECT}\":\n${step_output}")
  endif()
  message(STATUS "the commands of \"${HEADING}\" ran:\n${step_output}")
else()
  message(FATAL_ERROR "unknown MODE \"${MODE}\"")
endif()
