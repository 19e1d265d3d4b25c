# Install and package checks for this tree's preset: an installed plugin-host finds its
# installed driver, and the .deb holds what it should.
if(NOT TARGET plugin-host)
  return()
endif()
if(CMAKE_CROSSCOMPILING_EMULATOR)
  string(JOIN " " SD_INSTALL_EMULATOR ${CMAKE_CROSSCOMPILING_EMULATOR})
else()
  set(SD_INSTALL_EMULATOR "")
endif()
add_test(NAME Install.InstalledHostFindsItsDriver
  COMMAND timeout -k 10 200 bash ${CMAKE_CURRENT_SOURCE_DIR}/install/InstalledHostFindsItsDriver.sh)
add_test(NAME Install.PackageHoldsWhatItShould
  COMMAND timeout -k 10 200 bash ${CMAKE_CURRENT_SOURCE_DIR}/install/PackageHoldsWhatItShould.sh)
set_tests_properties(Install.InstalledHostFindsItsDriver Install.PackageHoldsWhatItShould PROPERTIES
  TIMEOUT 240 ENVIRONMENT
  "BUILD_DIR=${CMAKE_BINARY_DIR};EMULATOR=${SD_INSTALL_EMULATOR};DEB_ARCH=${SD_DEB_ARCH}")
