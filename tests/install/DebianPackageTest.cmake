# cpack -G DEB builds a package that installs what `cmake --install` does, and
# the packaged tool runs on the packaged simulated library. Run with cmake -P and:
#   BUILD_DIR, WORK_DIR, VERSION, DPKG_DEB, READELF, RADIO (the backend of libcorvel.so)
cmake_minimum_required(VERSION 3.24)

include(${CMAKE_CURRENT_LIST_DIR}/../../testing/support/RunStep.cmake)

file(REMOVE_RECURSE "${WORK_DIR}")
run_step("cpack -G DEB" ${CMAKE_COMMAND} -E chdir "${BUILD_DIR}" cpack -G DEB -B "${WORK_DIR}/deb")
file(GLOB packages "${WORK_DIR}/deb/*.deb")
list(LENGTH packages count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "cpack made ${count} packages: ${packages}")
endif()

run_step("reading the package's fields" ${DPKG_DEB} -f ${packages} Package Version Depends)
if(NOT step_output MATCHES "Package: libcorvel\nVersion: ${VERSION}\nDepends: [^\n]*libutf8proc")
  message(FATAL_ERROR "unexpected package fields:\n${step_output}")
endif()
# dpkg-shlibdeps reads the libraries' needs: on BlueZ, the D-Bus binding too.
if(RADIO STREQUAL "bluez" AND NOT step_output MATCHES "\nDepends: [^\n]*libsdbus-c\\+\\+1")
  message(FATAL_ERROR "the package of a BlueZ build does not depend on libsdbus-c++1:\n${step_output}")
endif()

# The same files as an install into a prefix, relative to it.
run_step("installing" ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${WORK_DIR}/prefix")
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${WORK_DIR}/prefix" "${WORK_DIR}/prefix/*")
run_step("unpacking the package" ${DPKG_DEB} -x ${packages} "${WORK_DIR}/root")
file(GLOB_RECURSE packaged LIST_DIRECTORIES false RELATIVE "${WORK_DIR}/root/usr" "${WORK_DIR}/root/usr/*")
list(SORT installed)
list(SORT packaged)
if(NOT installed STREQUAL packaged)
  message(FATAL_ERROR "the package holds\n  ${packaged}\nan install holds\n  ${installed}")
endif()
foreach(needed bin/corvel include/corvel/corvel.h include/corvel/corvel_sim.h lib/libcorvel.so lib/libcorvel.so.0
               lib/libcorvel-sim.so.0 lib/cmake/corvel/corvelConfig.cmake lib/pkgconfig/corvel.pc
               lib/pkgconfig/corvel-sim.pc)
  if(NOT needed IN_LIST packaged)
    message(FATAL_ERROR "the package has no ${needed}:\n  ${packaged}")
  endif()
endforeach()

run_step("reading the packaged library" ${READELF} -d "${WORK_DIR}/root/usr/lib/libcorvel.so")
if(NOT step_output MATCHES "Library soname: \\[libcorvel\\.so\\.0\\]")
  message(FATAL_ERROR "libcorvel.so has not the SONAME libcorvel.so.0:\n${step_output}")
endif()

# The packaged tool finds the packaged library beside it, wherever the tree lies.
run_step("the packaged tool" "${WORK_DIR}/root/usr/bin/corvel" --sim read "Corvel Serial" 2A29)
if(NOT step_output STREQUAL "Corvel\n")
  message(FATAL_ERROR "the packaged tool printed:\n${step_output}")
endif()
run_step("listing the package" ${DPKG_DEB} -c ${packages})
message(STATUS "${packages}:\n${step_output}")
