# The Windows build's targets (scripts/windows): the programs, each with the build's manifest,
# and the test runners that run under Wine by CTest.
enable_language(RC)
set(MARLOW_MANIFEST ${PROJECT_SOURCE_DIR}/windows/manifest.rc)
foreach(program marlist marlowd marlowctl)
  target_sources(${program} PRIVATE ${MARLOW_MANIFEST})
endforeach()

# marlowd's message table, which its event log source names (windows/messages.mc), made by
# windmc of the MinGW-w64 binutils.
find_program(MARLOW_WINDMC NAMES x86_64-w64-mingw32-windmc REQUIRED)
set(MARLOW_MESSAGES ${CMAKE_CURRENT_BINARY_DIR}/messages)
add_custom_command(OUTPUT ${MARLOW_MESSAGES}/messages.rc ${MARLOW_MESSAGES}/MSG00409.bin
  COMMAND ${CMAKE_COMMAND} -E make_directory ${MARLOW_MESSAGES}
  COMMAND ${MARLOW_WINDMC} -h ${MARLOW_MESSAGES} -r ${MARLOW_MESSAGES}
    ${PROJECT_SOURCE_DIR}/windows/messages.mc
  DEPENDS ${PROJECT_SOURCE_DIR}/windows/messages.mc)
target_sources(marlowd PRIVATE ${MARLOW_MESSAGES}/messages.rc)

if(NOT MARLOW_TESTS)
  return()
endif()
enable_testing()
find_package(GTest REQUIRED)

add_executable(startup_test startup/startup_test.cc startup/start_task.cc ${FAKE_NNOTES}
  ${MARLOW_MANIFEST})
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
  tests/fake_os_test.cc
  ${FAKE_NNOTES}
  tests/alloc_failure.cc
  ${MARLOW_MANIFEST})
target_link_libraries(marlow_test PRIVATE
  marlow_text marlow_lister marlow_monitor marlow_config marlow_startup GTest::gtest_main)
add_test(NAME marlow_test COMMAND marlow_test --gtest_brief=1)

# The runtime's own rules for Windows, on the real runtime.
add_executable(nnotes_windows_test platform/command_windows_test.cc platform/file_windows_test.cc
  ${MARLOW_MANIFEST})
target_link_libraries(nnotes_windows_test PRIVATE nnotes marlow_startup GTest::gtest_main)
add_test(NAME nnotes_windows_test COMMAND nnotes_windows_test --gtest_brief=1)

# A writer that holds the statistics store, for tests/windows/e2e.sh: Wine's file locks are
# seen only by Wine's processes.
add_executable(hold_store tests/windows/hold_store.cc)
target_link_libraries(hold_store PRIVATE SQLite::SQLite3)

# A holder of a task's lock with a record of the test's choosing, for tests/windows/service.sh.
add_executable(hold_lock tests/windows/hold_lock.cc)
target_include_directories(hold_lock PRIVATE ${PROJECT_SOURCE_DIR})
target_link_options(hold_lock PRIVATE -municode)

# A console that takes nothing: a full pipe of the system's own, for tests/windows/e2e.sh.
add_executable(full_pipe tests/windows/full_pipe.cc)
target_link_options(full_pipe PRIVATE -municode)
