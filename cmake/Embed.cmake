# tvk_embed(<out_cpp> <symbol> <file>) writes a C++ source that defines
#   extern const unsigned char <symbol>[]; extern const std::size_t <symbol>_size;
# holding the file's bytes, regenerated whenever the file changes.
set(TVK_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)
function(tvk_embed out_cpp symbol file)
  add_custom_command(
    OUTPUT ${out_cpp}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out_cpp} -DSYMBOL=${symbol} -P ${TVK_EMBED_SCRIPT}
    DEPENDS ${file} ${TVK_EMBED_SCRIPT}
    COMMENT "Embedding ${file}"
    VERBATIM)
endfunction()
