# Host tool that Brotli-compresses files and writes them into a C++ source as byte arrays.
add_executable(qx_embed_assets ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cpp)
target_link_libraries(qx_embed_assets PRIVATE PkgConfig::BROTLI)

# qx_embed_assets(<target-lib> ROOT <dir> STAMP <file-that-changes-when-dir-does> SYMBOL <c++ function>)
function(qx_embed_directory lib)
  cmake_parse_arguments(E "" "ROOT;DEPENDS;FUNCTION" "" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${lib}_data.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND qx_embed_assets ${E_ROOT} ${out} ${E_FUNCTION}
    DEPENDS qx_embed_assets ${E_DEPENDS}
    COMMENT "Compressing and embedding ${E_ROOT}"
    VERBATIM)
  add_library(${lib} STATIC ${out})
  target_link_libraries(${lib} PUBLIC qx_common)
endfunction()

# qx_embed_text(<target> <input file> <C++ symbol in namespace qx>)
function(qx_embed_text target input symbol)
  get_filename_component(name ${input} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}_text.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_CURRENT_SOURCE_DIR}/${input} -DOUTPUT=${out}
            -DSYMBOL=${symbol} -P ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${input} ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
    VERBATIM)
  # The generated source must belong to a target of this folder for the rule to run.
  add_library(${target}_${name}_text OBJECT ${out})
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_${name}_text>)
endfunction()

# Whole programs (the runtime helper) are carried byte for byte, included by the assembler.
enable_language(ASM)

# qx_embed_program(<library> <program target> <symbol>): the library defines the byte range
# <symbol>_start .. <symbol>_end holding the program's file as built.
function(qx_embed_program lib program symbol)
  set(copy ${CMAKE_CURRENT_BINARY_DIR}/${lib}.image)
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/${lib}.S)
  add_custom_command(
    OUTPUT ${copy}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${program}> ${copy}
    DEPENDS ${program}
    VERBATIM)
  file(CONFIGURE OUTPUT ${asm} CONTENT "\
  .section .rodata
  .balign 16
  .global ${symbol}_start
${symbol}_start:
  .incbin \"${copy}\"
  .global ${symbol}_end
${symbol}_end:
  .section .note.GNU-stack,\"\",@progbits
")
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${copy})
  set_source_files_properties(${copy} PROPERTIES HEADER_FILE_ONLY ON)
  add_library(${lib} STATIC ${asm} ${copy})
endfunction()

# qx_embed_files(<library> <symbol prefix> <name>=<file> ...): the library defines the byte
# ranges <prefix><name>_start .. <prefix><name>_end holding each file byte for byte.
function(qx_embed_files lib prefix)
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/${lib}.S)
  set(content "  .section .rodata\n")
  set(inputs)
  foreach(pair ${ARGN})
    string(REGEX MATCH "^([A-Za-z0-9_]+)=(.+)$" ok "${pair}")
    set(symbol ${prefix}${CMAKE_MATCH_1})
    set(file ${CMAKE_MATCH_2})
    list(APPEND inputs ${file})
    string(APPEND content "  .global ${symbol}_start\n${symbol}_start:\n  .incbin \"${file}\"\n"
                          "  .global ${symbol}_end\n${symbol}_end:\n")
  endforeach()
  string(APPEND content "  .section .note.GNU-stack,\"\",@progbits\n")
  file(CONFIGURE OUTPUT ${asm} CONTENT "${content}")
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS "${inputs}")
  add_library(${lib} STATIC ${asm})
endfunction()

# qx_pack_installer(<target> <program target>): the desktop installer carrying the program,
# written to ${CMAKE_BINARY_DIR}/installers/<target> (see src/desktop_updates/installer/).
function(qx_pack_installer target program)
  set(out ${CMAKE_BINARY_DIR}/installers/${target})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/installers
    COMMAND qx_pack_installer $<TARGET_FILE:qx_installer_stub> $<TARGET_FILE:${program}> ${out}
    DEPENDS qx_pack_installer qx_installer_stub ${program}
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${out})
endfunction()
