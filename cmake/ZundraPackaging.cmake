# Install layout and the Debian package (Linux). Destinations are relative to the install
# prefix, which is the file-system root: `cmake --install build/default --prefix /` installs
# the system's layout, `--prefix SCRATCH` the same under a scratch folder.
#   opt/zundra2/                   the programs, beside each other as the service expects
#   opt/zundra2/ProxyHost/         the proxy host
#   opt/zundra2/Data/              the region database and its sources
#   usr/bin/zundra2ctl             link to the client, so it is on the PATH
#   lib/systemd/system/            the unit (enabled only when asked)
#   usr/share/bash-completion/completions/zundra2ctl
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/" CACHE PATH "Install prefix (the file-system root)" FORCE)
endif()
set(ZUNDRA_INSTALL_DIR opt/zundra2)

install(TARGETS Zundra.Service zundra2ctl RUNTIME DESTINATION ${ZUNDRA_INSTALL_DIR})
install(TARGETS Zundra.ProxyHost RUNTIME DESTINATION ${ZUNDRA_INSTALL_DIR}/ProxyHost)
install(DIRECTORY ${ZUNDRA_BIN_DIR}/Data/ DESTINATION ${ZUNDRA_INSTALL_DIR}/Data OPTIONAL
        PATTERN "*.tmp" EXCLUDE)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/zundra2.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/zundra2ctl.bash-completion
        DESTINATION usr/share/bash-completion/completions RENAME zundra2ctl)
# The link points at the installed program's final place, /opt/zundra2, whatever the staging
# folder is.
install(CODE [[
  set(_link "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/usr/bin/zundra2ctl")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/usr/bin")
  file(REMOVE "${_link}")
  file(CREATE_LINK /opt/zundra2/zundra2ctl "${_link}" SYMBOLIC)
  message(STATUS "Installing: ${_link} -> /opt/zundra2/zundra2ctl")
]])

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zundra2)
set(CPACK_PACKAGE_VENDOR "Zundra")
set(CPACK_PACKAGE_CONTACT "Zundra developers <zundra@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "per-emulator proxy service with its command-line client")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/deb/postinst
    ${CMAKE_SOURCE_DIR}/packaging/deb/prerm
    ${CMAKE_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
