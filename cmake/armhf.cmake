# The target: 32-bit ARM Linux, hard float. Tests run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(SD_DEB_ARCH armhf)

# The guest needs one loader and one libc that belong together. Once libc6:armhf is
# installed (libmosquitto-dev:armhf brings it), the cross sysroot as qemu's prefix pairs
# the sysroot's loader with the multiarch libc, a later build, and a forked child crashes.
# So the guest runs on the multiarch loader and libc, with only the libraries the sysroot
# alone has (the sanitizers' runtimes, libstdc++) linked into a folder on its library path.
set(SD_ARM_SYSROOT_LIB /usr/arm-linux-gnueabihf/lib)
set(SD_ARM_MULTIARCH_LIB /lib/arm-linux-gnueabihf)
if(EXISTS ${SD_ARM_MULTIARCH_LIB}/ld-linux-armhf.so.3 AND EXISTS ${SD_ARM_MULTIARCH_LIB}/libc.so.6)
  set(SD_ARM_ONLY_IN_SYSROOT ${CMAKE_BINARY_DIR}/armhf-sysroot-only)
  file(REMOVE_RECURSE ${SD_ARM_ONLY_IN_SYSROOT})
  file(MAKE_DIRECTORY ${SD_ARM_ONLY_IN_SYSROOT})
  file(GLOB SD_ARM_SYSROOT_LIBS ${SD_ARM_SYSROOT_LIB}/*.so.*)
  foreach(library ${SD_ARM_SYSROOT_LIBS})
    get_filename_component(name ${library} NAME)
    if(NOT EXISTS ${SD_ARM_MULTIARCH_LIB}/${name})
      file(CREATE_LINK ${library} ${SD_ARM_ONLY_IN_SYSROOT}/${name} SYMBOLIC)
    endif()
  endforeach()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L / -E LD_LIBRARY_PATH=${SD_ARM_ONLY_IN_SYSROOT})
else()
  # No multiarch libc: the sysroot's loader and libc are the only pair there is.
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabihf)
endif()
