# Tests of the Linux desktop facilities; included by src/shell/desktop when testing is on.
find_package(GTest REQUIRED)
include(GoogleTest)
add_executable(desktop_autostart_tests ${CMAKE_SOURCE_DIR}/test/host/gtk_autostart_test.cpp)
target_link_libraries(desktop_autostart_tests PRIVATE qvn_desktop GTest::gtest_main)
gtest_discover_tests(desktop_autostart_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 60)
