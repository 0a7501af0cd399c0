# Objective-C++ for the macOS backends, one dialect for both compilers:
# manual retain/release, no blocks. On a Mac it builds against Apple's SDK;
# elsewhere against Debian's GNUstep, which is built for GCC's Objective-C
# runtime. lofthaven::objc carries the flags and the Foundation library.
enable_language(OBJCXX)
set(CMAKE_OBJCXX_STANDARD 20)
set(CMAKE_OBJCXX_STANDARD_REQUIRED ON)
set(CMAKE_OBJCXX_EXTENSIONS OFF)
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # As cmake/ProjectOptions.cmake sets it for C++.
  set(CMAKE_OBJCXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
      ${CCACHE_PROGRAM})
endif()

add_library(lofthaven_objc INTERFACE)
add_library(lofthaven::objc ALIAS lofthaven_objc)
target_compile_options(lofthaven_objc INTERFACE $<$<COMPILE_LANGUAGE:OBJCXX>:-fno-objc-arc -fobjc-exceptions>)

if(APPLE)
  target_link_libraries(lofthaven_objc INTERFACE "-framework Foundation")
  return()
endif()

find_program(LOFTHAVEN_GNUSTEP_CONFIG gnustep-config REQUIRED DOC "GNUstep's gnustep-config (gnustep-make)")
execute_process(COMMAND ${LOFTHAVEN_GNUSTEP_CONFIG} --variable=GNUSTEP_SYSTEM_HEADERS
  OUTPUT_VARIABLE gnustep_headers OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${LOFTHAVEN_GNUSTEP_CONFIG} --variable=GNUSTEP_SYSTEM_LIBRARIES
  OUTPUT_VARIABLE LOFTHAVEN_GNUSTEP_LIBRARIES OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
find_library(LOFTHAVEN_GNUSTEP_BASE gnustep-base HINTS ${LOFTHAVEN_GNUSTEP_LIBRARIES} REQUIRED)
# GCC keeps the runtime (libobjc-12-dev) among its own files, whose headers
# clang must not see: a folder of the build holds just objc/.
execute_process(COMMAND gcc -print-file-name=libobjc.so
  OUTPUT_VARIABLE LOFTHAVEN_OBJC_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND gcc -print-file-name=include/objc
  OUTPUT_VARIABLE objc_headers OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
if(NOT EXISTS ${LOFTHAVEN_OBJC_RUNTIME})
  message(FATAL_ERROR "GCC's Objective-C runtime is missing; run scripts/setup.sh")
endif()
if(NOT EXISTS ${objc_headers}/objc.h)
  message(FATAL_ERROR "GCC's Objective-C runtime headers are missing; run scripts/setup.sh")
endif()
set(runtime_include ${CMAKE_BINARY_DIR}/objc-runtime)
file(MAKE_DIRECTORY ${runtime_include})
file(CREATE_LINK ${objc_headers} ${runtime_include}/objc SYMBOLIC)

target_include_directories(lofthaven_objc SYSTEM INTERFACE ${gnustep_headers} ${runtime_include})
target_compile_definitions(lofthaven_objc INTERFACE GNUSTEP GNUSTEP_BASE_LIBRARY=1 GNU_RUNTIME=1
  _NATIVE_OBJC_EXCEPTIONS)
target_compile_options(lofthaven_objc INTERFACE
  $<$<COMPILE_LANGUAGE:OBJCXX>:-fobjc-runtime=gcc -fconstant-string-class=NSConstantString>)
target_link_libraries(lofthaven_objc INTERFACE ${LOFTHAVEN_GNUSTEP_BASE} ${LOFTHAVEN_OBJC_RUNTIME})
