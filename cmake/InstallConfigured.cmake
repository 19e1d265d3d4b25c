# Runs at install time (cmake --install, cpack), when the prefix is finally known: the
# unit names the installed plugin-host and the config folder of that prefix, and the
# files a distribution wants compressed are compressed here.
# SD_SOURCE_DIR and SD_BINARY_DIR come from the install rule; CMAKE_INSTALL_PREFIX and DESTDIR from the run.
set(prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/+$" "" prefix "${prefix}")
# The configuration folder as GNUInstallDirs places it: /etc for /usr, /etc/opt/X for
# /opt/X, PREFIX/etc otherwise.
if(prefix STREQUAL "" OR prefix STREQUAL "/usr")
  set(sysconf "/etc")
elseif(prefix MATCHES "^/opt/")
  set(sysconf "/etc${prefix}")
else()
  set(sysconf "${prefix}/etc")
endif()
# Debian 12 keeps the units of /usr packages in /lib; any other prefix has its own.
if(SD_SYSTEMD_UNIT_DIR)
  set(unitdir "${SD_SYSTEMD_UNIT_DIR}")
elseif(prefix STREQUAL "" OR prefix STREQUAL "/usr")
  set(unitdir "/lib/systemd/system")
else()
  set(unitdir "${prefix}/lib/systemd/system")
endif()

set(SD_BIN_DIR "${prefix}/bin")
set(SD_CONFIG_DIR "${sysconf}/serialdriver")
set(SD_DOC_DIR "${prefix}/share/doc/serialdriver")
# file(INSTALL) puts DESTDIR in front of these absolute folders itself.
# A folder of this install's own (by DESTDIR and prefix): installs and cpack runs of one
# build tree at the same time (the tests run in parallel) do not write each other's files.
string(SHA1 run "$ENV{DESTDIR}|${prefix}")
string(SUBSTRING "${run}" 0 12 run)
set(work "${SD_BINARY_DIR}/install-configured/${run}")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")

configure_file("${SD_SOURCE_DIR}/host/plugin-host@.service.in" "${work}/plugin-host@.service"
               @ONLY)
file(INSTALL "${work}/plugin-host@.service" DESTINATION "${unitdir}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The folder comes with the package; its example is a conffile that an upgrade keeps.
file(INSTALL "${SD_SOURCE_DIR}/packaging/debian/example.conf"
     DESTINATION "${SD_CONFIG_DIR}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# gzip -9n: no name or time stamp inside, so the same sources give the same package.
function(sd_install_gzip source destination name)
  execute_process(COMMAND gzip -9nc "${source}" OUTPUT_FILE "${work}/${name}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip of ${source} failed: ${status}")
  endif()
  file(INSTALL "${work}/${name}" DESTINATION "${destination}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()
sd_install_gzip("${SD_SOURCE_DIR}/packaging/debian/changelog" "${SD_DOC_DIR}" changelog.gz)
sd_install_gzip("${SD_SOURCE_DIR}/packaging/plugin-host.1" "${prefix}/share/man/man1"
                plugin-host.1.gz)
file(REMOVE_RECURSE "${work}")
