# Builds and runs the consumer project (consumer/) against Corvel as another
# team would. Run with cmake -P and:
#   MODE          find_package, pkg-config or add_subdirectory
#   BUILD_DIR     Corvel's build tree (installed from, for the first two modes)
#   SOURCE_DIR    Corvel's source tree
#   WORK_DIR      a scratch folder of this test, emptied first
#   GENERATOR, C_COMPILER, CXX_COMPILER, BUILD_TYPE, SANITIZE (may be empty), LDD
cmake_minimum_required(VERSION 3.24)

include(${CMAKE_CURRENT_LIST_DIR}/../../testing/support/RunStep.cmake)

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
set(build "${WORK_DIR}/build")

set(configure ${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/install/consumer" -B "${build}" -G "${GENERATOR}"
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DCORVEL_CONSUMER_MODE=${MODE}
    -DCORVEL_EXAMPLES_DIR=${SOURCE_DIR}/examples)
if(SANITIZE)
  # A sanitized library needs its runtime in the program that loads it.
  list(APPEND configure "-DCMAKE_C_FLAGS=-fsanitize=${SANITIZE}" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=${SANITIZE}")
endif()

if(MODE STREQUAL "add_subdirectory")
  list(APPEND configure -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCORVEL_SOURCE_DIR=${SOURCE_DIR}
       -DCORVEL_SANITIZE=${SANITIZE})
else()
  run_step("installing Corvel" ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
  if(MODE STREQUAL "find_package")
    list(APPEND configure "-DCMAKE_PREFIX_PATH=${prefix}" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
  else()
    file(GLOB pc_dirs "${prefix}/lib*/pkgconfig" "${prefix}/lib/*/pkgconfig")
    list(JOIN pc_dirs ":" pc_path)
    set(configure ${CMAKE_COMMAND} -E env "PKG_CONFIG_PATH=${pc_path}" ${configure})
  endif()
endif()

run_step("configuring the consumer (${MODE})" ${configure})
run_step("building the consumer (${MODE})" ${CMAKE_COMMAND} --build "${build}" -j 4)

# Without the plug-in's diagnostic lines, the programs' own output is known whole.
run_step("running the exchange on the simulated radio" ${CMAKE_COMMAND} -E env CORVEL_LOG=off "${build}/echo_exchange")
set(exchange_output "${step_output}")
run_step("running the program linked with the plug-in" ${CMAKE_COMMAND} -E env CORVEL_LOG=off "${build}/plain_plugin")
set(plain_output "${step_output}")
if(NOT exchange_output STREQUAL "connected 1, echoed 1\n" OR NOT plain_output STREQUAL "plain plug-in answers\n")
  message(FATAL_ERROR "unexpected output:\n${exchange_output}${plain_output}")
endif()

# The libraries the programs loaded: the installed ones, or the ones this
# project built from Corvel's sources.
if(MODE STREQUAL "add_subdirectory")
  set(expected_dir "${build}/")
  # Nothing of Corvel's test suites was generated, let alone built.
  file(GLOB_RECURSE test_files "${build}/corvel/*CTestTestfile.cmake")
  if(test_files)
    message(FATAL_ERROR "add_subdirectory(corvel) generated tests: ${test_files}")
  endif()
else()
  get_filename_component(expected_dir "${prefix}" REALPATH)
  set(expected_dir "${expected_dir}/")
endif()
foreach(program echo_exchange:libcorvel-sim plain_plugin:libcorvel)
  string(REPLACE ":" ";" program "${program}")
  list(GET program 0 name)
  list(GET program 1 library)
  run_step("ldd ${name}" ${LDD} "${build}/${name}")
  if(NOT step_output MATCHES "${library}\\.so\\.[0-9]+ => ([^ \n]+)")
    message(FATAL_ERROR "${name} does not load ${library}:\n${step_output}")
  endif()
  get_filename_component(loaded "${CMAKE_MATCH_1}" REALPATH)
  string(FIND "${loaded}" "${expected_dir}" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "${name} loads ${loaded}, not a library of ${expected_dir}")
  endif()
endforeach()
message(STATUS "${MODE}: built and ran against ${expected_dir}\n${exchange_output}${plain_output}")
