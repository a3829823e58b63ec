// Attributes in process: how long the kernel keeps what it is shown, and
// the changes held while a file is written, each sent once, with its
// size, as the identity that made it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/view/mount/vm_fake_kernel.h"
#include "tests/view/mount/vm_fake_server.h"
#include "tests/view/mount/vm_inprocess.h"

namespace {

using vmtest::InProcessMount;

// Attributes the server did not give (a change held here, a repository's
// root as the mount's tree shows it, a file removed here) are shown for no
// time: the kernel asks again at once, whatever the server's mark.
TEST_F(InProcessMount, AttributesTheServerDidNotGiveAreShownForNoTime)
{
    const uint64_t root = repo_root();
    struct {
        const char *what;
        std::function<double()> shown; // the attributes' lifetime the kernel was given
    } const cases[] = {
        {"a change held while the file is written",
         [&] {
             file("held", "");
             const uint64_t ino = k_->lookup(root, "held").as<fuse_entry_out>().nodeid;
             const vmtest::kreply_t o = k_->open(ino, O_WRONLY);
             EXPECT_EQ(o.error, 0);
             fuse_setattr_in in{};
             in.valid = FATTR_MODE;
             in.mode = S_IFREG | 0664;
             const size_t sent = server_.count(VIEW_PROC_SETATTR);
             const vmtest::kreply_t r = k_->setattr(ino, in);
             EXPECT_EQ(r.error, 0);
             EXPECT_EQ(server_.count(VIEW_PROC_SETATTR), sent) << "held";
             EXPECT_EQ(k_->release(ino, o.as<fuse_open_out>().fh).error, 0);
             return attr_life(r);
         }},
        {"a repository's root in the mount's tree, its own attributes known",
         [&] {
             EXPECT_EQ(attr_life(k_->getattr(root)), ATTR_S) << "the server calls them cacheable";
             const uint64_t vobs = k_->lookup(FUSE_ROOT_ID, "vobs").as<fuse_entry_out>().nodeid;
             return attr_life_of_entry(k_->lookup(vobs, "t"));
         }},
        {"a file removed here, as last known",
         [&] {
             file("gone", "x");
             const uint64_t ino = k_->lookup(root, "gone").as<fuse_entry_out>().nodeid;
             EXPECT_EQ(k_->unlink(root, "gone").error, 0);
             const vmtest::kreply_t r = k_->getattr(ino);
             EXPECT_EQ(r.as<fuse_attr_out>().attr.nlink, 0u);
             return attr_life(r);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.shown(), 0);
    }
}

// A repository's root is a directory of the mount's tree, but its
// attributes are the server's: they hold as long as the server's mark
// says, not for the attributes' lifetime of the mount's own directories.
TEST_F(InProcessMount, ARepositorysRootsAttributesHoldAsTheServerMarksThem)
{
    vmtest::fobj_t r = server_.obj(server_.root());
    r.cacheable = false;
    server_.add(r);
    const uint64_t root = repo_root();
    EXPECT_EQ(attr_life(k_->getattr(root)), 0) << "its handle fetched";
    EXPECT_EQ(attr_life(k_->getattr(root)), 0) << "asked again";
    const uint64_t vobs = k_->lookup(FUSE_ROOT_ID, "vobs").as<fuse_entry_out>().nodeid;
    EXPECT_EQ(attr_life(k_->getattr(vobs)), ATTR_S) << "the mount's own";
}

// Changes of a file open for writing (here by its owner) that the server
// is sure to allow are held until its size goes, in the same call, as the
// identity that made them; a change by another identity goes at once,
// after what is held and what another wrote (each as its own identity);
// what is held goes only once a call carrying it is answered: a change
// held while that call is on its way, or a call that got no answer, leaves
// it to go with the next.
TEST_F(InProcessMount, ChangesHeldWhileAFileIsWrittenGoOnceWithItsSizeAsTheirIdentity)
{
    constexpr uid_t OWNER = 4321;
    constexpr uint32_t WRITTEN = VIEW_SATTR_SIZE | VIEW_SATTR_MTIME; // what a write sends
    using sent_t = std::vector<std::pair<uid_t, uint32_t>>;         // setattrs: who, what
    const uint64_t root = repo_root();
    uint64_t ino = 0, fh = 0;
    const auto as_owner = [&](uint32_t valid) {
        k_->as({OWNER, OWNER, 0});
        fuse_setattr_in in{};
        in.valid = valid;
        in.mtime = in.atime = 1600000000;
        EXPECT_EQ(k_->setattr(ino, in).error, 0);
        k_->as({});
    };
    const auto chmod_by_root = [&] {
        fuse_setattr_in in{};
        in.valid = FATTR_MODE;
        in.mode = S_IFREG | 0664;
        EXPECT_EQ(k_->setattr(ino, in).error, 0);
    };
    struct {
        const char *what;
        std::function<void()> steps;
        sent_t during, at_close;
    } const cases[] = {
        {"the owner's times held", [&] { as_owner(FATTR_MTIME); }, {}, {{OWNER, WRITTEN}}},
        {"root's mode held, nothing written since the last size went",
         [&] {
             EXPECT_EQ(k_->flush(ino, fh).error, 0);
             chmod_by_root();
         },
         {{OWNER, WRITTEN}},
         {{0, VIEW_SATTR_MODE}}},
        {"root's change while the owner's write is unsent goes at once, after its size", chmod_by_root,
         {{OWNER, WRITTEN}, {0, VIEW_SATTR_MODE}},
         {}},
        {"root's change after the owner's held",
         [&] {
             as_owner(FATTR_MTIME);
             chmod_by_root();
         },
         {{OWNER, WRITTEN}, {0, VIEW_SATTR_MODE}},
         {}},
        {"root's change after the owner's held, nothing written since the last size went",
         [&] {
             EXPECT_EQ(k_->flush(ino, fh).error, 0);
             as_owner(FATTR_MTIME);
             chmod_by_root();
         },
         {{OWNER, WRITTEN}, {OWNER, VIEW_SATTR_MTIME}, {0, VIEW_SATTR_MODE}},
         {}},
        {"the owner's change after root's held",
         [&] {
             EXPECT_EQ(k_->flush(ino, fh).error, 0);
             chmod_by_root();
             as_owner(FATTR_MTIME);
         },
         {{OWNER, WRITTEN}, {0, VIEW_SATTR_MODE}, {OWNER, VIEW_SATTR_MTIME}},
         {}},
        {"a change held while the call carrying the held ones is on its way",
         [&] {
             as_owner(FATTR_MTIME);
             other_t closer;
             ASSERT_TRUE(start_held(VIEW_PROC_SETATTR, [&] { return k_->flush(ino, fh); }, &closer));
             as_owner(FATTR_ATIME);
             EXPECT_EQ(finish(&closer).error, 0);
         },
         {{OWNER, WRITTEN}},
         {{OWNER, VIEW_SATTR_MTIME | VIEW_SATTR_ATIME}}},
        {"the call carrying them got no answer",
         [&] {
             as_owner(FATTR_MTIME);
             server_.drop_next(VIEW_PROC_SETATTR);
             EXPECT_EQ(k_->flush(ino, fh).error, -EIO);
         },
         {{OWNER, WRITTEN}},
         {{OWNER, WRITTEN}}},
    };
    const auto setattrs_since = [&](size_t from) {
        sent_t out;
        const std::vector<vmtest::fcall_t> calls = server_.calls();
        for (size_t i = from; i < calls.size(); i++)
            if (calls[i].proc == VIEW_PROC_SETATTR)
                out.emplace_back(calls[i].uid, calls[i].sattr.mask);
        return out;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "h" + std::to_string(&c - cases);
        vmtest::fobj_t o = server_.obj(file(name, ""));
        o.uid = OWNER;
        server_.add(o);
        ino = k_->lookup(root, name).as<fuse_entry_out>().nodeid;
        k_->as({OWNER, OWNER, 0});
        const vmtest::kreply_t opened = k_->open(ino, O_WRONLY);
        ASSERT_EQ(opened.error, 0);
        fh = opened.as<fuse_open_out>().fh;
        ASSERT_EQ(k_->write(ino, fh, 0, "data").error, 0);
        k_->as({});
        const size_t before = server_.calls().size();
        c.steps();
        const size_t closing = server_.calls().size();
        EXPECT_EQ(setattrs_since(before), c.during);
        EXPECT_EQ(k_->flush(ino, fh).error, 0);
        EXPECT_EQ(k_->release(ino, fh).error, 0);
        EXPECT_EQ(setattrs_since(closing), c.at_close);
        const vmtest::fobj_t now = server_.obj(o.id);
        EXPECT_EQ(now.size, 4u);
        EXPECT_EQ(now.uid, OWNER);
    }
}

// A write by another than root clears the set-user bit, and the set-group
// bit where group execute is on (without it, the bit marks the file for
// locking and stays): shown so at once, before the write's size reaches
// the server, which clears them then.
TEST_F(InProcessMount, AWriteByAnotherThanRootShowsTheSetIdBitsItClears)
{
    constexpr uid_t WRITER = 4321;
    const uint64_t root = repo_root();
    struct {
        uint32_t mode, shown;
    } const cases[] = {{06775, 0775}, {02664, 02664}, {04664, 0664}, {06764, 02764}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string name = "s" + std::to_string(c.mode);
        vmtest::fobj_t o = server_.obj(file(name, ""));
        o.mode = c.mode;
        o.gid = WRITER; // the writer's group: its write goes with the close
        server_.add(o);
        const uint64_t ino = k_->lookup(root, name).as<fuse_entry_out>().nodeid;
        k_->as({WRITER, WRITER, 0});
        const vmtest::kreply_t opened = k_->open(ino, O_WRONLY);
        ASSERT_EQ(opened.error, 0);
        const uint64_t fh = opened.as<fuse_open_out>().fh;
        EXPECT_EQ(k_->write(ino, fh, 0, "data").error, 0);
        k_->as({});
        const size_t sent = server_.count(VIEW_PROC_SETATTR);
        EXPECT_EQ(k_->getattr(ino).as<fuse_attr_out>().attr.mode & 07777, c.shown);
        EXPECT_EQ(server_.count(VIEW_PROC_SETATTR), sent) << "shown before the server has the write";
        EXPECT_EQ(k_->release(ino, fh).error, 0);
    }
}

// A directory's attributes as a change of its names here answered them
// answer its getattr for the rest of their lifetime on the mount's clock
// (the kernel forgets them at each change of names, and would ask at the
// next path walk), and are asked of the server once that has passed.
TEST_F(InProcessMount, ADirectorysAttributesAsAChangeOfItsNamesLeftThemHoldForWhatIsLeftOfTheirLifetime)
{
    view_dir("d");
    const uint64_t d = k_->lookup(repo_root(), "d").as<fuse_entry_out>().nodeid;
    ASSERT_EQ(k_->mkdir(d, "sub", 0755).error, 0);
    const size_t asked = server_.count(VIEW_PROC_GETATTR);
    EXPECT_EQ(attr_life(k_->getattr(d)), ATTR_S);
    clock_.advance(1);
    EXPECT_EQ(attr_life(k_->getattr(d)), ATTR_S - 1);
    EXPECT_EQ(server_.count(VIEW_PROC_GETATTR), asked) << "answered as the mkdir left them";
    clock_.advance((long long)ATTR_S);
    EXPECT_EQ(k_->getattr(d).error, 0);
    EXPECT_EQ(server_.count(VIEW_PROC_GETATTR), asked + 1) << "asked once they have lived";
}

// A file being written here shows what is held, newer than the server's
// attributes, without asking; once a name was removed here (it may have
// been one of the file's) its links are asked of the server, and what is
// held stays so.
TEST_F(InProcessMount, AFileBeingWrittenAsksItsLinksOnceANameWasRemovedHere)
{
    const uint64_t root = repo_root();
    file("w", "");
    file("x", "");
    const uint64_t ino = k_->lookup(root, "w").as<fuse_entry_out>().nodeid;
    const vmtest::kreply_t o = k_->open(ino, O_WRONLY);
    ASSERT_EQ(o.error, 0);
    const uint64_t fh = o.as<fuse_open_out>().fh;
    ASSERT_EQ(k_->write(ino, fh, 0, "abc").error, 0);
    const size_t asked = server_.count(VIEW_PROC_GETATTR);
    EXPECT_EQ(k_->getattr(ino).as<fuse_attr_out>().attr.size, 3u);
    EXPECT_EQ(server_.count(VIEW_PROC_GETATTR), asked) << "what is held answers";
    ASSERT_EQ(k_->lookup(root, "x").error, 0);
    ASSERT_EQ(k_->unlink(root, "x").error, 0);
    const size_t sent = server_.count(VIEW_PROC_SETATTR);
    EXPECT_EQ(k_->getattr(ino).as<fuse_attr_out>().attr.size, 3u);
    EXPECT_EQ(server_.count(VIEW_PROC_GETATTR), asked + 1) << "its links asked";
    EXPECT_EQ(server_.count(VIEW_PROC_SETATTR), sent) << "what is held stays so";
    EXPECT_EQ(k_->getattr(ino).error, 0);
    EXPECT_EQ(server_.count(VIEW_PROC_GETATTR), asked + 1) << "asked once";
    EXPECT_EQ(k_->release(ino, fh).error, 0);
}

} // namespace
