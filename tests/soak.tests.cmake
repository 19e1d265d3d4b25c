# Under an emulator the soak runs some forty times slower: a tenth of its ticks there keeps
# the test command's run to seconds. Run by hand, the binary takes SD_SOAK_TICKS from its
# own environment.
if(CMAKE_CROSSCOMPILING AND TEST SoakTest)
  set_property(TEST SoakTest APPEND PROPERTY ENVIRONMENT "SD_SOAK_TICKS=2000")
endif()
