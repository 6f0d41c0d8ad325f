# kestro_add_asset_data(TARGET STORE_NAME DIST_DIR): a static library with the store generated
# from DIST_DIR, as the object kestro::assets::STORE_NAME. The generator runs again whenever a
# file of DIST_DIR changes; a file added or removed makes CMake look again (CONFIGURE_DEPENDS).
function(kestro_add_asset_data target store_name dist_dir)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS "${dist_dir}/*")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/${store_name})
  set(blob ${out}/${store_name}.bin)
  add_custom_command(
    OUTPUT ${blob} ${out}/${store_name}.S ${out}/${store_name}.cpp
    COMMAND kestro-embed-assets --dist ${dist_dir} --name ${store_name} --out-dir ${out}
    DEPENDS kestro-embed-assets ${inputs}
    COMMENT "Embedding ${dist_dir} as ${store_name}"
    VERBATIM)
  # .incbin is read by the assembler, so no dependency scanner sees it.
  set_source_files_properties(${out}/${store_name}.S PROPERTIES OBJECT_DEPENDS ${blob})
  add_library(${target} STATIC ${out}/${store_name}.S ${out}/${store_name}.cpp)
  target_link_libraries(${target} PUBLIC kestro_asset_store)
endfunction()
