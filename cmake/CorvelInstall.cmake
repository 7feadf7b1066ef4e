# What Corvel gives another build: versioned shared libraries, the terminal
# tool, and, when Corvel is the top-level project (or CORVEL_INSTALL is on),
# install rules for the libraries, the two headers, a CMake package
# (find_package(corvel CONFIG): corvel::corvel and corvel::sim), the pkg-config
# files corvel.pc and corvel-sim.pc, and a Debian package (cpack -G DEB).
# Included once from the top-level CMakeLists.txt, after every target exists.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

option(CORVEL_BUILD_TOOLS "Build the corvel terminal tool" ${CORVEL_EXTRAS_DEFAULT})
option(CORVEL_INSTALL "Generate install rules and the Debian package" ${PROJECT_IS_TOP_LEVEL})

# The plug-in libraries under the names a consumer uses, also when Corvel is
# added with add_subdirectory.
set(corvel_libraries)
foreach(target corvel corvel-sim)
  if(TARGET ${target})
    list(APPEND corvel_libraries ${target})
  endif()
endforeach()
if(TARGET corvel)
  add_library(corvel::corvel ALIAS corvel)
  set_target_properties(corvel PROPERTIES EXPORT_NAME corvel)
endif()
if(TARGET corvel-sim)
  add_library(corvel::sim ALIAS corvel-sim)
  set_target_properties(corvel-sim PROPERTIES EXPORT_NAME sim)
endif()

if(NOT APPLE)
  foreach(target ${corvel_libraries})
    # libcorvel.so -> libcorvel.so.0 -> libcorvel.so.0.1.0: a host linked
    # against one major version never loads an incompatible one, and a host
    # that dlopens the plain name still finds it. The simulated library gets
    # the same, since host test suites link it at build time.
    set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
    # The headers from the source tree while building, from the prefix once installed.
    set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  endforeach()
endif()

if(CORVEL_BUILD_TOOLS)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tools ${PROJECT_BINARY_DIR}/tools)
endif()

if(NOT CORVEL_INSTALL OR APPLE)
  return()
endif()

install(TARGETS ${corvel_libraries} EXPORT corvelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/corvel/corvel.h ${PROJECT_SOURCE_DIR}/include/corvel/corvel_sim.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/corvel)
if(TARGET corvel-tool)
  install(TARGETS corvel-tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(corvel_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/corvel)
install(EXPORT corvelTargets NAMESPACE corvel:: DESTINATION ${corvel_cmake_dir} FILE corvelTargets.cmake)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/corvelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/corvelConfig.cmake INSTALL_DESTINATION ${corvel_cmake_dir})
# Before 1.0 a minor version may change the interface: only the same minor version matches.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/corvelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/corvelConfig.cmake ${PROJECT_BINARY_DIR}/package/corvelConfigVersion.cmake
  DESTINATION ${corvel_cmake_dir})

# pkg-config files that find their prefix from where they lie, so that an
# installed tree can be moved (and the Debian package's /usr needs no rewrite).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(corvel_pc_prefix "${CMAKE_INSTALL_PREFIX}")
  set(corvel_pc_libdir "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(corvel_pc_includedir "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH corvel_pc_up "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" corvel_pc_up "${corvel_pc_up}")
  set(corvel_pc_prefix "\${pcfiledir}/${corvel_pc_up}")
  set(corvel_pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(corvel_pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
function(corvel_pkg_config library what)
  if(TARGET ${library})
    configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/corvel.pc.in ${PROJECT_BINARY_DIR}/package/${library}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/package/${library}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  endif()
endfunction()
corvel_pkg_config(corvel "the plug-in on the machine's radio")
corvel_pkg_config(corvel-sim "the plug-in on a simulated radio, for host test suites")

# cpack -G DEB: one package with everything above, its dependencies found by
# dpkg-shlibdeps from what the libraries really link.
set(CPACK_PACKAGE_NAME libcorvel)
set(CPACK_PACKAGE_VENDOR "The Corvel developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Bluetooth Classic and Low Energy for host applications, one remote device per instance")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The Corvel developers")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "A native plug-in library that gives a host application Bluetooth access to\nremote devices (Classic RFCOMM and Low Energy GATT) with a framing layer,\nits simulated-radio build for host test suites, the C headers, CMake and\npkg-config files, and the corvel terminal tool.")
include(CPack)
