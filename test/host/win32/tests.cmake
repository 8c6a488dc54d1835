# The host suites of the Windows build, run under wine through the toolchain's emulator (included
# by test/host/CMakeLists.txt). Stand-in child programs are small .exe files built beside them.

# The OS layer: processes, pipes, the command line rule, jobs, sockets, files.
add_executable(win_sys_tests win32/sys_test.cpp)
target_link_libraries(win_sys_tests PRIVATE qvn_sys GTest::gtest_main qvn_warnings)
gtest_discover_tests(win_sys_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)
