# Builds files into the binary byte for byte.
#
# Included from CMakeLists.txt it defines corvaneld_embed_sql(TARGET DIR SYMBOL): every *.sql file
# of DIR becomes a byte array in a generated source added to TARGET, regenerated whenever a file
# changes, appears or disappears. Run with `cmake -P` (EMBED_DIR, EMBED_OUTPUT and EMBED_SYMBOL
# set) it writes that generated source.
#
# The bytes are written as hexadecimal numbers, never as string literals, so neither the compiler
# nor an editor can change a line ending, an escape or a trigraph on the way; a NUL byte follows
# the last byte (not counted in the size) so the text can go to C interfaces as it is.

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED EMBED_OUTPUT)
  file(GLOB _files LIST_DIRECTORIES false RELATIVE "${EMBED_DIR}" "${EMBED_DIR}/*.sql")
  list(SORT _files)
  string(REPEAT "[0-9a-f]" 32 _line_of_hex)
  set(_arrays "")
  set(_entries "")
  set(_count 0)
  foreach(_name IN LISTS _files)
    if(IS_DIRECTORY "${EMBED_DIR}/${_name}")
      continue()
    endif()
    file(READ "${EMBED_DIR}/${_name}" _hex HEX)
    string(LENGTH "${_hex}" _hex_len)
    math(EXPR _size "${_hex_len} / 2")
    string(REGEX REPLACE "(${_line_of_hex})" "\\1\n    " _hex "${_hex}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
    string(APPEND _arrays "// ${_name}\nconst unsigned char kFile${_count}[] = {\n    ${_bytes}0x00};\n\n")
    string(APPEND _entries "    {\"${_name}\", kFile${_count}, ${_size}},\n")
    math(EXPR _count "${_count} + 1")
  endforeach()
  if(_count EQUAL 0)
    set(_entries "    {nullptr, nullptr, 0},\n")
  endif()
  set(_text "// Generated at build time from ${EMBED_DIR}; do not edit.\n")
  string(APPEND _text "#include <cstddef>\n\n#include \"db/embedded.h\"\n\n")
  string(APPEND _text "namespace corvaneld::db {\nnamespace {\n\n${_arrays}")
  string(APPEND _text "const EmbeddedFile kFiles[] = {\n${_entries}};\n\n}  // namespace\n\n")
  string(APPEND _text "const EmbeddedFile* ${EMBED_SYMBOL}Files() { return kFiles; }\n")
  string(APPEND _text "size_t ${EMBED_SYMBOL}Count() { return ${_count}; }\n\n")
  string(APPEND _text "}  // namespace corvaneld::db\n")
  file(WRITE "${EMBED_OUTPUT}" "${_text}")
  return()
endif()

set(CORVANELD_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(corvaneld_embed_sql target dir symbol)
  # CONFIGURE_DEPENDS re-globs at build time, so an added or removed file regenerates as well.
  file(GLOB _sql CONFIGURE_DEPENDS "${dir}/*.sql")
  set(_out ${CMAKE_BINARY_DIR}/generated/db/${symbol}.cpp)
  # A removed file leaves only older dependencies behind, which would not regenerate the source:
  # the list of names is a dependency too, rewritten (so newer) only when it changes.
  set(_names ${CMAKE_BINARY_DIR}/generated/db/${symbol}.files)
  file(CONFIGURE OUTPUT ${_names} CONTENT "${_sql}\n")
  add_custom_command(
    OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DEMBED_DIR=${dir} -DEMBED_OUTPUT=${_out} -DEMBED_SYMBOL=${symbol}
            -P ${CORVANELD_EMBED_SCRIPT}
    DEPENDS ${_sql} ${_names} ${CORVANELD_EMBED_SCRIPT}
    COMMENT "Embedding ${dir}/*.sql"
    VERBATIM)
  target_sources(${target} PRIVATE ${_out})
endfunction()
