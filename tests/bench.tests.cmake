# bench/run itself is not run by the suite (timing never is), but its guard of TREE is:
# it is checked before anything is built.
add_test(NAME Bench.RunRefusesATreeItDidNotMake
  COMMAND timeout -k 10 60 bash ${CMAKE_CURRENT_SOURCE_DIR}/bench/RunRefusesATreeItDidNotMake.sh)
set_tests_properties(Bench.RunRefusesATreeItDidNotMake PROPERTIES TIMEOUT 90)

# bench/gateway's figures are not tested either, but that it never hangs on a tool that
# fails and always prints its table is.
add_test(NAME Bench.GatewayGoesOnPastWhatFails
  COMMAND timeout -k 10 170 bash ${CMAKE_CURRENT_SOURCE_DIR}/bench/GatewayGoesOnPastWhatFails.sh)
set_tests_properties(Bench.GatewayGoesOnPastWhatFails PROPERTIES TIMEOUT 200)
