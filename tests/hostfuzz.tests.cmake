# libFuzzer targets for plugin-host's parsers of untrusted input, and their bounded runs.
# Like DriverFuzz, only the sanitized clang tree that runs natively builds them.
if(NOT TARGET pluginhost_parts OR NOT CMAKE_CXX_COMPILER_ID MATCHES Clang
   OR CMAKE_CROSSCOMPILING OR NOT SD_SANITIZE)
  return()
endif()

set(SD_HOST_FUZZ_SECONDS 20 CACHE STRING "Seconds of each bounded host fuzz run in the test suite")
set(SD_HOST_FUZZ_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
                       -fno-omit-frame-pointer -O1 -g -gdwarf-4)
set(SD_HOST_DIR ${PROJECT_SOURCE_DIR}/host)

# name: the target's source in fuzz/ is <name>.cpp, its seeds fuzz/<name>-corpus and its
# dictionary, if it has one, fuzz/<name>.dict; max_len: the longest input; then the host
# sources it parses with.
function(sd_host_fuzz name max_len)
  add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/fuzz/${name}.cpp ${ARGN})
  target_include_directories(${name} PRIVATE ${SD_HOST_DIR} ${PROJECT_SOURCE_DIR}/source)
  target_compile_options(${name} PRIVATE ${SD_WARNINGS} -fsanitize=fuzzer ${SD_HOST_FUZZ_FLAGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer ${SD_HOST_FUZZ_FLAGS})
  set(work ${CMAKE_BINARY_DIR}/fuzz/${name})
  set(dict "")
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/fuzz/${name}.dict)
    set(dict -dict=${CMAKE_CURRENT_LIST_DIR}/fuzz/${name}.dict)
  endif()
  file(MAKE_DIRECTORY ${work}/corpus ${work}/artifacts)
  add_test(NAME ${name}
    COMMAND ${name} -max_total_time=${SD_HOST_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=1024
            -max_len=${max_len}
            -print_final_stats=1 -artifact_prefix=${work}/artifacts/ ${dict}
            ${work}/corpus ${CMAKE_CURRENT_LIST_DIR}/fuzz/${name}-corpus)
  math(EXPR timeout "${SD_HOST_FUZZ_SECONDS} + 120")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout}
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()

set(SD_OPTION_SOURCES ${SD_HOST_DIR}/Options.cpp ${SD_HOST_DIR}/ConfigFile.cpp ${SD_HOST_DIR}/ConfigText.cpp
                      ${SD_HOST_DIR}/SerialPort.cpp ${SD_HOST_DIR}/LineSettings.cpp
                      ${SD_HOST_DIR}/LineSplitter.cpp ${SD_HOST_DIR}/Json.cpp ${SD_HOST_DIR}/Text.cpp
                      ${SD_HOST_DIR}/MqttBrokers.cpp ${SD_HOST_DIR}/ClientCertificate.cpp)
sd_host_fuzz(TextFuzz 4096 ${SD_HOST_DIR}/Text.cpp)
sd_host_fuzz(OptionsFuzz 4096 ${SD_OPTION_SOURCES})
sd_host_fuzz(OpenBlockFuzz 256 ${SD_OPTION_SOURCES})
sd_host_fuzz(HexInputFuzz 4096 ${SD_HOST_DIR}/HexInput.cpp ${SD_HOST_DIR}/Text.cpp)
# Longer than a line may be (4096 characters), so that the limit is met.
sd_host_fuzz(ConfigFuzz 10000 ${SD_OPTION_SOURCES})

# The fuzzing tools outside the bounded runs, kept from rotting: every planted fault still
# applies to the code as it is, and the coverage build of every target links and replays
# its committed corpus.
add_test(NAME FuzzTools.PlantedFaultsAllApply
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/fuzz/plant-faults --check)
add_test(NAME FuzzTools.CoverageBuildReplaysTheCorpora
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/fuzz/coverage)
set_tests_properties(FuzzTools.PlantedFaultsAllApply PROPERTIES TIMEOUT 120
  ENVIRONMENT "SD_PLANT_WORK=${CMAKE_BINARY_DIR}/fuzz/plant-check")
set_tests_properties(FuzzTools.CoverageBuildReplaysTheCorpora PROPERTIES TIMEOUT 600
  ENVIRONMENT "SD_COVERAGE_WORK=${CMAKE_BINARY_DIR}/fuzz/coverage")
