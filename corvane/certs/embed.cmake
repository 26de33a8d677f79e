# palomire_embed_bytes(<target> <namespace> <name> <file>)
# Compiles the bytes of <file> into <target> as `<namespace>::<name>` (const std::uint8_t[]) and
# `<namespace>::<name>_size`; the file is read again whenever it changes.
function(palomire_embed_bytes target namespace name file)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n  " bytes "${bytes}")
  set(output ${CMAKE_BINARY_DIR}/generated/embedded/${name}.cpp)
  file(WRITE ${output}.new
    "// Generated from ${file}; do not edit.\n#include <cstddef>\n#include <cstdint>\n\n"
    "namespace ${namespace} {\nextern const std::uint8_t ${name}[];\nextern const std::size_t ${name}_size;\n"
    "const std::uint8_t ${name}[] = {\n  ${bytes}\n};\nconst std::size_t ${name}_size = ${size};\n}\n")
  file(COPY_FILE ${output}.new ${output} ONLY_IF_DIFFERENT)
  target_sources(${target} PRIVATE ${output})
endfunction()
