# ovela_embed_page(<lib> SERVICE_ORIGIN <origin> TOOLS_ORIGIN <origin>)
# makes the static library <lib> that holds the origins and the page
# web/index.html with those origins filled in, compiled in as bytes.
# The configured page is also left at <binary dir>/<lib>/web/index.html.
include("${CMAKE_CURRENT_LIST_DIR}/origin_check.cmake")
function(ovela_embed_page lib)
  cmake_parse_arguments(arg "" "SERVICE_ORIGIN;TOOLS_ORIGIN" "" ${ARGN})
  foreach(name SERVICE TOOLS)
    set(origin "${arg_${name}_ORIGIN}")
    ovela_check_origin(OVELA_${name}_ORIGIN "${origin}")
    if(NOT origin MATCHES "^https://([A-Za-z0-9.-]+|\\[[0-9A-Fa-f:.]+\\])(:[0-9]+)?$")
      message(FATAL_ERROR "OVELA_${name}_ORIGIN must be an absolute https origin without a path, such as https://norvex.example; got \"${origin}\"")
    endif()
    string(REGEX REPLACE "^https://" "" host "${origin}")
    set(OVELA_${name}_ORIGIN "${origin}")
    set(OVELA_${name}_HOST "${host}")
  endforeach()
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${lib}")
  configure_file("${PROJECT_SOURCE_DIR}/web/index.html" "${dir}/web/index.html" @ONLY)
  configure_file("${PROJECT_SOURCE_DIR}/cmake/origins.cpp.in" "${dir}/origins.cpp" @ONLY)
  add_custom_command(
    OUTPUT "${dir}/page_data.cpp"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${dir}/web/index.html -DOUTPUT=${dir}/page_data.cpp
            -P "${PROJECT_SOURCE_DIR}/cmake/bytes_to_cpp.cmake"
    DEPENDS "${dir}/web/index.html" "${PROJECT_SOURCE_DIR}/cmake/bytes_to_cpp.cmake"
    COMMENT "Embedding the page for ${lib}")
  # An object library, so its symbols are there for ovela_app in any link order.
  add_library(${lib} OBJECT "${dir}/origins.cpp" "${dir}/page_data.cpp")
  target_link_libraries(${lib} PUBLIC ovela_app)
endfunction()
