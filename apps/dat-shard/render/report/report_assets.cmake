# The report page (report.html, report.css, report.js) built into `target` as
# the generated header report_assets.h (embed_assets.cmake).
function(report_page_assets target)
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/report_assets)
  set(out ${out_dir}/report_assets.h)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DHTML=${dir}/report.html -DCSS=${dir}/report.css -DJS=${dir}/report.js
            -P ${dir}/embed_assets.cmake
    DEPENDS ${dir}/report.html ${dir}/report.css ${dir}/report.js ${dir}/embed_assets.cmake
    COMMENT "Embedding the report page"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  target_include_directories(${target} PRIVATE ${out_dir})
endfunction()
