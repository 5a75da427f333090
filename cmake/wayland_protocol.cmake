# ovela_wayland_protocol(<target> <protocol.xml>) generates the client header
# and glue code of a Wayland protocol with wayland-scanner at build time and
# adds them to <target>; the header is found as "<name>-client-protocol.h".
find_program(OVELA_WAYLAND_SCANNER wayland-scanner REQUIRED)

function(ovela_wayland_protocol target xml)
  get_filename_component(name "${xml}" NAME_WE)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/wayland-protocols")
  set(header "${dir}/${name}-client-protocol.h")
  set(code "${dir}/${name}-protocol.c")
  add_custom_command(
    OUTPUT "${header}" "${code}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
    COMMAND ${OVELA_WAYLAND_SCANNER} client-header "${xml}" "${header}"
    COMMAND ${OVELA_WAYLAND_SCANNER} private-code "${xml}" "${code}"
    DEPENDS "${xml}"
    COMMENT "Generating the ${name} Wayland protocol code"
    VERBATIM)
  # The glue is C: plain data tables of the protocol's interfaces.
  set_source_files_properties("${code}" PROPERTIES LANGUAGE C)
  target_sources(${target} PRIVATE "${header}" "${code}")
  target_include_directories(${target} PUBLIC "${dir}")
endfunction()
