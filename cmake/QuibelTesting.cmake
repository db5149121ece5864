# The time scale of the suite's deadlines (tests/deadline.hpp, tests/e2e/lib.sh): the cache variable
# when set, else QUIBEL_TEST_TIME_SCALE of the configuring environment, else 1. Each test's ctest
# TIMEOUT is stretched by it too, so that it stays above the waits of the test.
set(QUIBEL_TEST_TIME_SCALE "" CACHE STRING "Stretches every test deadline and ctest TIMEOUT (empty: from the environment)")

# quibel_test_timeout(VAR SECONDS): SECONDS stretched by the time scale, rounded up, into VAR.
function(quibel_test_timeout var seconds)
  set(scale "${QUIBEL_TEST_TIME_SCALE}")
  if(scale STREQUAL "")
    set(scale "$ENV{QUIBEL_TEST_TIME_SCALE}")
  endif()
  # CMake counts in integers: the scale in thousandths ("2.5" is 2500).
  set(milli 1000)
  if(scale MATCHES "^([0-9]+)(\\.([0-9]*))?$")
    string(SUBSTRING "${CMAKE_MATCH_3}000" 0 3 thousandths)
    math(EXPR milli "${CMAKE_MATCH_1} * 1000 + 1${thousandths} - 1000")
  endif()
  if(milli LESS_EQUAL 0)  # no positive scale: none, as the tests read it
    set(milli 1000)
  endif()
  math(EXPR scaled "(${seconds} * ${milli} + 999) / 1000")
  set(${var} ${scaled} PARENT_SCOPE)
endfunction()

# quibel_add_test(NAME SOURCES src... LIBS lib... [LABELS label...] [TIMEOUT s]
#                 [EACH_TEST | OWN_BUS | OWN_DISPLAY])
# One executable per test suite, registered with CTest as one test, or with EACH_TEST as one test per
# TEST of its sources (NAME.Suite.Test), each in a process of its own, so that ctest runs them side by
# side. With OWN_BUS the test runs on a session bus of its own that starts no service on demand (no
# notification server, no Secret Service), whatever the desktop around it offers. With OWN_DISPLAY it
# runs on a virtual X display of its own: a popup menu takes the pointer and keyboard, which another
# test's window on a shared display may hold at that moment. Labels: unit, integration, e2e.
function(quibel_add_test name)
  cmake_parse_arguments(T "EACH_TEST;OWN_BUS;OWN_DISPLAY" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT QUIBEL_BUILD_TESTS)
    return()
  endif()
  find_package(GTest REQUIRED)
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(T_EACH_TEST)
    include(GoogleTest)
    gtest_add_tests(TARGET ${name} SOURCES ${T_SOURCES} TEST_PREFIX "${name}." TEST_LIST tests)
  elseif(T_OWN_BUS)
    add_test(NAME ${name} COMMAND dbus-run-session --config-file=${PROJECT_SOURCE_DIR}/tests/keyring/no_secret_service.conf
             -- $<TARGET_FILE:${name}>)
    set(tests ${name})
  elseif(T_OWN_DISPLAY)
    add_test(NAME ${name} COMMAND xvfb-run -a -s "-screen 0 1280x800x24" $<TARGET_FILE:${name}>)
    set(tests ${name})
  else()
    add_test(NAME ${name} COMMAND ${name})
    set(tests ${name})
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  quibel_test_timeout(timeout ${T_TIMEOUT})
  set_tests_properties(${tests} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${timeout}
    ENVIRONMENT "QUIBEL_TEST_FIXTURES=${PROJECT_SOURCE_DIR}/tests/fixtures;QUIBEL_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()
