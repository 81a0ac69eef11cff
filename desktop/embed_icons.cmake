# Writes OUTPUT, a C++ header holding each SVG file of ICON_DIR as the string constant
# <name>_svg. A trailing line feed of a file is left out of its text.

file(GLOB icons "${ICON_DIR}/*.svg")
list(SORT icons)
set(text "// Generated from desktop/icons/*.svg; do not edit.\n#pragma once\n\n#include <string_view>\n\nnamespace quillora::desktop::icon_texts {\n\n")
foreach(file IN LISTS icons)
  get_filename_component(name "${file}" NAME_WE)
  file(READ "${file}" svg)
  string(REGEX REPLACE "\r?\n$" "" svg "${svg}")
  string(FIND "${svg}" ")svg\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} contains the raw string delimiter )svg\"")
  endif()
  string(APPEND text "inline constexpr std::string_view ${name}_svg = R\"svg(${svg})svg\";\n")
endforeach()
string(APPEND text "\n}  // namespace quillora::desktop::icon_texts\n")
file(WRITE "${OUTPUT}" "${text}")
