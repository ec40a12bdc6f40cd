# Writes a C++ source that holds files as byte arrays, sorted by path:
#   cmake -DOUT=<file.cpp> -DROOT=<folder> -DFILES=<paths relative to ROOT, ';'-separated>
#         -DNAMESPACE=<C++ namespace> -DFUNCTION=<function name> [-DHEADER=<header>] -P embed_files.cmake
# HEADER declares EmbeddedFile in NAMESPACE (default internal/agentloop/embedded_files.h).
if(NOT HEADER)
  set(HEADER internal/agentloop/embedded_files.h)
endif()
# The function returns a std::span<const EmbeddedFile> of {path, data} in ascending path order.
list(SORT FILES)
set(_body "")
set(_table "")
set(_i 0)
foreach(_rel IN LISTS FILES)
  file(READ "${ROOT}/${_rel}" _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _size "${_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(APPEND _body "const unsigned char kFile${_i}[] = {${_bytes}0x00};\n")
  string(APPEND _table "    {\"${_rel}\", std::string_view(reinterpret_cast<const char*>(kFile${_i}), ${_size})},\n")
  math(EXPR _i "${_i} + 1")
endforeach()
set(_text "// Generated from the files it embeds; do not edit.\n#include <span>\n#include <string_view>\n\n#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\nnamespace {\n${_body}const EmbeddedFile kFiles[] = {\n${_table}    {\"\", std::string_view()}};\n}  // namespace\n\nstd::span<const EmbeddedFile> ${FUNCTION}() {\n  return std::span<const EmbeddedFile>(kFiles, ${_i});\n}\n\n}  // namespace ${NAMESPACE}\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" _old)
  if(_old STREQUAL _text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${_text}")
