# Shared options every target links: warnings, sanitizers, Asio configuration.
add_library(lofthaven_options INTERFACE)
add_library(lofthaven::options ALIAS lofthaven_options)

target_compile_options(lofthaven_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast -Wnon-virtual-dtor)
# The presets turn warnings into errors, so new ones fail the build (and CI)
# instead of piling up.
option(LOFTHAVEN_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
if(LOFTHAVEN_WARNINGS_AS_ERRORS)
  target_compile_options(lofthaven_options INTERFACE -Werror)
endif()
target_compile_definitions(lofthaven_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_HAS_CO_AWAIT
)

set(LOFTHAVEN_SANITIZERS "" CACHE STRING "Comma-separated sanitizers, e.g. address,undefined or thread")
if(LOFTHAVEN_SANITIZERS)
  target_compile_options(lofthaven_options INTERFACE
    -fsanitize=${LOFTHAVEN_SANITIZERS} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(lofthaven_options INTERFACE -fsanitize=${LOFTHAVEN_SANITIZERS})
  if(LOFTHAVEN_SANITIZERS MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC warns at every fence inside Asio's headers under ThreadSanitizer;
    # the warnings say nothing about our code and would bury real ones.
    target_compile_options(lofthaven_options INTERFACE -Wno-tsan)
  endif()
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Paths relative to the source tree, so a fresh clone in another folder
  # (CI, a second work tree) reuses what an earlier build compiled; debug
  # info then names the folder that compiled first, which is harmless.
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
      ${CCACHE_PROGRAM})
endif()
