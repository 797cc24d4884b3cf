# Install rules and the Debian packages (`cpack -G DEB`, see scripts/package.sh):
#   warvel         the client and warvel-linkcheck, its resources, desktop entry and icon
#   warvel-server  warvel-server and warvel-admin, the systemd unit and the nginx example

install(TARGETS warvel warvel-linkcheck RUNTIME DESTINATION ${WVL_INSTALL_BINDIR} COMPONENT client)
# The HTTPS transport of the update helper: beside the program on Windows, in
# the private library folder elsewhere (where the program looks for it), with
# the sound player that Linux alerts go through.
# (A COMPONENT belongs to the kind of file before it: each kind names its own.)
install(TARGETS warvel_https LIBRARY DESTINATION ${WVL_INSTALL_HELPER_DIR} COMPONENT client
        RUNTIME DESTINATION ${WVL_INSTALL_HELPER_DIR} COMPONENT client)
if(NOT WIN32)
  install(TARGETS warvel-sound RUNTIME DESTINATION ${WVL_INSTALL_HELPER_DIR} COMPONENT client)
endif()
install(TARGETS warvel-server warvel-admin RUNTIME DESTINATION ${WVL_INSTALL_BINDIR} COMPONENT server)
# The resources themselves: assets/CMakeLists.txt.

if(NOT WIN32)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/warvel.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT client)
  install(FILES ${CMAKE_SOURCE_DIR}/assets/src/warvel-logo.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME warvel.svg COMPONENT client)

  # The units in deploy/ (one server, and one node of several) name the
  # hand-copied /opt/warvel/bin; the packaged ones name the installed program
  # instead. Neither is enabled by the package.
  foreach(_name warvel-server.service warvel-server@.service)
    file(READ ${CMAKE_SOURCE_DIR}/deploy/${_name} _unit)
    string(REPLACE "/opt/warvel/bin/" "${CMAKE_INSTALL_FULL_BINDIR}/" _unit "${_unit}")
    string(REPLACE "file:///opt/warvel/README.md" "file://${CMAKE_INSTALL_FULL_DATADIR}/doc/warvel-server/README.md" _unit "${_unit}")
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/packaging/${_name} CONTENT "${_unit}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/deploy/${_name})
    install(FILES ${CMAKE_BINARY_DIR}/packaging/${_name} DESTINATION lib/systemd/system COMPONENT server)
  endforeach()
  # Examples only: installed live they would break nginx and HAProxy until
  # the addresses and the certificate are in place.
  install(FILES ${CMAKE_SOURCE_DIR}/deploy/nginx-warvel-updates.conf ${CMAKE_SOURCE_DIR}/deploy/haproxy-warvel.cfg
                ${CMAKE_SOURCE_DIR}/README.md
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/warvel-server COMPONENT server)
endif()

set(CPACK_PACKAGE_NAME warvel)
set(CPACK_PACKAGE_VENDOR Warvel)
set(CPACK_PACKAGE_CONTACT "Warvel <suporte@${WVL_WEB_HOST}>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL client server)
# First line: the summary; the rest: the long description.
set(CPACK_DEBIAN_CLIENT_DESCRIPTION "Overlay de PT com alertas de queda e lag
Entra na conta, cria ou entra numa PT pelo código de convite e acompanha a
conexão de cada membro, com alertas de queda e lag.")
set(CPACK_DEBIAN_SERVER_DESCRIPTION "Servidor de PT do Warvel
O servidor de PT e a ferramenta de contas warvel-admin, com a unidade systemd
e um exemplo de nginx para o canal de atualização.")

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # library dependencies from dpkg-shlibdeps
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME warvel)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION games)
# The X11 platform plugin lives outside the libraries shlibdeps finds; the
# speech alerts run espeak-ng; the alert sound loads PulseAudio's simple API
# or ALSA when it first plays, so shlibdeps does not see them either.
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "espeak-ng, xdg-utils, libpulse0, libasound2")
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME warvel-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "nginx")
configure_file(${CMAKE_SOURCE_DIR}/packaging/linux/warvel-server.postinst ${CMAKE_BINARY_DIR}/packaging/postinst COPYONLY)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/postinst)
include(CPack)
include(DebianCopyright)
