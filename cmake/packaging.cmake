# Install rules and the packages of a release: `cmake --install` lays out the
# program as a desktop application (binary, desktop entry, icons, AppStream
# metadata, manual page, documents); `cpack` turns the same tree into the
# archive ovela-<os>-<arch>.tar.gz and, on Linux, a .deb that installs into /usr.
include(GNUInstallDirs)

# The AppStream component id, which also names the desktop entry and the icon
# so that software centres and the menu find them from one another.
set(OVELA_APP_ID "example.norvex.Ovela")
set(OVELA_PACKAGE_MAINTAINER "Norvex <ovela@norvex.example>"
    CACHE STRING "Maintainer named in the .deb and its changelog")
# The hicolor sizes that menus, docks and launchers ask for.
set(OVELA_ICON_SIZES 16 22 24 32 48 64 128 256 512)

# The build's names, as the download section of the page writes them.
string(TOLOWER "${CMAKE_SYSTEM_NAME}" ovela_os)
if(ovela_os STREQUAL "darwin" OR APPLE)
  set(ovela_os "darwin")
endif()
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" ovela_arch)
if(ovela_arch MATCHES "^(x86_64|amd64|x64)$")
  set(ovela_arch "amd64")
elseif(ovela_arch MATCHES "^(aarch64|arm64)$")
  set(ovela_arch "arm64")
endif()
set(OVELA_ARCHIVE_NAME "ovela-${ovela_os}-${ovela_arch}")

# A read-only table of relocations for the shipped binary (relro and bindnow).
if(ovela_os STREQUAL "linux")
  target_link_options(ovela-desktop PRIVATE LINKER:-z,relro,-z,now)
endif()

install(TARGETS ovela-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION ${CMAKE_INSTALL_DOCDIR} OPTIONAL)

