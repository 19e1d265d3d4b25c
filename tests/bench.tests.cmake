# bench/run itself is not run by the suite (timing never is), but its guard of TREE is:
# it is checked before anything is built.
add_test(NAME Bench.RunRefusesATreeItDidNotMake
  COMMAND timeout -k 10 60 bash ${CMAKE_CURRENT_SOURCE_DIR}/bench/RunRefusesATreeItDidNotMake.sh)
set_tests_properties(Bench.RunRefusesATreeItDidNotMake PROPERTIES TIMEOUT 90)
