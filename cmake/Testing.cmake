find_package(GTest REQUIRED)
include(GoogleTest)

# The two stages of ./test build only what they run: qx_unit_tests (the sanitised stage) every
# unit-test program, qx_window_tests (the optimised stage) every window-test program, and each
# of them every program, module and generated file of the build, which the tests start or
# read. Filled in by qx_add_test and qx_collect_test_needs.
add_custom_target(qx_unit_tests)
add_custom_target(qx_window_tests)

# Called once every folder is added.
function(qx_collect_test_needs)
  get_property(tests GLOBAL PROPERTY QX_TEST_TARGETS)
  list(APPEND tests qx_unit_tests qx_window_tests)
  set(folders ${CMAKE_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(more DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${more})
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(NOT target IN_LIST tests AND type MATCHES "^(EXECUTABLE|MODULE_LIBRARY|UTILITY)$")
        add_dependencies(qx_unit_tests ${target})
        add_dependencies(qx_window_tests ${target})
      endif()
    endforeach()
  endwhile()
endfunction()

# qx_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [WRAPPER <script> [args...]]
#             [TIMEOUT <seconds per case, 300 by default>] [COST <seconds>])
# One GoogleTest binary per module; each case becomes its own CTest test. A wrapper
# (a private display, session bus or keyring) runs around both discovery and every case.
function(qx_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT;COST" "SOURCES;LIBS;LABELS;WRAPPER" ${ARGN})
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
  # A window test runs a display server, a web process and a network process, and spends most
  # of its time waiting for them and for its peers (on two processors a window test alone keeps
  # them about half busy): counted as one processor, like every other test.
  set(processors 1)
  set_property(GLOBAL APPEND PROPERTY QX_TEST_TARGETS ${name})
  if("window" IN_LIST T_LABELS)
    add_dependencies(qx_window_tests ${name})
  else()
    add_dependencies(qx_unit_tests ${name})
  endif()
  # COST: about how long a case of this program runs in the sanitised build. A parallel run
  # starts the costliest first, so that on a fresh build (which has no measured costs yet) a
  # long case does not start last and run alone at the end.
  if(NOT T_COST)
    set(T_COST 0)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
                                  PROCESSORS ${processors} COST ${T_COST})
endfunction()

set(QX_WITH_KEYRING ${CMAKE_SOURCE_DIR}/testing/with-keyring)
set(QX_WITH_DISPLAY ${CMAKE_SOURCE_DIR}/testing/with-display)
set(QX_WITH_SCHOOL_NETWORK ${CMAKE_SOURCE_DIR}/testing/with-school-network ${QX_SCHOOL_DOMAIN} ${QX_CENTRAL_ORIGIN})
