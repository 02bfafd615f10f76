# Writes every file of FILES into OUT as a (path relative to ROOT, contents) table in
# namespace NAMESPACE (default kelvo::embedded): `files[]` of pairs of string views, and
# `file_count`. Each contents view is followed by one NUL byte that it does not include.
#
# MODE text (the default) spells the bytes out as a character array: fine for small text
# files such as shaders. MODE incbin has the assembler take the bytes straight from the
# file with `.incbin`, so megabytes of binary data (fonts) cost no compile time; the
# generated source then names the files by absolute path, and its object must be rebuilt
# when they change (OBJECT_DEPENDS on the caller's side).
separate_arguments(files NATIVE_COMMAND "${FILES}")
if(NOT NAMESPACE)
  set(NAMESPACE kelvo::embedded)
endif()
if(NOT MODE)
  set(MODE text)
endif()
string(REPLACE "::" "_" symbol_prefix "${NAMESPACE}")
set(body "// Generated: embedded files.\n#include <string_view>\n#include <utility>\n#include <array>\n#include <cstddef>\n")
set(entries "")
set(count 0)
foreach(f IN LISTS files)
  file(RELATIVE_PATH rel ${ROOT} ${f})
  if(MODE STREQUAL "incbin")
    set(sym "${symbol_prefix}_file_${count}")
    string(APPEND body
      "__asm__(\".section .rodata\\n.balign 16\\n${sym}:\\n.incbin \\\"${f}\\\"\\n${sym}_end:\\n.byte 0\\n.previous\\n\");\n"
      "extern \"C\" const char ${sym}[];\nextern \"C\" const char ${sym}_end[];\n")
    string(APPEND entries "  {\"${rel}\", std::string_view(${sym}, static_cast<std::size_t>(${sym}_end - ${sym}))},\n")
  else()
    file(READ ${f} content HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," content "${content}")
    string(APPEND body "static const char file_${count}[] = {${content} 0};\n")
    string(APPEND entries "  {\"${rel}\", std::string_view(file_${count}, sizeof(file_${count}) - 1)},\n")
  endif()
  math(EXPR count "${count} + 1")
endforeach()
string(APPEND body "namespace ${NAMESPACE} {\n")
if(count EQUAL 0)
  string(APPEND body "extern const std::pair<std::string_view, std::string_view> files[] = {{\"\", \"\"}};\nextern const std::size_t file_count = 0;\n}\n")
else()
  string(APPEND body "extern const std::pair<std::string_view, std::string_view> files[] = {\n${entries}};\nextern const std::size_t file_count = ${count};\n}\n")
endif()
file(WRITE ${OUT} "${body}")
