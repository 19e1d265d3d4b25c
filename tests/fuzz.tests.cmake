# The libFuzzer target and its bounded run. libFuzzer comes with clang and runs natively, so
# only the sanitized i686 tree builds it; the armhf and valgrind trees skip it.
if(CMAKE_CXX_COMPILER_ID MATCHES Clang AND NOT CMAKE_CROSSCOMPILING AND SD_SANITIZE)
  set(SD_FUZZ_SECONDS 120 CACHE STRING "Seconds of the bounded fuzz run in the test suite")
  set(SD_FUZZ_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer -O1 -g -gdwarf-4)

  # The driver's own objects, with the fuzzer's coverage instrumentation and the debug checks.
  add_library(serialdriver_fuzz STATIC ${PROJECT_SOURCE_DIR}/source/SerialDriver.cpp
                                       ${PROJECT_SOURCE_DIR}/source/SerialLib.cpp)
  target_include_directories(serialdriver_fuzz PUBLIC ${PROJECT_SOURCE_DIR}/source)
  target_compile_definitions(serialdriver_fuzz PRIVATE SD_DEBUG_CHECKS)  # SD_ASSERT on
  target_compile_options(serialdriver_fuzz PRIVATE ${SD_WARNINGS} -fno-exceptions -fno-rtti
                         -fsanitize=fuzzer-no-link ${SD_FUZZ_FLAGS})

  add_executable(DriverFuzz ${CMAKE_CURRENT_LIST_DIR}/fuzz/DriverFuzz.cpp)
  target_compile_options(DriverFuzz PRIVATE ${SD_WARNINGS} -fsanitize=fuzzer ${SD_FUZZ_FLAGS})
  target_link_options(DriverFuzz PRIVATE -fsanitize=fuzzer ${SD_FUZZ_FLAGS})
  target_link_libraries(DriverFuzz PRIVATE serialdriver_fuzz)

  # New inputs go to the build tree; the committed seeds are only read. Any crash, leak,
  # sanitizer report, failed check or time-out makes libFuzzer exit non-zero.
  set(SD_FUZZ_WORK ${CMAKE_BINARY_DIR}/fuzz)
  file(MAKE_DIRECTORY ${SD_FUZZ_WORK}/corpus ${SD_FUZZ_WORK}/artifacts)
  add_test(NAME DriverFuzz
    COMMAND DriverFuzz -max_total_time=${SD_FUZZ_SECONDS} -timeout=30 -rss_limit_mb=2048
            -print_final_stats=1 -artifact_prefix=${SD_FUZZ_WORK}/artifacts/
            ${SD_FUZZ_WORK}/corpus ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus)
  math(EXPR SD_FUZZ_TIMEOUT "${SD_FUZZ_SECONDS} + 300")
  set_tests_properties(DriverFuzz PROPERTIES TIMEOUT ${SD_FUZZ_TIMEOUT}
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
endif()
