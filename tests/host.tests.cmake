# plugin-host: its unit tests, and the end-to-end tests over pseudo-terminals, one ctest
# test per tests/e2e/*.sh (the sourced lib.sh and lib-*.sh aside), for whichever preset
# this tree builds.
if(NOT TARGET plugin-host)
  return()
endif()

set(PH_DIR ${PROJECT_SOURCE_DIR}/host)
# One file a line, sorted, so that additions merge.
add_executable(PluginHostUnitTest
  ${PH_DIR}/tests/ConfigTextTest.cpp
  ${PH_DIR}/tests/DiscoveryTest.cpp
  ${PH_DIR}/tests/JsonTest.cpp
  ${PH_DIR}/tests/LineSettingsTest.cpp
  ${PH_DIR}/tests/LineSplitterTest.cpp
  ${PH_DIR}/tests/MqttDiskQueueTest.cpp
  ${PH_DIR}/tests/MqttOptionsTest.cpp
  ${PH_DIR}/tests/MqttQueueTest.cpp
  ${PH_DIR}/tests/NoteLimiterTest.cpp
  ${PH_DIR}/tests/NotifyTest.cpp
  ${PH_DIR}/tests/OptionTableTest.cpp
  ${PH_DIR}/tests/OutputBufferTest.cpp
  ${PH_DIR}/tests/PasswordFileTest.cpp
  ${PH_DIR}/tests/PluginHostUnitTest.cpp
  ${PH_DIR}/tests/ReactorTest.cpp
  ${PH_DIR}/tests/ReloadPlanTest.cpp
  ${PH_DIR}/tests/SerialPortTest.cpp
  ${PH_DIR}/tests/StatsTest.cpp
  ${PH_DIR}/tests/TickPlanTest.cpp
  ${PH_DIR}/tests/WriteLedgerTest.cpp
  ${PH_DIR}/ClientCertificate.cpp
  ${PH_DIR}/ConfigFile.cpp
  ${PH_DIR}/ConfigText.cpp
  ${PH_DIR}/Console.cpp
  ${PH_DIR}/Discovery.cpp
  ${PH_DIR}/HexInput.cpp
  ${PH_DIR}/InputQueue.cpp
  ${PH_DIR}/Json.cpp
  ${PH_DIR}/LineSettings.cpp
  ${PH_DIR}/LineSplitter.cpp
  ${PH_DIR}/MqttBrokers.cpp
  ${PH_DIR}/MqttDiskQueue.cpp
  ${PH_DIR}/MqttQueue.cpp
  ${PH_DIR}/MqttStore.cpp
  ${PH_DIR}/NoteLimiter.cpp
  ${PH_DIR}/Notify.cpp
  ${PH_DIR}/Options.cpp
  ${PH_DIR}/Output.cpp
  ${PH_DIR}/OutputBuffer.cpp
  ${PH_DIR}/PasswordFile.cpp
  ${PH_DIR}/Reactor.cpp
  ${PH_DIR}/ReloadPlan.cpp
  ${PH_DIR}/SerialPort.cpp
  ${PH_DIR}/Stats.cpp
  ${PH_DIR}/Text.cpp
  ${PH_DIR}/TickPlan.cpp
  ${PH_DIR}/WriteLedger.cpp)
target_include_directories(PluginHostUnitTest PRIVATE ${PH_DIR} ${PROJECT_SOURCE_DIR}/source)
target_link_libraries(PluginHostUnitTest PRIVATE gmock_main ${SQLITE3_LIBRARY})
target_include_directories(PluginHostUnitTest SYSTEM PRIVATE ${SQLITE3_INCLUDE_DIR})
target_compile_options(PluginHostUnitTest PRIVATE ${SD_WARNINGS})
if(SD_SANITIZE)
  target_compile_options(PluginHostUnitTest PRIVATE ${SD_SANITIZER_FLAGS})
  target_link_options(PluginHostUnitTest PRIVATE ${SD_SANITIZER_FLAGS})
endif()
# The disk queue's suite runs in a process of its own: under qemu-arm, AddressSanitizer's
# allocator runs out of the 32-bit guest's address space after the rest of the suite (a
# failed check in its shadow mapping, whose report then deadlocks), which no real target
# process sees.
add_test(NAME PluginHostUnitTest COMMAND PluginHostUnitTest --gtest_filter=-MqttDiskQueue.*)
add_test(NAME PluginHostUnitTest.DiskQueue COMMAND PluginHostUnitTest
         --gtest_filter=MqttDiskQueue.*)
set_tests_properties(PluginHostUnitTest PluginHostUnitTest.DiskQueue PROPERTIES ENVIRONMENT
  "ASAN_OPTIONS=detect_leaks=$<IF:$<BOOL:${CMAKE_CROSSCOMPILING}>,0,1>")

# One network against a fake driver link: it needs the whole host's parts.
add_executable(PluginHostStreamTest ${PH_DIR}/tests/NetworkStreamTest.cpp)
target_include_directories(PluginHostStreamTest PRIVATE ${PH_DIR} ${PROJECT_SOURCE_DIR}/source)
target_link_libraries(PluginHostStreamTest PRIVATE pluginhost_parts gmock_main)
target_compile_options(PluginHostStreamTest PRIVATE ${SD_WARNINGS})
if(SD_SANITIZE)
  target_compile_options(PluginHostStreamTest PRIVATE ${SD_SANITIZER_FLAGS})
  target_link_options(PluginHostStreamTest PRIVATE ${SD_SANITIZER_FLAGS})
endif()
add_test(NAME PluginHostStreamTest COMMAND PluginHostStreamTest)
set_tests_properties(PluginHostStreamTest PROPERTIES ENVIRONMENT
  "ASAN_OPTIONS=detect_leaks=$<IF:$<BOOL:${CMAKE_CROSSCOMPILING}>,0,1>")

# A shared library of this machine that is not the driver: the C maths library.
separate_arguments(PH_C_FLAGS UNIX_COMMAND "${CMAKE_C_FLAGS}")
execute_process(COMMAND ${CMAKE_C_COMPILER} ${PH_C_FLAGS} -print-file-name=libm.so.6
                OUTPUT_VARIABLE PH_NOT_A_DRIVER OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(PH_NOT_A_DRIVER "${PH_NOT_A_DRIVER}" REALPATH)

if(CMAKE_CROSSCOMPILING_EMULATOR)
  # The toolchain file's emulator: the multiarch loader and libc, with what only the
  # sysroot has on the library path (plugin-host's thread and forks need the pair).
  string(JOIN " " PH_EMULATOR ${CMAKE_CROSSCOMPILING_EMULATOR})
  set(PH_SLOW 3)
else()
  set(PH_EMULATOR "")
  set(PH_SLOW 1)
endif()

file(GLOB PH_E2E_SCRIPTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/e2e/*.sh)
list(FILTER PH_E2E_SCRIPTS EXCLUDE REGEX "/lib(-[^/]*)?\\.sh$")
foreach(script ${PH_E2E_SCRIPTS})
  get_filename_component(name ${script} NAME_WE)
  # timeout ends a hung test well before ctest's own limit, so its cleanup still runs.
  add_test(NAME PluginHost.${name} COMMAND timeout -s TERM -k 10 170 bash ${script})
  set_tests_properties(PluginHost.${name} PROPERTIES TIMEOUT 200 ENVIRONMENT
    "PLUGIN_HOST=$<TARGET_FILE:plugin-host>;PH_EMULATOR=${PH_EMULATOR};PH_NOT_A_DRIVER=${PH_NOT_A_DRIVER};PH_SLOW=${PH_SLOW}")
endforeach()
