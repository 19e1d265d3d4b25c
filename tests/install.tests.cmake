# Install and package checks for this tree's preset: an installed plugin-host finds its
# installed driver, the .deb holds what it should and passes lintian, it unpacks into a
# scratch root with its conffile, unit and maintainer scripts, and the unit it installs is
# verified and rated by systemd-analyze. A test whose tool is missing is skipped (77).
if(NOT TARGET plugin-host)
  return()
endif()
if(CMAKE_CROSSCOMPILING_EMULATOR)
  string(JOIN " " SD_INSTALL_EMULATOR ${CMAKE_CROSSCOMPILING_EMULATOR})
else()
  set(SD_INSTALL_EMULATOR "")
endif()
set(SD_INSTALL_TESTS InstalledHostFindsItsDriver PackageHoldsWhatItShould PackagePassesLintian
    PackageInstallsIntoAScratchRoot UnitIsHardened)
foreach(name ${SD_INSTALL_TESTS})
  add_test(NAME Install.${name}
    COMMAND timeout -k 10 200 bash ${CMAKE_CURRENT_SOURCE_DIR}/install/${name}.sh)
  set_tests_properties(Install.${name} PROPERTIES
    TIMEOUT 240 SKIP_RETURN_CODE 77 ENVIRONMENT
    "BUILD_DIR=${CMAKE_BINARY_DIR};EMULATOR=${SD_INSTALL_EMULATOR};DEB_ARCH=${SD_DEB_ARCH}")
endforeach()
