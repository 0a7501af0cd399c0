# Header-only host libraries for a cross build. The cross compiler must never
# see the host's whole /usr/include (its C library headers would shadow the
# target's), so each library reaches it through a folder in the build tree
# that holds nothing but a link to that library's own header folder.
set(LOFTHAVEN_HOST_INCLUDE_DIR "/usr/include" CACHE PATH "Host folder holding the boost and CLI header folders")
set(_cross_include ${CMAKE_BINARY_DIR}/cross-include)
file(MAKE_DIRECTORY ${_cross_include})

foreach(_lib boost CLI)
  if(NOT IS_DIRECTORY ${LOFTHAVEN_HOST_INCLUDE_DIR}/${_lib})
    message(FATAL_ERROR "${LOFTHAVEN_HOST_INCLUDE_DIR}/${_lib} is missing; run scripts/setup.sh")
  endif()
  file(CREATE_LINK ${LOFTHAVEN_HOST_INCLUDE_DIR}/${_lib} ${_cross_include}/${_lib} SYMBOLIC)
endforeach()

file(STRINGS ${_cross_include}/boost/version.hpp _boost_version_line REGEX "define BOOST_VERSION ")
if(NOT _boost_version_line MATCHES "BOOST_VERSION 108100")
  message(FATAL_ERROR "Boost 1.81 headers expected, found: ${_boost_version_line}")
endif()

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${_cross_include})
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${_cross_include})
