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
