find_package(GTest REQUIRED)
include(GoogleTest)

# qx_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [WRAPPER <script> [args...]]
#             [TIMEOUT <seconds per case, 300 by default>])
# One GoogleTest binary per module; each case becomes its own CTest test. A wrapper
# (a private display, session bus or keyring) runs around both discovery and every case.
function(qx_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;WRAPPER" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main qx_warnings)
  target_compile_definitions(${name} PRIVATE QX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             QX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(T_WRAPPER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${T_WRAPPER}")
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  # A sanitised build on a small or busy machine runs the feed and crash tests for minutes.
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # A window test runs a display server, a web process and a network process: counted as two
  # processors, so a parallel run does not starve their timers.
  set(processors 1)
  if("window" IN_LIST T_LABELS)
    set(processors 2)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
                                  PROCESSORS ${processors})
endfunction()

set(QX_WITH_KEYRING ${CMAKE_SOURCE_DIR}/testing/with-keyring)
set(QX_WITH_DISPLAY ${CMAKE_SOURCE_DIR}/testing/with-display)
set(QX_WITH_SCHOOL_NETWORK ${CMAKE_SOURCE_DIR}/testing/with-school-network ${QX_SCHOOL_DOMAIN} ${QX_CENTRAL_ORIGIN})