if(ovela_os STREQUAL "linux")
  set(pkg_src "${PROJECT_SOURCE_DIR}/packaging")
  set(pkg_out "${PROJECT_BINARY_DIR}/packaging")
  # The PNG icons are made from the one SVG at build time, so the picture has a
  # single source; gzip -n keeps the compressed documents free of time stamps.
  find_program(OVELA_RSVG_CONVERT rsvg-convert)
  if(NOT OVELA_RSVG_CONVERT)
    message(FATAL_ERROR "rsvg-convert not found: install librsvg2-bin (scripts/bootstrap does)")
  endif()
  find_program(OVELA_GZIP gzip REQUIRED)

  configure_file("${pkg_src}/${OVELA_APP_ID}.metainfo.xml.in" "${pkg_out}/${OVELA_APP_ID}.metainfo.xml" @ONLY)
  configure_file("${pkg_src}/ovela-desktop.1.in" "${pkg_out}/ovela-desktop.1" @ONLY)
  configure_file("${pkg_src}/changelog.in" "${pkg_out}/changelog" @ONLY)

  set(generated "")
  foreach(size IN LISTS OVELA_ICON_SIZES)
    set(png "${pkg_out}/icons/${size}x${size}/${OVELA_APP_ID}.png")
    add_custom_command(
      OUTPUT "${png}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${pkg_out}/icons/${size}x${size}"
      COMMAND "${OVELA_RSVG_CONVERT}" --width=${size} --height=${size} --format=png
              --output "${png}" "${pkg_src}/icons/ovela.svg"
      DEPENDS "${pkg_src}/icons/ovela.svg"
      COMMENT "Drawing the ${size}x${size} icon" VERBATIM)
    list(APPEND generated "${png}")
    install(FILES "${png}" DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  foreach(doc ovela-desktop.1 changelog)
    add_custom_command(
      OUTPUT "${pkg_out}/${doc}.gz"
      COMMAND "${OVELA_GZIP}" -9 -n -f -k "${pkg_out}/${doc}"
      DEPENDS "${pkg_out}/${doc}"
      COMMENT "Compressing ${doc}" VERBATIM)
    list(APPEND generated "${pkg_out}/${doc}.gz")
  endforeach()
  add_custom_target(ovela_packaging_files ALL DEPENDS ${generated})

  install(FILES "${pkg_src}/${OVELA_APP_ID}.desktop" DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES "${pkg_out}/${OVELA_APP_ID}.metainfo.xml" DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  install(FILES "${pkg_src}/icons/ovela.svg" RENAME "${OVELA_APP_ID}.svg"
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  install(FILES "${pkg_out}/ovela-desktop.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES "${pkg_src}/copyright" "${pkg_out}/changelog.gz" DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME "ovela-desktop")
set(CPACK_PACKAGE_VENDOR "Norvex")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${OVELA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${OVELA_TOOLS_ORIGIN}/")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local-first eye-care and focus routine")
# Package tools show these lines as they are, so each stays under 80 columns.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Ovela reminds you every 20 minutes to rest your eyes by the 20-20-20 rule,"
  "schedules three daily doses of artificial tears, times 25-minute naps and"
  "offers an hourly mindful pause, a clock, a countdown timer and a stopwatch."
  "A small local server opens the routine in your web browser and keeps its"
  "settings in your configuration folder; no account is needed.")
set(CPACK_PACKAGE_FILE_NAME "${OVELA_ARCHIVE_NAME}")
set(CPACK_STRIP_FILES ON)
# A .sha256 file beside each package, for the download page.
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_SOURCE_GENERATOR "")

if(ovela_os STREQUAL "linux")
  set(CPACK_GENERATOR "TGZ;DEB")
  configure_file("${PROJECT_SOURCE_DIR}/packaging/prepare_package.cmake.in"
                 "${PROJECT_BINARY_DIR}/packaging/prepare_package.cmake" @ONLY)
  set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_BINARY_DIR}/packaging/prepare_package.cmake")

  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${OVELA_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
  # dpkg-shlibdeps adds the packages of the shared libraries. The host opens
  # the page through xdg-open when it can and falls back on sensible-browser
  # (Debian policy asks for a dependency on what a program runs); without
  # either, the page URL is still in the log line.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "sensible-utils")
  # The libraries the host loads when a part first needs them
  # (src/libraries/) are no NEEDED entries for dpkg-shlibdeps to see: their
  # packages, as this system names them, are named here.
  get_property(loaded GLOBAL PROPERTY OVELA_SHARED_LIBRARY_SONAMES)
  find_program(OVELA_DPKG_QUERY dpkg-query)
  foreach(soname IN LISTS loaded)
    if(NOT OVELA_DPKG_QUERY)
      message(WARNING "dpkg-query not found: the .deb does not depend on ${soname}'s package")
      continue()
    endif()
    find_file(OVELA_LIBRARY_${soname} "${soname}"
      PATHS "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}" "/lib/${CMAKE_LIBRARY_ARCHITECTURE}"
      NO_DEFAULT_PATH REQUIRED)
    file(REAL_PATH "${OVELA_LIBRARY_${soname}}" real)
    set(owner "")
    foreach(path "${real}" "/usr${real}")
      execute_process(COMMAND "${OVELA_DPKG_QUERY}" -S "${path}"
        OUTPUT_VARIABLE owner RESULT_VARIABLE status ERROR_QUIET)
      if(status EQUAL 0)
        break()
      endif()
      string(REGEX REPLACE "^/usr" "" real "${real}")
    endforeach()
    string(REGEX REPLACE "[:,].*" "" owner "${owner}")
    string(STRIP "${owner}" owner)
    if(owner STREQUAL "")
      message(FATAL_ERROR "no package owns ${real} (${soname})")
    endif()
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ${owner}")
  endforeach()
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
  set(CPACK_DEBIAN_COMPRESSION_TYPE "xz")
elseif(ovela_os STREQUAL "windows")
  set(CPACK_GENERATOR "ZIP")
else()
  set(CPACK_GENERATOR "TGZ")
endif()

include(CPack)
