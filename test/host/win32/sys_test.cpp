#include <gtest/gtest.h>

#include "sys/platform.h"

TEST(WinSys, NamesThePlatform) { EXPECT_STREQ(qvn::sys::platform_name(), "win32"); }
