# Checks one C example of README.md as written. Run with cmake -P and:
#   README       the README file
#   HEADING      the start of the "## " heading of the section holding the example;
#                the example is the first ```c block of that section
#   MODE         compile: compile the block alone, warnings as errors
#                run:     build a program from it (or from DRIVER, which includes
#                         it as "example.c"), link it with LIBRARY, run it, and
#                         require exit 0 and EXPECT in its output
#   COMPILER, INCLUDE_DIR, SANITIZE, WORK_DIR, and for run: LIBRARY, DRIVER (optional), EXPECT
cmake_minimum_required(VERSION 3.24)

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

file(MAKE_DIRECTORY "${WORK_DIR}")
set(example "${WORK_DIR}/example.c")
file(WRITE "${example}" "${code}")

# As strict as our own code: a host that copies the example gets no warning.
set(flags -std=c11 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Werror
          -I${INCLUDE_DIR})
if(SANITIZE)
  list(APPEND flags -fsanitize=${SANITIZE} -fno-omit-frame-pointer)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/../support/RunStep.cmake)

if(MODE STREQUAL "compile")
  run_step("compiling the example of \"${HEADING}\"" ${COMPILER} ${flags} -c "${example}" -o "${WORK_DIR}/example.o")
  message(STATUS "the example of \"${HEADING}\" compiles")
elseif(MODE STREQUAL "run")
  set(source "${example}")
  if(DRIVER)
    set(source "${DRIVER}")
    list(APPEND flags -I${WORK_DIR})
  endif()
  get_filename_component(library_dir "${LIBRARY}" DIRECTORY)
  run_step("building the example of \"${HEADING}\""
           ${COMPILER} ${flags} "${source}" -o "${WORK_DIR}/example"
           -L${library_dir} -lcorvel-sim -Wl,-rpath,${library_dir} -ldl)
  run_step("running the example of \"${HEADING}\"" "${WORK_DIR}/example" "${LIBRARY}")
  string(FIND "${step_output}" "${EXPECT}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "the example of \"${HEADING}\" did not print \"${EXPECT}\":\n${step_output}")
  endif()
  message(STATUS "the example of \"${HEADING}\" runs:\n${step_output}")
else()
  message(FATAL_ERROR "unknown MODE \"${MODE}\"")
endif()
