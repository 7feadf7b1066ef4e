# The Objective-C++ toolchain of the Linux build of the macOS backend: clang
# with GNUstep base on the GCC Objective-C runtime (Debian 12), the blocks
# runtime, and the project's own framework declarations (testing/macos/include).
# corvel_gnustep carries the flags to every target that compiles Objective-C++
# or uses blocks.
if(APPLE)
  message(FATAL_ERROR "CORVEL_BUILD_MACOS_SIM is for Linux: on a Mac the backend uses the real frameworks")
endif()
if(NOT CMAKE_OBJCXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "CORVEL_BUILD_MACOS_SIM needs clang for C++ and Objective-C++ "
                      "(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_OBJCXX_COMPILER=clang++)")
endif()
# GCC's Objective-C headers (objc/objc.h, objc/runtime.h), which clang does not ship.
execute_process(COMMAND gcc -print-file-name=include OUTPUT_VARIABLE CORVEL_GCC_INCLUDE
                OUTPUT_STRIP_TRAILING_WHITESPACE)
# ... and its runtime library (libobjc-12-dev puts libobjc.so beside GCC).
get_filename_component(CORVEL_GCC_LIBRARIES ${CORVEL_GCC_INCLUDE} DIRECTORY)
if(NOT EXISTS ${CORVEL_GCC_INCLUDE}/objc/objc.h)
  message(FATAL_ERROR "CORVEL_BUILD_MACOS_SIM: no objc/objc.h under ${CORVEL_GCC_INCLUDE} (install libobjc-12-dev)")
endif()

find_path(CORVEL_GNUSTEP_HEADERS Foundation/Foundation.h PATHS /usr/include/GNUstep REQUIRED)
find_library(CORVEL_GNUSTEP_BASE gnustep-base REQUIRED)
find_library(CORVEL_OBJC objc PATHS ${CORVEL_GCC_LIBRARIES} REQUIRED)
find_library(CORVEL_BLOCKS_RUNTIME BlocksRuntime REQUIRED)
add_library(corvel_gnustep INTERFACE)
target_compile_options(corvel_gnustep INTERFACE
  -fblocks
  $<$<COMPILE_LANGUAGE:OBJCXX>:-fobjc-runtime=gcc -fno-objc-arc -fconstant-string-class=NSConstantString>
  "SHELL:-idirafter ${CORVEL_GCC_INCLUDE}")
target_compile_definitions(corvel_gnustep INTERFACE GNUSTEP GNUSTEP_BASE_LIBRARY=1 GNU_RUNTIME=1)
target_include_directories(corvel_gnustep SYSTEM INTERFACE ${CORVEL_GNUSTEP_HEADERS})
# The project's declarations, and the shim that points GNUstep at the blocks runtime.
target_include_directories(corvel_gnustep INTERFACE ${PROJECT_SOURCE_DIR}/testing/macos/include)
# The blocks runtime before GNUstep base: else blocks are not copied right.
target_link_libraries(corvel_gnustep INTERFACE ${CORVEL_BLOCKS_RUNTIME} ${CORVEL_GNUSTEP_BASE} ${CORVEL_OBJC})

# Two checks of clang's UndefinedBehaviorSanitizer that GCC (the other stages)
# does not make in this form are left out of this build: "function" reports
# the test hosts' calls through the public header's function types, which
# differ from the plug-in's on purpose in the flag parameters (corvel_flag_in
# in include/corvel/corvel.h); "vptr" needs UBSan's C++ runtime in the
# program, which the C test hosts that dlopen the plug-in do not link.
if(CORVEL_SANITIZE MATCHES "undefined")
  add_compile_options(-fno-sanitize=function,vptr)
endif()
