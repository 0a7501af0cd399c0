# The page the endpoint serves, built into the program: every file of one
# folder becomes a byte array in a generated C++ source, with its name and
# its media type. Included from CMakeLists.txt for the file list; run with
# `cmake -DSOURCE_DIR=... -DOUTPUT=... -P embed_files.cmake` to write the source.

# The files of `dir` that are embedded, as full paths in name order: every
# regular file but CMake's own, hidden files and editor backups.
function(embedded_files dir out)
  file(GLOB found LIST_DIRECTORIES false RELATIVE ${dir} ${dir}/*)
  list(SORT found)
  set(kept "")
  foreach(name IN LISTS found)
    if(name STREQUAL "CMakeLists.txt" OR name MATCHES "\\.cmake$" OR name MATCHES "^\\." OR name MATCHES "~$")
      continue()
    endif()
    list(APPEND kept ${dir}/${name})
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# The Content-Type of an embedded file, from its extension; a file of any
# other kind stops the build rather than being served as something it is not.
function(embedded_media_type name out)
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.svg$")
    set(type "image/svg+xml")
  elseif(name MATCHES "\\.png$")
    set(type "image/png")
  else()
    message(FATAL_ERROR "${name}: the page may only hold .html, .css, .js, .svg and .png files")
  endif()
  set(${out} "${type}" PARENT_SCOPE)
endfunction()

if(NOT CMAKE_SCRIPT_MODE_FILE)
  return()
endif()
cmake_policy(VERSION 3.25)

embedded_files(${SOURCE_DIR} files)
if(NOT "${SOURCE_DIR}/index.html" IN_LIST files)
  message(FATAL_ERROR "${SOURCE_DIR} has no index.html, the page itself")
endif()
string(REPEAT "[0-9a-f][0-9a-f]" 16 sixteen_bytes)
set(arrays "")
set(entries "")
set(index 0)
foreach(path IN LISTS files)
  get_filename_component(name ${path} NAME)
  if(NOT name MATCHES "^[A-Za-z0-9][A-Za-z0-9._-]*$")
    message(FATAL_ERROR "${name}: a page file's name must be letters, digits, '.', '_' and '-'")
  endif()
  embedded_media_type(${name} type)
  file(READ ${path} hex HEX)
  if(hex STREQUAL "")
    set(bytes "std::string_view{}")
  else()
    string(REGEX REPLACE "(${sixteen_bytes})" "\\1\n    " hex "${hex}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," hex "${hex}")
    string(APPEND arrays "constexpr char FILE_${index}[] = {\n    ${hex}\n};\n")
    set(bytes "std::string_view{FILE_${index}, sizeof FILE_${index}}")
  endif()
  string(APPEND entries "    {\"${name}\", \"${type}\", ${bytes}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(source "// Generated from the page's folder at build time; not edited by hand.
// NOLINTBEGIN
#include \"surfaces/status/embedded_files.hpp\"

namespace lofthaven {
namespace {

${arrays}
constexpr EmbeddedFile FILES[] = {
${entries}};

}  // namespace

std::span<const EmbeddedFile> dashboard_files() { return FILES; }

}  // namespace lofthaven
// NOLINTEND
")
file(WRITE ${OUTPUT} "${source}")
