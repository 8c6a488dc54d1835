# The host suites of the Windows build, run under wine through the toolchain's emulator (included
# by test/host/CMakeLists.txt). Stand-in child programs are small .exe files built beside them.
# A program's first start in a fresh wine server takes seconds, hence the long discovery limit.
set(QVN_WINE_DISCOVERY_TIMEOUT 120)

# The stand-in child program (modes in its header comment).
add_executable(win_stand_in win32/stand_in.cpp)
target_link_libraries(win_stand_in PRIVATE shell32)

# The OS layer: processes, pipes, the command line rule, jobs, sockets, files.
add_executable(win_sys_tests win32/sys_test.cpp)
target_link_libraries(win_sys_tests PRIVATE qvn_sys nlohmann_json::nlohmann_json GTest::gtest_main qvn_warnings)
add_dependencies(win_sys_tests win_stand_in)
gtest_discover_tests(win_sys_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${QVN_WINE_DISCOVERY_TIMEOUT}
                     PROPERTIES TIMEOUT 120)
