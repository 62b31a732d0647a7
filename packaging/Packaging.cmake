# Installation and the Debian packages: `cmake --build build --target package` makes
# qeltiko-server_<version>_<arch>.deb and qeltiko-client_<version>_<arch>.deb in the build
# folder. Packages install under /usr; a plain `cmake --install` honours CMAKE_INSTALL_PREFIX.
include(GNUInstallDirs)

set(QEL_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

# --- server
install(TARGETS qelTikoServer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(FILES ${QEL_PACKAGING_DIR}/qeltiko.service DESTINATION /lib/systemd/system
        COMPONENT server)
install(FILES ${QEL_PACKAGING_DIR}/qeltiko.default DESTINATION /etc/default RENAME qeltiko
        COMPONENT server)
# Each package's documentation folder: the copyright and the changelog, compressed as Debian
# expects it.
set(QEL_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${QEL_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND gzip -9 -n -c ${QEL_PACKAGING_DIR}/changelog > ${QEL_CHANGELOG}
  DEPENDS ${QEL_PACKAGING_DIR}/changelog
  VERBATIM)
add_custom_target(qel_changelog ALL DEPENDS ${QEL_CHANGELOG})
foreach(component server client)
  install(FILES ${QEL_PACKAGING_DIR}/copyright ${QEL_CHANGELOG}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/qeltiko-${component} COMPONENT ${component})
endforeach()

# --- client: the program, its library in a folder of its own (found through the program's
# RUNPATH), the pictures it shows, a menu entry and the icon in the theme's sizes.
set(QEL_CLIENT_LIBDIR ${CMAKE_INSTALL_LIBDIR}/qeltiko)
set_target_properties(qelTiko PROPERTIES INSTALL_RPATH "$ORIGIN/../${QEL_CLIENT_LIBDIR}")
install(TARGETS qelTiko RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
install(TARGETS qel_imcore LIBRARY DESTINATION ${QEL_CLIENT_LIBDIR} NAMELINK_SKIP COMPONENT client)
install(DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/face ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/emoticons
        DESTINATION ${CMAKE_INSTALL_DATADIR}/qeltiko COMPONENT client)
install(FILES ${PROJECT_SOURCE_DIR}/client/qelTiko.ini DESTINATION ${CMAKE_INSTALL_DATADIR}/qeltiko
        COMPONENT client)
install(FILES ${QEL_PACKAGING_DIR}/qeltiko.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        COMPONENT client)
set(QEL_ICON_DIR ${CMAKE_BINARY_DIR}/assets/icons)
set(QEL_ICON_FILES)
foreach(size 16 22 24 32 48 64 128 256)
  set(file ${QEL_ICON_DIR}/${size}x${size}/apps/qeltiko.png)
  add_custom_command(OUTPUT ${file}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 TSAN_OPTIONS=report_bugs=0
            $<TARGET_FILE:qel_draw_pictures> --icon ${size} ${file}
    DEPENDS qel_draw_pictures
    VERBATIM)
  list(APPEND QEL_ICON_FILES ${file})
  install(FILES ${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          COMPONENT client)
endforeach()
add_custom_target(qel_client_icons ALL DEPENDS ${QEL_ICON_FILES})

# --- the packages
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qeltiko)
set(CPACK_PACKAGE_VENDOR "qelTiko developers")
set(CPACK_PACKAGE_CONTACT "qelTiko developers <dev@qeltiko.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server client)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The client's own library is private to it (not on the linker's path): found in the build.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://qeltiko.example")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME qeltiko-server)
# The database back-ends are loaded when a connection string names them.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser, libsoci-sqlite3-4.0, libsoci-postgresql4.0")
# The console window shows Qt's own texts (its dialogs' buttons, an edit's menu) in Chinese from
# these; without them it sets the texts it relies on itself.
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS "qt6-translations-l10n")
# The client loads Qt's Chinese texts too, for its standard dialogs.
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "qt6-translations-l10n")
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "postgresql, redis-server")
set(CPACK_COMPONENT_SERVER_DESCRIPTION
  "instant-messaging server\nqelTiko's server: logs users in against an SQL database (SQLite by\ndefault), relays chats, keeps chats for users who are away, and runs as a\nsystemd service (qeltiko.service) that reports when it is ready.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  ${QEL_PACKAGING_DIR}/server/conffiles ${QEL_PACKAGING_DIR}/server/postinst
  ${QEL_PACKAGING_DIR}/server/prerm ${QEL_PACKAGING_DIR}/server/postrm)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME qeltiko-client)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION net)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION
  "instant-messaging desktop client\nqelTiko's desktop client: logs in to a qelTiko server, lists contacts and\nholds formatted conversations with emoticons.")
include(CPack)
