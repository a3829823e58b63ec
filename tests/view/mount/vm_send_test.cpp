// Changes sent to the server in process: a setattr's sequence, where the
// kernel's change, a writer's descriptor and a removed file meet.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/view/mount/vm_fake_kernel.h"
#include "tests/view/mount/vm_fake_server.h"
#include "tests/view/mount/vm_inprocess.h"

namespace {

using vmtest::InProcessMount;

constexpr uid_t WRITER = 4321; // owns none of the files: the server decides its changes

class SendMount : public InProcessMount {
protected:
    // A file anyone may write, holding text, owned by root: its number as
    // the kernel looked it up.
    uint64_t writable_file(const std::string &name, const std::string &text, uint32_t mode = 0666)
    {
        vmtest::fobj_t o = server_.obj(file(name, text));
        o.mode = mode;
        server_.add(o);
        return k_->lookup(repo_root(), name).as<fuse_entry_out>().nodeid;
    }
    // Opens ino for writing as WRITER: the kernel's handle.
    uint64_t open_as_writer(uint64_t ino)
    {
        k_->as({WRITER, WRITER, 0});
        const vmtest::kreply_t o = k_->open(ino, O_WRONLY);
        EXPECT_EQ(o.error, 0);
        return o.as<fuse_open_out>().fh;
    }
    // The kernel's cut of ino to size through fh, as its caller now.
    vmtest::kreply_t cut(uint64_t ino, uint64_t fh, uint64_t size)
    {
        fuse_setattr_in in{};
        in.valid = FATTR_SIZE | FATTR_FH;
        in.fh = fh;
        in.size = size;
        return k_->setattr(ino, in);
    }
};

// A descriptor open for writing stays so whatever the file's mode became
// since the open (a chmod by another client): a cut through it that the
// server refuses its writer goes again as the mount, and the container is
// cut only once the server took the size.
TEST_F(SendMount, ACutThroughAWritersDescriptorGoesAsTheMountOnceTheWriterMayNot)
{
    const uint64_t ino = writable_file("cut", "0123456789");
    const uint64_t fh = open_as_writer(ino);
    server_.fail_next(VIEW_PROC_SETATTR, TBS_ST_EACCES); // the mode changed by another client
    const size_t before = server_.calls().size();
    const vmtest::kreply_t r = cut(ino, fh, 4);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.as<fuse_attr_out>().attr.size, 4u);
    const std::vector<vmtest::fcall_t> all = server_.calls();
    std::vector<vmtest::fcall_t> sent;
    for (size_t i = before; i < all.size(); i++)
        if (all[i].proc == VIEW_PROC_SETATTR)
            sent.push_back(all[i]);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].uid, WRITER);
    EXPECT_EQ(sent[1].uid, 0u) << "again as the mount";
    EXPECT_EQ(sent[1].sattr.size, 4u);
    EXPECT_EQ(container("cut"), "0123");
    EXPECT_EQ(k_->release(ino, fh).error, 0);
}

// A file removed here while open lives on in its descriptors, as a removed
// file does on a local file system: a cut of it (the server calls its
// handle stale) cuts its container and shows it without links.
TEST_F(SendMount, ACutOfAFileRemovedWhileOpenCutsItsContainerAndShowsNoLinks)
{
    const uint64_t ino = writable_file("gone", "0123456789");
    const uint64_t fh = open_as_writer(ino);
    k_->as({});
    ASSERT_EQ(k_->unlink(repo_root(), "gone").error, 0);
    k_->as({WRITER, WRITER, 0});
    const vmtest::kreply_t r = cut(ino, fh, 3);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.as<fuse_attr_out>().attr.size, 3u);
    EXPECT_EQ(r.as<fuse_attr_out>().attr.nlink, 0u);
    EXPECT_EQ(attr_life(r), 0) << "known here alone";
    EXPECT_EQ(k_->getattr(ino).as<fuse_attr_out>().attr.size, 3u) << "its container's";
    EXPECT_EQ(k_->release(ino, fh).error, 0);
}

// The kernel clears a file's set-id bits before a write by another than
// root with a mode change made as the writer, which the server would
// refuse it: taken as the write's, it reaches the server with the write's
// size (which has the server clear them), and the file shows them cleared
// at once.
TEST_F(SendMount, TheKernelsClearingOfSetIdBitsForAWriterGoesWithTheWritesSize)
{
    const uint64_t ino = writable_file("sid", "", 04666);
    const uint64_t fh = open_as_writer(ino);
    const size_t sent = server_.count(VIEW_PROC_SETATTR);
    fuse_setattr_in in{};
    in.valid = FATTR_MODE | FATTR_FH;
    in.fh = fh;
    in.mode = S_IFREG | 0666;
    const vmtest::kreply_t r = k_->setattr(ino, in);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.as<fuse_attr_out>().attr.mode & 07777, 0666u);
    EXPECT_EQ(attr_life(r), 0) << "newer here than at the server";
    EXPECT_EQ(server_.count(VIEW_PROC_SETATTR), sent) << "no mode change asked of the server";
    EXPECT_EQ(k_->write(ino, fh, 0, "data").error, 0);
    EXPECT_EQ(k_->release(ino, fh).error, 0);
    const std::vector<vmtest::fcall_t> calls = server_.calls();
    ASSERT_FALSE(calls.empty());
    const vmtest::fcall_t &last = calls.back();
    ASSERT_EQ(last.proc, (uint32_t)VIEW_PROC_SETATTR);
    EXPECT_EQ(last.uid, WRITER);
    EXPECT_TRUE(last.sattr.mask & VIEW_SATTR_SIZE);
    EXPECT_FALSE(last.sattr.mask & VIEW_SATTR_MODE) << "the server clears the bits of a writer's size";
    EXPECT_EQ(last.sattr.size, 4u);
}

