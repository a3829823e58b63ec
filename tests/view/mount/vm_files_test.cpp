// A node's container in process: which one the server names, asked by
// each identity that opens the file.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/view/mount/vm_fake_kernel.h"
#include "tests/view/mount/vm_fake_server.h"
#include "tests/view/mount/vm_inprocess.h"

namespace {

using vmtest::InProcessMount;

// The server names a view-private file's container to those who may read
// the file, and the mount opens it as the storage's owner: an answer kept
// for one identity opens it for no other. Each asks once; a refusal to
// one stands, whoever opened the file before.
TEST_F(InProcessMount, AContainerNamedToOneIdentityOpensItForNoOther)
{
    constexpr uid_t OTHER = 5555;
    const uint64_t root = repo_root();
    file("f", "root's text");
    const uint64_t ino = k_->lookup(root, "f").as<fuse_entry_out>().nodeid;
    const auto opens = [&](uid_t uid) {
        k_->as({uid, uid, 0});
        const vmtest::kreply_t o = k_->open(ino, O_RDONLY);
        if (o.error == 0) {
            EXPECT_EQ(k_->release(ino, o.as<fuse_open_out>().fh).error, 0);
        }
        k_->as({});
        return o.error;
    };
    const auto asked_by = [&](uid_t uid) {
        size_t n = 0;
        for (const vmtest::fcall_t &c : server_.calls())
            n += c.proc == VIEW_PROC_CLTXT && c.uid == uid;
        return n;
    };
    EXPECT_EQ(opens(0), 0);
    EXPECT_EQ(opens(0), 0);
    EXPECT_EQ(asked_by(0), 1u) << "asked once";
    server_.fail_next(VIEW_PROC_CLTXT, TBS_ST_EACCES);
    EXPECT_EQ(opens(OTHER), -EACCES) << "the server's refusal stands";
    EXPECT_EQ(asked_by(OTHER), 1u);
    EXPECT_EQ(opens(OTHER), 0);
    EXPECT_EQ(opens(OTHER), 0);
    EXPECT_EQ(asked_by(OTHER), 2u) << "then asked once";
}

} // namespace
