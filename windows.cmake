# The Windows build's targets (scripts/windows). The runtime has no Windows files yet, and
# marlowctl's status module does not compile there (localtime_r, and a path taken as a narrow
# string), so for now: the programs' portable modules, and the test runners of the routines that
# build, linked against the fake runtime and run under Wine by CTest.
set_target_properties(nnotes marlist marlowd marlowctl marlow_ctl PROPERTIES EXCLUDE_FROM_ALL ON)

if(NOT MARLOW_TESTS)
  return()
endif()
enable_testing()
find_package(GTest REQUIRED)

add_executable(startup_test startup/startup_test.cc startup/start_task.cc ${FAKE_NNOTES})
target_link_libraries(startup_test PRIVATE marlow_startup GTest::gtest_main)
add_test(NAME startup_test COMMAND startup_test --gtest_brief=1)

# The routines' tests that make no temporary folders or environment of their own with POSIX
# calls; the others join once they do.
add_executable(marlow_test
  config/parser_test.cc
  config/loader_test.cc
  config/report_test.cc
  config/text_test.cc
  lister/lister_test.cc
  monitor/task_test.cc
  monitor/carry_test.cc
  tests/manual_test.cc
  tests/fake_os_test.cc
  ${FAKE_NNOTES}
  tests/alloc_failure.cc)
target_link_libraries(marlow_test PRIVATE
  marlow_text marlow_lister marlow_monitor marlow_config marlow_startup GTest::gtest_main)
add_test(NAME marlow_test COMMAND marlow_test --gtest_brief=1)
