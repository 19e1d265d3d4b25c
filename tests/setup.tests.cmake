# scripts/setup against stub package tools that model a fresh Debian 12 amd64 machine: a
# first install on a real machine is the one run no other test sees.
add_test(NAME Setup.OnAFreshMachine
  COMMAND timeout -k 10 120 bash ${CMAKE_CURRENT_SOURCE_DIR}/setup/SetupOnAFreshMachine.sh)
set_tests_properties(Setup.OnAFreshMachine PROPERTIES TIMEOUT 150)
