# ovela_part(<name> <source>...) makes the static library ovela_<name> of the
# folder src/<name>. Its headers are found as "<name>/<file>.h" only by the
# library itself and by those that link it: each part has an include folder
# of its own in the build tree that holds just a link to its source folder,
# so an include of a part that is not in the link list fails to build.
function(ovela_part name)
  add_library(ovela_${name} STATIC ${ARGN})
  set(dir "${PROJECT_BINARY_DIR}/parts/${name}")
  file(MAKE_DIRECTORY "${dir}")
  file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}" "${dir}/${name}" SYMBOLIC)
  target_include_directories(ovela_${name} PUBLIC "${dir}")
  target_compile_definitions(ovela_${name} PUBLIC BOOST_ASIO_NO_DEPRECATED)
endfunction()
