# Builds catalog.json into cv_workflowtemplates byte for byte.
#
# Included from CMakeLists.txt (after the module's library exists) it adds a generated source
# that defines BuiltinCatalogJson(), regenerated whenever catalog.json changes. Run with
# `cmake -P` (CATALOG_INPUT and CATALOG_OUTPUT set) it writes that source.
#
# The bytes are written as hexadecimal numbers, never as a string literal, so nothing on the way
# can change an escape or a line ending: the pinned hash of the file is the hash of the bytes
# the daemon serves.

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED CATALOG_OUTPUT)
  file(READ "${CATALOG_INPUT}" _hex HEX)
  string(LENGTH "${_hex}" _hex_len)
  math(EXPR _size "${_hex_len} / 2")
  string(REPEAT "[0-9a-f]" 32 _line_of_hex)
  string(REGEX REPLACE "(${_line_of_hex})" "\\1\n    " _hex "${_hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  set(_text "// Generated at build time from ${CATALOG_INPUT}; do not edit.\n")
  string(APPEND _text "#include <cstddef>\n#include <string_view>\n\n")
  string(APPEND _text "#include \"workflowtemplates/catalog.h\"\n\n")
  string(APPEND _text "namespace corvaneld::workflowtemplates {\nnamespace {\n\n")
  string(APPEND _text "const unsigned char kCatalog[] = {\n    ${_bytes}0x00};\n\n")
  string(APPEND _text "}  // namespace\n\n")
  string(APPEND _text "std::string_view BuiltinCatalogJson() {\n")
  string(APPEND _text "  return std::string_view(reinterpret_cast<const char*>(kCatalog), ${_size});\n}\n\n")
  string(APPEND _text "}  // namespace corvaneld::workflowtemplates\n")
  file(WRITE "${CATALOG_OUTPUT}" "${_text}")
  return()
endif()

set(_catalog_in ${CMAKE_SOURCE_DIR}/src/workflowtemplates/catalog.json)
set(_catalog_out ${CMAKE_BINARY_DIR}/generated/workflowtemplates/builtin_catalog.cpp)
add_custom_command(
  OUTPUT ${_catalog_out}
  COMMAND ${CMAKE_COMMAND} -DCATALOG_INPUT=${_catalog_in} -DCATALOG_OUTPUT=${_catalog_out}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${_catalog_in} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding src/workflowtemplates/catalog.json"
  VERBATIM)
target_sources(cv_workflowtemplates PRIVATE ${_catalog_out})
