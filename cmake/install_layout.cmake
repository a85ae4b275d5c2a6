# The installation: `cmake --install` lays out a self-updating installation under the prefix
# (per user: --prefix ~/.local):
#
#   lib/pindral/pindral-<version>/     the version's tree, exactly what the release archive holds:
#       bin/pindral                    the program
#       share/applications/<id>.desktop, share/icons/hicolor/*/apps/<id>.png|svg,
#       share/metainfo/<id>.metainfo.xml
#   lib/pindral/current -> pindral-<version>   the version in use; the updater switches it
#   bin/pindral -> ../lib/pindral/current/bin/pindral
#   share/applications/<id>.desktop    the desktop entry (the "pindral:" link handler), starting
#                                      bin/pindral; plus the icons and the metainfo in share/
#
# The target `release-archive` packs the version's tree as pindral-<version>-linux-<arch>.tar.gz
# (relocatable: its bin/pindral runs wherever it is unpacked), and CPack packs the same
# installation under /usr as a Debian package (`cpack -G DEB` in the build folder).
include(${CMAKE_CURRENT_LIST_DIR}/desktop_entry.cmake)

function(pindral_install_layout target app_identifier)
  set(id ${app_identifier}.Pindral)
  set(version ${PROJECT_VERSION})
  set(tree lib/pindral/pindral-${version})
  set(icons ${PROJECT_SOURCE_DIR}/host/linux/install/icons)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/install)

  install(TARGETS ${target} RUNTIME DESTINATION ${tree}/bin)

  # The version's own copies of the desktop files, which travel with it in the archive.
  pindral_write_desktop_entry(${gen}/${id}.desktop pindral ${id})
  set(PINDRAL_APP_ID ${id})
  configure_file(${PROJECT_SOURCE_DIR}/host/linux/install/pindral.metainfo.xml.in
                 ${gen}/${id}.metainfo.xml @ONLY)
  foreach(base ${tree}/share share)
    foreach(size 16 24 32 48 64 128 256 512)
      install(FILES ${icons}/app.pindral.Pindral-${size}.png
              DESTINATION ${base}/icons/hicolor/${size}x${size}/apps RENAME ${id}.png)
    endforeach()
    install(FILES ${icons}/app.pindral.Pindral.svg DESTINATION ${base}/icons/hicolor/scalable/apps
            RENAME ${id}.svg)
    install(FILES ${gen}/${id}.metainfo.xml DESTINATION ${base}/metainfo)
  endforeach()
  install(FILES ${gen}/${id}.desktop DESTINATION ${tree}/share/applications)

  # The links: `current` is replaced by one rename, so it never names a half-installed version.
  install(CODE "
    set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    message(STATUS \"Installing: \${root}/lib/pindral/current -> pindral-${version}\")
    file(CREATE_LINK pindral-${version} \"\${root}/lib/pindral/.current-install\" SYMBOLIC)
    file(RENAME \"\${root}/lib/pindral/.current-install\" \"\${root}/lib/pindral/current\")
    file(MAKE_DIRECTORY \"\${root}/bin\")
    file(CREATE_LINK ../lib/pindral/current/bin/${target} \"\${root}/bin/${target}\" SYMBOLIC)")

  # The desktop entry under share/applications, registered as the "pindral:" handler.
  pindral_desktop_entry(${target} ${app_identifier})

  # The release archive: the version's tree from a staged installation, stripped.
  set(stage ${CMAKE_BINARY_DIR}/release-stage)
  set(archive ${CMAKE_BINARY_DIR}/pindral-${version}-linux-${CMAKE_SYSTEM_PROCESSOR}.tar.gz)
  add_custom_command(
    OUTPUT ${archive}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${stage}
            ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix /pindral --strip
    COMMAND ${CMAKE_COMMAND} -E chdir ${stage}/pindral/lib/pindral
            ${CMAKE_COMMAND} -E tar czf ${archive} pindral-${version}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    DEPENDS ${target} ${icons}/app.pindral.Pindral.svg ${gen}/${id}.metainfo.xml
    COMMENT "Packing the release archive ${archive}"
    VERBATIM)
  add_custom_target(release-archive DEPENDS ${archive})

  set(CPACK_GENERATOR DEB PARENT_SCOPE)
  set(CPACK_PACKAGE_NAME pindral PARENT_SCOPE)
  set(CPACK_PACKAGE_VENDOR Pindral PARENT_SCOPE)
  set(CPACK_PACKAGE_CONTACT "Pindral <desktop@pindral.app>" PARENT_SCOPE)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Linked Markdown notes and drawings, together" PARENT_SCOPE)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr PARENT_SCOPE)
  set(CPACK_STRIP_FILES ON PARENT_SCOPE)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT PARENT_SCOPE)
  set(CPACK_DEBIAN_PACKAGE_SECTION editors PARENT_SCOPE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON PARENT_SCOPE)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libgl1-mesa-dri" PARENT_SCOPE)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://pindral.app PARENT_SCOPE)
endfunction()
