// SPDX-License-Identifier: Apache-2.0
// The runtime's environment: a default given to a variable that is unset
// or empty, never over a value of its own.
#include "os2/os2env.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "testenv.h"

namespace {

TEST(Os2Env, DefaultOnlyWhereThereIsNoValue) {
    struct Case {
        const char* fault;
        const char* before;  // null: unset
        const char* after;
    } cases[] = {
        {"an unset variable kept unset", nullptr, "/run/netjob"},
        {"an empty variable taken as a value (the layer reads it as unset)", "", "/run/netjob"},
        {"the caller's own value overwritten", "/srv/run", "/srv/run"},
    };
    for (const Case& c : cases) {
        testenv::ScopedEnv env;
        if (c.before) env.set("OS2ENV_TEST_DIR", c.before);
        else env.unset("OS2ENV_TEST_DIR");
        std::string value = "/run/netjob";
        EXPECT_EQ(0, os2SetEnvDefault("OS2ENV_TEST_DIR", value.c_str())) << c.fault;
        value = "changed";  // the text was copied
        const char* now = getenv("OS2ENV_TEST_DIR");
        ASSERT_NE(nullptr, now) << c.fault;
        EXPECT_STREQ(c.after, now) << c.fault;
    }
}

TEST(Os2Env, RefusesNamesTheEnvironmentCannotHold) {
    for (const char* name : {static_cast<const char*>(nullptr), "", "A=B"}) {
        errno = 0;
        EXPECT_EQ(-1, os2SetEnvDefault(name, "x")) << (name ? name : "(null)");
        EXPECT_EQ(EINVAL, errno);
    }
    errno = 0;
    EXPECT_EQ(-1, os2SetEnvDefault("OS2ENV_TEST_DIR", nullptr));
    EXPECT_EQ(EINVAL, errno);
}

}  // namespace
