# Remote transports and provisioning: recorded ssh invocations, the daemon installation text in a
# real shell, and real ssh against the loopback sshd harness (test/harness/sshd.js).
find_package(GTest REQUIRED)
include(GoogleTest)

add_executable(remote_tests
  ${CMAKE_SOURCE_DIR}/test/host/remote_install_test.cpp
  ${CMAKE_SOURCE_DIR}/test/host/remote_recorded_ssh_test.cpp
  ${CMAKE_SOURCE_DIR}/test/host/remote_tcp_test.cpp
  ${CMAKE_SOURCE_DIR}/test/host/remote_sshd_test.cpp
  ${CMAKE_SOURCE_DIR}/test/host/remote_support.cpp)
target_link_libraries(remote_tests PRIVATE qvn_app qvn_test_support GTest::gtest_main qvn_warnings)
gtest_discover_tests(remote_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 180)
