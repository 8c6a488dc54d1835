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

# The node pool and the command table with the stand-in as the node; the TCP transport against
# the real node agent daemon, which with-node-daemon.sh runs on the Linux side for that one test.
add_executable(win_pool_tests win32/pool_test.cpp)
target_link_libraries(win_pool_tests PRIVATE qvn_app qvn_test_support GTest::gtest_main qvn_warnings)
add_dependencies(win_pool_tests win_stand_in)
gtest_discover_tests(win_pool_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${QVN_WINE_DISCOVERY_TIMEOUT}
                     TEST_FILTER "-WinTcpKind.*" PROPERTIES TIMEOUT 120)
add_test(NAME WinTcpKind.TalksToTheRealNodeAgentDaemon
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/win32/with-node-daemon.sh ${CMAKE_SOURCE_DIR}/dist/qvn-node.cjs
                 ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:win_pool_tests> --gtest_filter=WinTcpKind.*)
set_tests_properties(WinTcpKind.TalksToTheRealNodeAgentDaemon PROPERTIES TIMEOUT 120)

# The portable suites of the host core: node specs and the command word rule, line reading over
# the system's pipes, the embedded assets.
add_executable(win_core_tests node_spec_test.cpp line_reader_test.cpp assets_test.cpp)
target_link_libraries(win_core_tests PRIVATE qvn_app qvn_test_support GTest::gtest_main qvn_warnings)
gtest_discover_tests(win_core_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${QVN_WINE_DISCOVERY_TIMEOUT}
                     PROPERTIES TIMEOUT 120)

# No console window for the children of a host without a console: wine draws one only with a
# display, so this one test runs under its own Xvfb.
find_program(QVN_XVFB_RUN xvfb-run REQUIRED)
add_executable(win_gui_host WIN32 win32/gui_host.cpp)
target_link_libraries(win_gui_host PRIVATE qvn_sys)
target_link_options(win_gui_host PRIVATE -municode)
add_dependencies(win_gui_host win_stand_in)
add_test(NAME WinProcess.NoConsoleWindowFromAGuiHost
         COMMAND ${QVN_XVFB_RUN} -a ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:win_gui_host>)
set_tests_properties(WinProcess.NoConsoleWindowFromAGuiHost PROPERTIES TIMEOUT 120)
