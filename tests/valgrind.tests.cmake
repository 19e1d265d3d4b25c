# Every suite under valgrind's memcheck, in the i686-valgrind tree (no sanitizers: the two
# do not mix). memcheck sees what the sanitized build cannot: reads of uninitialised
# bytes. The soak and the fault injection run a second time against the plain library's
# objects, the optimised build that ships.
option(SD_VALGRIND "Run every test suite under valgrind memcheck as well" OFF)
if(SD_VALGRIND)
  if(SD_SANITIZE)
    message(FATAL_ERROR "SD_VALGRIND needs SD_SANITIZE OFF")
  endif()
  find_program(SD_VALGRIND_PROGRAM valgrind REQUIRED)
  set(SD_MEMCHECK ${SD_VALGRIND_PROGRAM} --tool=memcheck --error-exitcode=1 --leak-check=full
                  --errors-for-leak-kinds=definite,indirect,possible --track-origins=yes
                  --suppressions=${CMAKE_CURRENT_LIST_DIR}/valgrind.supp --quiet)
  # About a tenth of the soak's usual length: memcheck runs it some thirty times slower.
  set(SD_MEMCHECK_ENVIRONMENT "SD_SOAK_TICKS=2000")

  foreach(source ${SD_TEST_SOURCES})
    get_filename_component(name ${source} NAME_WE)
    add_test(NAME Valgrind.${name} COMMAND ${SD_MEMCHECK} $<TARGET_FILE:${name}>)
    set_tests_properties(Valgrind.${name} PROPERTIES ENVIRONMENT "${SD_MEMCHECK_ENVIRONMENT}")
  endforeach()

  add_library(fakehost_plain STATIC FakeHost.cpp)
  target_link_libraries(fakehost_plain PUBLIC serialdriver_plain gmock)
  target_compile_options(fakehost_plain PRIVATE ${SD_WARNINGS})
  foreach(name SoakTest FaultInjectionTest)
    add_executable(${name}Plain ${name}.cpp)
    target_link_libraries(${name}Plain PRIVATE fakehost_plain gmock_main)
    target_compile_options(${name}Plain PRIVATE ${SD_WARNINGS})
    add_test(NAME Valgrind.${name}Plain COMMAND ${SD_MEMCHECK} $<TARGET_FILE:${name}Plain>)
    set_tests_properties(Valgrind.${name}Plain PROPERTIES
                         ENVIRONMENT "${SD_MEMCHECK_ENVIRONMENT}")
  endforeach()
endif()
