// The node table in process: the names the server said are absent, as
// changes made through the mount race the lookups that asked.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/view/mount/vm_fake_kernel.h"
#include "tests/view/mount/vm_fake_server.h"
#include "tests/view/mount/vm_inprocess.h"

namespace {

using vmtest::InProcessMount;

// A lookup the server answered "absent" before a change of names made here
// meanwhile (the kernel revalidates a name without the directory's lock)
// may be older than the change: the name is asked again next time, not
// answered absent for an absent name's lifetime.
TEST_F(InProcessMount, AnAbsentAnswerOlderThanAChangeMadeMeanwhileIsNotKept)
{
    const uint64_t root = repo_root();
    file("there", "x");
    struct {
        const char *what;
        std::function<void()> change;
    } const cases[] = {
        {"the name made", [&] { ASSERT_EQ(k_->mkdir(root, "made", 0755).error, 0); }},
        {"a name renamed onto it", [&] { ASSERT_EQ(k_->rename(root, "there", root, "moved").error, 0); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = &c == cases ? "made" : "moved";
        other_t looker;
        ASSERT_TRUE(start_held(VIEW_PROC_LOOKUP, [&] { return k_->lookup(root, name); }, &looker));
        c.change();
        const vmtest::kreply_t old = finish(&looker);
        ASSERT_EQ(old.error, 0);
        EXPECT_EQ(old.as<fuse_entry_out>().nodeid, 0u) << "answered before the change";
        const size_t asked = server_.count(VIEW_PROC_LOOKUP);
        const vmtest::kreply_t now = k_->lookup(root, name);
        ASSERT_EQ(now.error, 0);
        EXPECT_NE(now.as<fuse_entry_out>().nodeid, 0u) << "the name the change made";
        EXPECT_EQ(server_.count(VIEW_PROC_LOOKUP), asked + 1) << "asked of the server";
    }
}

} // namespace
