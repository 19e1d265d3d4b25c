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
# The service unit, one instance per config file in /etc/serialdriver/.
install(FILES host/plugin-host@.service DESTINATION lib/systemd/system COMPONENT runtime)
install(FILES README.md DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/serialdriver"
        COMPONENT runtime)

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
set(CPACK_PACKAGE_DESCRIPTION
    "libSerialDriver.so, a plug-in that a gateway host loads with dlopen to move bytes between its points and a serial line, and plugin-host, a stand-alone host that runs it on a real serial port or a pseudo-terminal.")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${SD_DEB_ARCH}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# dpkg-shlibdeps cannot read a foreign architecture's libraries here, so the dependencies
# are named; a test checks them against what the binaries link against.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1 (>= 3.5), libmosquitto1 (>= 2.0)")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX "${CMAKE_BINARY_DIR}/packages")
include(CPack)
