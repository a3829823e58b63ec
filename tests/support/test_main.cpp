// The main of every test program: a child mode a test file declared
// (vlmtest::ChildMain) when its variable is set, else the tests.
#include <gtest/gtest.h>

#include "tests/support/testutil.h"

#include <cstdlib>
#include <vector>

namespace {

struct child_mode_t {
    const char *env;
    int (*fn)(const char *value);
};

// Filled by the ChildMain objects of the program's files before main runs.
std::vector<child_mode_t> &child_modes()
{
    static std::vector<child_mode_t> modes;
    return modes;
}

} // namespace

// libtirpc's portmapper and rpcbind clients keep address buffers they never
// free; the leak check at a test program's exit is for the tree's own.
extern "C" const char *__lsan_default_suppressions() { return "leak:__rpc_uaddr2taddr_af\n"; }

vlmtest::ChildMain::ChildMain(const char *env, int (*fn)(const char *value))
{
    child_modes().push_back({env, fn});
}

int main(int argc, char **argv)
{
    for (const child_mode_t &m : child_modes())
        if (const char *value = getenv(m.env))
            return m.fn(value);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