// A time set whose answer was lost (the server stopped before it answered)
// may have been made: a directory's attributes kept here as a change of
// its names left them are not shown over it; its next stat asks the server.
TEST_F(SendMount, AChangeWhoseAnswerWasLostIsAskedOfTheServerNext)
{
    const uint32_t id = view_dir("d");
    const uint64_t d = k_->lookup(repo_root(), "d").as<fuse_entry_out>().nodeid;
    ASSERT_EQ(k_->mkdir(d, "sub", 0755).error, 0); // its attributes kept as the mkdir left them
    fuse_setattr_in in{};
    in.valid = FATTR_ATIME | FATTR_MTIME;
    in.atime = in.mtime = 1600000000;
    server_.drop_next_made(VIEW_PROC_SETATTR);
    EXPECT_EQ(k_->setattr(d, in).error, -EIO);
    ASSERT_EQ(server_.obj(id).mtime.tv_sec, 1600000000) << "made at the server";
    const vmtest::kreply_t seen = k_->getattr(d);
    ASSERT_EQ(seen.error, 0);
    EXPECT_EQ(seen.as<fuse_attr_out>().attr.mtime, 1600000000u);
}

// Times held as the file's owner while root has it open for writing, and a
// write by root after them: the size goes as root, the times as the owner,
// in two sends, the times first (the server clears the set-id bits of a
// size sent by another than root; a plain directory keeps them after
// root's write). The other order, root's write and then the owner's times:
// the times are not held, they go at once after root's size.
TEST_F(SendMount, HeldTimesOfOneIdentityAndAWriteOfAnotherGoEachAsItsMaker)
{
    constexpr uid_t OWNER = 1234;
    for (const bool times_first : {true, false}) {
        SCOPED_TRACE(times_first ? "times, then root's write" : "root's write, then times");
        const std::string name = times_first ? "suid1" : "suid2";
        vmtest::fobj_t o = server_.obj(file(name, ""));
        o.mode = 04777;
        o.uid = OWNER;
        server_.add(o);
        const uint64_t ino = k_->lookup(repo_root(), name).as<fuse_entry_out>().nodeid;
        k_->as({0, 0, 0});
        const vmtest::kreply_t op = k_->open(ino, O_WRONLY);
        ASSERT_EQ(op.error, 0);
        const uint64_t fh = op.as<fuse_open_out>().fh;
        const size_t sent = server_.count(VIEW_PROC_SETATTR);
        const auto times_by_owner = [&] {
            k_->as({OWNER, OWNER, 0});
            fuse_setattr_in in{};
            in.valid = FATTR_ATIME | FATTR_MTIME;
            in.atime = in.mtime = 1600000000;
            EXPECT_EQ(k_->setattr(ino, in).error, 0);
            k_->as({0, 0, 0});
        };
        if (times_first) {
            times_by_owner();
            EXPECT_EQ(server_.count(VIEW_PROC_SETATTR), sent) << "the owner's times are held";
        }
        EXPECT_EQ(k_->write(ino, fh, 0, "data").error, 0);
        if (!times_first)
            times_by_owner();
        EXPECT_EQ(k_->release(ino, fh).error, 0);
        std::vector<vmtest::fcall_t> sets;
        for (const vmtest::fcall_t &f : server_.calls())
            if (f.proc == (uint32_t)VIEW_PROC_SETATTR)
                sets.push_back(f);
        ASSERT_EQ(sets.size(), sent + 2);
        const vmtest::fcall_t &times = sets[times_first ? sent : sent + 1];
        const vmtest::fcall_t &size = sets[times_first ? sent + 1 : sent];
        EXPECT_EQ(times.uid, OWNER);
        EXPECT_TRUE(times.sattr.mask & VIEW_SATTR_ATIME);
        EXPECT_FALSE(times.sattr.mask & VIEW_SATTR_SIZE) << "the owner did not write";
        EXPECT_EQ(size.uid, 0u);
        EXPECT_TRUE(size.sattr.mask & VIEW_SATTR_SIZE);
        EXPECT_EQ(size.sattr.size, 4u);
        const vmtest::fobj_t now = server_.obj(o.id);
        EXPECT_EQ(now.mtime.tv_sec, times_first ? now.mtime.tv_sec : 1600000000) << "times set after the write stay";
    }
}

} // namespace
