# Tests of the Linux desktop facilities and the tray image; included by src/shell/gtk when
# testing is on.
find_package(GTest REQUIRED)
include(GoogleTest)

add_executable(desktop_autostart_tests ${CMAKE_SOURCE_DIR}/test/host/gtk_autostart_test.cpp)
target_link_libraries(desktop_autostart_tests PRIVATE qvn_desktop GTest::gtest_main)
gtest_discover_tests(desktop_autostart_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 60)

add_executable(gtk_tray_image_tests ${CMAKE_SOURCE_DIR}/test/host/gtk_tray_image_test.cpp)
target_compile_definitions(gtk_tray_image_tests PRIVATE QVN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(gtk_tray_image_tests PRIVATE qvn_gtk_ui GTest::gtest_main)
gtest_discover_tests(gtk_tray_image_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 60)
