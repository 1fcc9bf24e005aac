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
