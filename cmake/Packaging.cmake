# Install layout and Debian packages.
#
# The library is a dlopen plug-in, so it goes into a folder of its own under lib/ rather
# than onto the linker's search path; an installed plugin-host finds it there, relative to
# its own executable.
include(GNUInstallDirs)

set(SD_PLUGIN_DIR "lib/serialdriver" CACHE STRING
    "Folder, relative to the prefix, that receives libSerialDriver.so")

install(TARGETS SerialDriver
        LIBRARY DESTINATION "${SD_PLUGIN_DIR}" NAMELINK_SKIP COMPONENT runtime)
# The host loads the plain name; keep it as a link to the versioned file.
install(FILES "$<TARGET_FILE_DIR:SerialDriver>/libSerialDriver.so"
        DESTINATION "${SD_PLUGIN_DIR}" COMPONENT runtime)
if(TARGET plugin-host)
  install(TARGETS plugin-host RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime)
endif()
install(FILES README.md packaging/debian/copyright
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/serialdriver" COMPONENT runtime)
install(FILES packaging/debian/lintian-overrides RENAME serialdriver
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" COMPONENT runtime)
# The service unit (one instance per config file), the example config, the changelog and
# the manual page: configured for the prefix of the install, so at install time.
set(SD_SYSTEMD_UNIT_DIR "" CACHE PATH
    "Absolute folder for plugin-host@.service (empty: /lib/systemd/system for /usr, else PREFIX/lib/systemd/system)")
install(CODE "set(SD_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
set(SD_SYSTEMD_UNIT_DIR \"${SD_SYSTEMD_UNIT_DIR}\")
set(SD_BINARY_DIR \"${CMAKE_BINARY_DIR}\")" COMPONENT runtime)
install(SCRIPT cmake/InstallConfigured.cmake COMPONENT runtime)

# ---- CPack: one .deb per preset, from the plain builds.
if(NOT SD_DEB_ARCH)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE SD_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME serialdriver)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "SerialDriver maintainers <serialdriver@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Serial-line driver plug-in for gateway software")
# Lines of at most 80 characters, as the package tools show them.
set(CPACK_PACKAGE_DESCRIPTION "libSerialDriver.so, a plug-in that a gateway host loads with dlopen to\n\
move bytes between its points and a serial line, and plugin-host, a\n\
stand-alone host that runs it on a real serial port or a pseudo-terminal,\n\
as a gateway to stdout and MQTT, and as the service plugin-host@NAME.")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${SD_DEB_ARCH}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# dpkg-shlibdeps cannot read a foreign architecture's libraries here, so the dependencies
# are named; a test checks them against what the binaries link against.
# adduser makes the service's user (the deb-systemd-* helpers are essential).
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1 (>= 3.5), libmosquitto1 (>= 2.0), libsqlite3-0 (>= 3.40), adduser")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://localhost/serialdriver")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The install runs with the real prefix under a DESTDIR, so the unit it configures names
# /usr/bin/plugin-host, not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
# Maintainer scripts: the user, and the running instances at upgrade and removal.
set(sd_debian "${PROJECT_SOURCE_DIR}/packaging/debian")
file(WRITE "${CMAKE_BINARY_DIR}/debian-control/conffiles" "/etc/serialdriver/example.conf\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${sd_debian}/postinst;${sd_debian}/prerm;${sd_debian}/postrm;${CMAKE_BINARY_DIR}/debian-control/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX "${CMAKE_BINARY_DIR}/packages")
include(CPack)
