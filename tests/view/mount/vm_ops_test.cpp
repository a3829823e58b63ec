// The mount's operations in process: kernel requests from a fake kernel
// channel (no /dev/fuse), a fake server behind the call layer, the mount's
// clock driven by hand. The node table, the lifetime rule and the
// operations' glue.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/view/mount/vm_nodes.h"
#include "tests/view/mount/vm_fake_kernel.h"
#include "tests/view/mount/vm_fake_server.h"
#include "tests/view/mount/vm_inprocess.h"

namespace {

using vmtest::InProcessMount;

// --- The node table ------------------------------------------------------------------------

TEST_F(InProcessMount, ANodeKeepsItsNumberAndGoesWithItsLastReference)
{
    const uint64_t root = repo_root();
    file("f", "x");
    const vmtest::kreply_t a = k_->lookup(root, "f"), b = k_->lookup(root, "f");
    ASSERT_EQ(a.error, 0);
    const uint64_t ino = a.as<fuse_entry_out>().nodeid;
    EXPECT_EQ(b.as<fuse_entry_out>().nodeid, ino);
    EXPECT_GT(ino, 1u);
    k_->forget(ino, 1);
    EXPECT_TRUE(has_node(ino)) << "one reference is left";
    k_->forget(ino, 1);
    EXPECT_FALSE(has_node(ino));
    // Found again, it takes the same number: the number derives from the object.
    EXPECT_EQ(k_->lookup(root, "f").as<fuse_entry_out>().nodeid, ino);
}

// A recovery gives every object a new handle: the node is found again by
// its place, and only when its name still names the same object.
TEST_F(InProcessMount, AStaleHandleIsFoundAgainByPlaceWhenTheNameStillNamesTheObject)
{
    for (const bool same : {true, false}) {
        SCOPED_TRACE(same ? "same object" : "another object at the name");
        const uint64_t root = repo_root();
        const uint32_t id = file(same ? "same" : "other", "x");
        const uint64_t ino = k_->lookup(root, same ? "same" : "other").as<fuse_entry_out>().nodeid;
        server_.renumber();
        if (!same)
            server_.replace(id);
        const vmtest::kreply_t r = k_->getattr(ino);
        if (same) {
            ASSERT_EQ(r.error, 0);
            EXPECT_EQ(r.as<fuse_attr_out>().attr.ino, ino);
            const std::vector<vmtest::fcall_t> calls = server_.calls();
            EXPECT_EQ(calls.back().proc, (uint32_t)VIEW_PROC_GETATTR);
            EXPECT_EQ(calls.back().dbid, server_.obj(id).dbid) << "asked with the handle found again";
        } else {
            EXPECT_EQ(r.error, -ESTALE);
        }
    }
}

// --- The lifetime rule -----------------------------------------------------------------------

TEST_F(InProcessMount, ALookupsLifetimesFollowTheCacheableMark)
{
    const uint64_t root = repo_root();
    file("kept", "x", true);
    file("asked", "x", false);
    const vmtest::kreply_t kept = k_->lookup(root, "kept"), asked = k_->lookup(root, "asked");
    EXPECT_EQ(entry_life(kept), ENTRY_S);
    EXPECT_EQ(attr_life_of_entry(kept), ATTR_S);
    EXPECT_EQ(entry_life(asked), 0);
    EXPECT_EQ(attr_life_of_entry(asked), 0);
    // A getattr answers by the mark the lookup brought.
    EXPECT_EQ(attr_life(k_->getattr(kept.as<fuse_entry_out>().nodeid)), ATTR_S);
    EXPECT_EQ(attr_life(k_->getattr(asked.as<fuse_entry_out>().nodeid)), 0);
}

// The mount's own directories keep the options' lifetimes; a repository's
// root, shown by the mount's tree with attributes of the mount's making, is
// asked for its own at once, whether looked up or listed.
TEST_F(InProcessMount, TheMountsTreeShowsARepositorysRootForNoTime)
{
    const vmtest::kreply_t vobs = k_->lookup(FUSE_ROOT_ID, "vobs");
    EXPECT_EQ(entry_life(vobs), ENTRY_S);
    EXPECT_EQ(attr_life_of_entry(vobs), ATTR_S);
    const uint64_t vobs_ino = vobs.as<fuse_entry_out>().nodeid;
    const vmtest::kreply_t t = k_->lookup(vobs_ino, "t");
    EXPECT_EQ(entry_life(t), ENTRY_S);
    EXPECT_EQ(attr_life_of_entry(t), 0);
    EXPECT_EQ(entry_life(k_->lookup(vobs_ino, "nothing")), ENTRY_S);

    for (const uint64_t dir : {(uint64_t)FUSE_ROOT_ID, vobs_ino}) {
        const vmtest::kreply_t d = k_->opendir(dir);
        ASSERT_EQ(d.error, 0);
        const uint64_t fh = d.as<fuse_open_out>().fh;
        const auto listed = vmtest::FakeKernel::entries_plus(k_->readdirplus(dir, fh, 0));
        ASSERT_EQ(listed.size(), 3u);
        const auto &e = listed[2].entry;
        EXPECT_EQ(secs(e.entry_valid, e.entry_valid_nsec), ENTRY_S) << listed[2].name;
        EXPECT_EQ(secs(e.attr_valid, e.attr_valid_nsec), dir == FUSE_ROOT_ID ? ATTR_S : 0) << listed[2].name;
        k_->releasedir(dir, fh);
    }
}

// A name the server says is absent is answered as absent for the entry
// lifetime on the mount's clock, without asking; then the server is asked.
TEST_F(InProcessMount, AnAbsentNameHoldsForItsLifetimeOnTheMountsClock)
{
    const uint64_t root = repo_root();
    EXPECT_EQ(entry_life(k_->lookup(root, "nope")), ENTRY_S);
    const size_t asked = server_.count(VIEW_PROC_LOOKUP);
    clock_.advance(5);
    const vmtest::kreply_t again = k_->lookup(root, "nope");
    EXPECT_EQ(again.as<fuse_entry_out>().nodeid, 0u);
    EXPECT_EQ(entry_life(again), ENTRY_S - 5);
    EXPECT_EQ(server_.count(VIEW_PROC_LOOKUP), asked);
    clock_.advance(3);
    file("nope", "now there");
    EXPECT_NE(k_->lookup(root, "nope").as<fuse_entry_out>().nodeid, 0u);
    EXPECT_EQ(server_.count(VIEW_PROC_LOOKUP), asked + 1);
}

// In a directory made here, a name not changed here since is absent
// without a call for an absent name's lifetime from the mkdir (another
// client's name shows after it); a name changed here, whatever the change's
// outcome, is asked of the server.
TEST_F(InProcessMount, ADirectoryMadeHereHasNoNamesButThoseChangedHereUntilTheLifetimeEnds)
{
    const uint64_t root = repo_root();
    const vmtest::kreply_t made = k_->mkdir(root, "d", 0755);
    ASSERT_EQ(made.error, 0);
    const uint64_t d = made.as<fuse_entry_out>().nodeid;
    const size_t asked = server_.count(VIEW_PROC_LOOKUP);

    EXPECT_EQ(k_->lookup(d, "a").as<fuse_entry_out>().nodeid, 0u);
    EXPECT_EQ(entry_life(k_->lookup(d, "a")), ENTRY_S);
    vmtest::fobj_t other; // another client's
    other.parent = server_.id_of(server_.root(), "d");
    other.name = "b";
    server_.add(other);
    clock_.advance(2);
    const vmtest::kreply_t b = k_->lookup(d, "b");
    EXPECT_EQ(b.as<fuse_entry_out>().nodeid, 0u) << "as the kernel would have kept it from the mkdir";
    EXPECT_EQ(entry_life(b), ENTRY_S - 2);
    EXPECT_EQ(server_.count(VIEW_PROC_LOOKUP), asked);

    ASSERT_EQ(k_->mkdir(d, "sub", 0755).error, 0);
    server_.fail_next(VIEW_PROC_MKDIR, TBS_ST_EACCES);
    EXPECT_EQ(k_->mkdir(d, "refused", 0755).error, -EACCES);
    EXPECT_NE(k_->lookup(d, "sub").as<fuse_entry_out>().nodeid, 0u);
    EXPECT_EQ(k_->lookup(d, "refused").as<fuse_entry_out>().nodeid, 0u);
    EXPECT_EQ(server_.count(VIEW_PROC_LOOKUP), asked + 2) << "names changed here are asked";
    EXPECT_EQ(k_->lookup(d, "a").as<fuse_entry_out>().nodeid, 0u);
    EXPECT_EQ(server_.count(VIEW_PROC_LOOKUP), asked + 2);

    clock_.advance(ENTRY_S - 2);
    // (The second name asked in d brought d's listing, b in it, which
    // answers now.)
    EXPECT_NE(k_->lookup(d, "b").as<fuse_entry_out>().nodeid, 0u) << "the lifetime has ended";
    EXPECT_EQ(server_.count(VIEW_PROC_READDIR_PLUS), 1u);
}

// A second name looked up in a directory within a name's lifetime brings
// the directory's listing in one call, which answers its other names for
// that caller without calls, until a change made here or its lifetime.
TEST_F(InProcessMount, LookupsInADirectoryAreAnsweredFromOneListingUntilAChangeOrItsLifetime)
{
    // A view-private directory (in a repository's, names of elements come
    // from rules that may limit how long they hold, which a listing does
    // not tell).
    const uint32_t wid = view_dir("w");
    const uint64_t dir = k_->lookup(repo_root(), "w").as<fuse_entry_out>().nodeid;
    for (const char *n : {"a", "b", "c", "d", "e"})
        file(n, std::string(3, 'x'), true, wid);
    const size_t lookups = server_.count(VIEW_PROC_LOOKUP), listings = server_.count(VIEW_PROC_READDIR_PLUS);
    auto asked = [&] {
        return std::make_pair(server_.count(VIEW_PROC_LOOKUP) - lookups,
                              server_.count(VIEW_PROC_READDIR_PLUS) - listings);
    };
    EXPECT_EQ(k_->lookup(dir, "a").error, 0);
    EXPECT_EQ(asked(), std::make_pair((size_t)1, (size_t)0)) << "a single name costs no listing";
    const vmtest::kreply_t b = k_->lookup(dir, "b"), c = k_->lookup(dir, "c");
    ASSERT_EQ(b.error, 0);
    EXPECT_EQ(asked(), std::make_pair((size_t)1, (size_t)1));
    EXPECT_EQ(b.as<fuse_entry_out>().attr.size, 3u);
    EXPECT_EQ(entry_life(c), ENTRY_S);
    EXPECT_EQ(attr_life_of_entry(c), ATTR_S);
    const uint64_t ino = c.as<fuse_entry_out>().nodeid;
    EXPECT_EQ(k_->lookup(dir, "c").as<fuse_entry_out>().nodeid, ino);
    k_->forget(ino, 2);
    EXPECT_FALSE(has_node(ino)) << "each answer from the listing is one reference of the kernel's";
    EXPECT_EQ(k_->lookup(dir, "nothing").error, 0);
    EXPECT_EQ(asked(), std::make_pair((size_t)2, (size_t)1)) << "a name the listing lacks is asked";

    // Another caller gets a listing of its own: what the server lists
    // depends on who asks. (An absent name, most often one about to be
    // made, is no cause for a listing at the next lookup.)
    k_->as({5555, 5555, 0});
    EXPECT_NE(k_->lookup(dir, "d").as<fuse_entry_out>().nodeid, 0u);
    EXPECT_EQ(asked(), std::make_pair((size_t)3, (size_t)1));
    EXPECT_NE(k_->lookup(dir, "e").as<fuse_entry_out>().nodeid, 0u);
    EXPECT_EQ(asked(), std::make_pair((size_t)3, (size_t)2));
    k_->as({});

    // A change of attributes made here: the listing goes, and the next
    // streak of lookups lists anew and shows the change.
    fuse_setattr_in in{};
    in.valid = FATTR_MODE;
    in.mode = S_IFREG | 0600;
    ASSERT_EQ(k_->setattr(b.as<fuse_entry_out>().nodeid, in).error, 0);
    EXPECT_EQ(k_->lookup(dir, "e").error, 0);
    const vmtest::kreply_t b2 = k_->lookup(dir, "b");
    EXPECT_EQ(b2.as<fuse_entry_out>().attr.mode & 07777, 0600u);
    EXPECT_EQ(asked(), std::make_pair((size_t)5, (size_t)3)) << "and one lookup for b's handle, to change it";

    // A name made two directories down leaves w's listing; one made
    // in a directory of w changes that directory's attributes,
    // which w's listing shows.
    const uint64_t sub = k_->mkdir(dir, "sub", 0755).as<fuse_entry_out>().nodeid;
    const uint64_t deeper = k_->mkdir(sub, "deeper", 0755).as<fuse_entry_out>().nodeid;
    EXPECT_EQ(k_->lookup(dir, "a").error, 0);
    EXPECT_EQ(k_->lookup(dir, "e").error, 0);
    EXPECT_EQ(asked(), std::make_pair((size_t)6, (size_t)4)) << "after the mkdirs: listed anew";
    const vmtest::kreply_t x = k_->mkdir(deeper, "x", 0755);
    ASSERT_EQ(x.error, 0);
    fuse_setattr_in chmod_x{};
    chmod_x.valid = FATTR_MODE;
    chmod_x.mode = S_IFDIR | 0700;
    ASSERT_EQ(k_->setattr(x.as<fuse_entry_out>().nodeid, chmod_x).error, 0) << "nor does a chmod down there";
    EXPECT_EQ(k_->lookup(dir, "d").error, 0);
    EXPECT_EQ(asked(), std::make_pair((size_t)6, (size_t)4));
    ASSERT_EQ(k_->mkdir(sub, "y", 0755).error, 0);
    EXPECT_EQ(k_->lookup(dir, "sub").as<fuse_entry_out>().nodeid, sub);
    EXPECT_EQ(asked(), std::make_pair((size_t)7, (size_t)4));

    // The listing lives as long as its names.
    clock_.advance(ENTRY_S);
    EXPECT_EQ(k_->lookup(dir, "a").error, 0);
    EXPECT_EQ(asked(), std::make_pair((size_t)8, (size_t)4));
}

// A directory met only in a listing is being walked into when a lookup in
// it must fetch its handle: its listing comes at that first name.
TEST_F(InProcessMount, AWalkIntoADirectoryMetInAListingListsItAtItsFirstName)
{
    const uint32_t sid = view_dir("s", view_dir("w"));
    for (const char *n : {"a", "b", "c"})
        file(n, "x", true, sid);
    const uint64_t w = k_->lookup(repo_root(), "w").as<fuse_entry_out>().nodeid;
    const uint64_t fh = k_->opendir(w).as<fuse_open_out>().fh;
    const auto listed = vmtest::FakeKernel::entries_plus(k_->readdirplus(w, fh, 0));
    k_->releasedir(w, fh);
    ASSERT_EQ(listed.size(), 1u);
    const uint64_t s = listed[0].entry.nodeid;
    const size_t lookups = server_.count(VIEW_PROC_LOOKUP), listings = server_.count(VIEW_PROC_READDIR_PLUS);
    EXPECT_NE(k_->lookup(s, "a").as<fuse_entry_out>().nodeid, 0u);
    EXPECT_NE(k_->lookup(s, "b").as<fuse_entry_out>().nodeid, 0u);
    EXPECT_NE(k_->lookup(s, "c").as<fuse_entry_out>().nodeid, 0u);
    EXPECT_EQ(server_.count(VIEW_PROC_LOOKUP) - lookups, 1u) << "s's handle alone";
    EXPECT_EQ(server_.count(VIEW_PROC_READDIR_PLUS) - listings, 1u);
}

// A listing the kernel reads in parts notes every name under the
// directory's repository, those of its later parts too (they once took
// none, and a rename of such a file was refused as one across
// repositories).
TEST_F(InProcessMount, NamesListedPastTheFirstPartKeepTheirRepository)
{
    const uint64_t root = repo_root();
    for (int i = 0; i < 40; i++)
        file("f" + std::to_string(100 + i), "x");
    const uint64_t last = k_->lookup(root, "f139").as<fuse_entry_out>().nodeid;
    const uint64_t fh = k_->opendir(root).as<fuse_open_out>().fh;
    size_t parts = 0, names = 0;
    for (uint64_t off = 0;; parts++) {
        const auto got = vmtest::FakeKernel::entries_plus(k_->readdirplus(root, fh, off, 1024));
        if (got.empty())
            break;
        names += got.size();
        off = got.back().off;
    }
    k_->releasedir(root, fh);
    EXPECT_EQ(names, 40u);
    EXPECT_GT(parts, 2u);
    vm::mount_lock_t g(m_->mu);
    ASSERT_NE(vm::find_node(m_, last), nullptr);
    EXPECT_EQ(vm::find_node(m_, last)->repo, 0);
}

// What a file open for writing holds (its written size) is newer than the
// server's: shown, and for no time.
TEST_F(InProcessMount, AFileBeingWrittenShowsItsSizeForNoTime)
{
    const uint64_t root = repo_root();
    const uint32_t id = file("w", "");
    const uint64_t ino = k_->lookup(root, "w").as<fuse_entry_out>().nodeid;
    const vmtest::kreply_t o = k_->open(ino, O_WRONLY);
    ASSERT_EQ(o.error, 0);
    const uint64_t fh = o.as<fuse_open_out>().fh;
    ASSERT_EQ(k_->write(ino, fh, 0, "twelve bytes").error, 0);
    const vmtest::kreply_t a = k_->getattr(ino);
    EXPECT_EQ(a.as<fuse_attr_out>().attr.size, 12u);
    EXPECT_EQ(attr_life(a), 0);
    EXPECT_EQ(k_->release(ino, fh).error, 0);
    EXPECT_EQ(server_.obj(id).size, 12u) << "the close sent the size";
}

// A size the server missed at a file's close and last release goes at the
// mount's next call the server answers, whatever file it is for: another
// client of the view is not to wait for this file's next stat or open here.
TEST_F(InProcessMount, ASizeTheServerMissedGoesAtTheNextAnsweredCall)
{
    const uint64_t root = repo_root();
    const uint32_t id = file("k", "");
    file("other", "x");
    const uint64_t ino = k_->lookup(root, "k").as<fuse_entry_out>().nodeid;
    const vmtest::kreply_t o = k_->open(ino, O_WRONLY);
    ASSERT_EQ(o.error, 0);
    const uint64_t fh = o.as<fuse_open_out>().fh;
    ASSERT_EQ(k_->write(ino, fh, 0, "twelve bytes").error, 0);
    server_.drop_next(VIEW_PROC_SETATTR);
    server_.drop_next(VIEW_PROC_SETATTR);
    EXPECT_EQ(k_->flush(ino, fh).error, -EIO);
    k_->release(ino, fh);
    EXPECT_EQ(server_.obj(id).size, 0u) << "the server was away";

    EXPECT_EQ(k_->lookup(root, "other").error, 0);
    EXPECT_EQ(server_.obj(id).size, 12u) << "sent at the next call answered";
    const size_t sent = server_.count(VIEW_PROC_SETATTR);
    EXPECT_EQ(k_->lookup(root, "other").error, 0);
    EXPECT_EQ(server_.count(VIEW_PROC_SETATTR), sent) << "sent once";
}

// The opens of a file for one access share one container descriptor,
// closed with the last of them; another access has its own. Each is
// counted once, for the uid that opened it first.
TEST_F(InProcessMount, OpensOfAFileShareOneDescriptorAnAccess)
{
    const uint64_t root = repo_root();
    file("s", "shared text");
    const uint64_t ino = k_->lookup(root, "s").as<fuse_entry_out>().nodeid;
    const auto fd_of = [](const vmtest::kreply_t &o) {
        return reinterpret_cast<vm::open_file_t *>(o.as<fuse_open_out>().fh)->fd;
    };
    const vmtest::kreply_t a = k_->open(ino, O_RDONLY), b = k_->open(ino, O_RDONLY), w = k_->open(ino, O_WRONLY);
    ASSERT_EQ(0, a.error);
    ASSERT_EQ(0, b.error);
    ASSERT_EQ(0, w.error);
    const int shared = fd_of(a);
    EXPECT_EQ(shared, fd_of(b));
    EXPECT_NE(shared, fd_of(w));
    const auto held = [&] {
        vm::mount_lock_t g(m_->mu);
        return m_->held_for.size();
    };
    EXPECT_EQ(2u, held());
    EXPECT_EQ(0, k_->release(ino, a.as<fuse_open_out>().fh).error);
    EXPECT_NE(-1, fcntl(shared, F_GETFD)) << "still the other open's";
    EXPECT_EQ(2u, held());
    EXPECT_EQ(0, k_->release(ino, b.as<fuse_open_out>().fh).error);
    EXPECT_EQ(-1, fcntl(shared, F_GETFD)) << "closed with the last";
    EXPECT_EQ(1u, held());
    EXPECT_EQ(0, k_->release(ino, w.as<fuse_open_out>().fh).error);
    EXPECT_EQ(0u, held());
    EXPECT_EQ("shared text", container("s"));
}

// --- The operations' glue --------------------------------------------------------------------

// An open with O_TRUNC asks the server first; only once it has taken the
// size is the container cut, and a refusal leaves it whole.
TEST_F(InProcessMount, AnOpenWithOTruncGoesToTheServerBeforeTheContainerIsCut)
{
    const uint64_t root = repo_root();
    const uint32_t id = file("t", "hello");
    const uint64_t ino = k_->lookup(root, "t").as<fuse_entry_out>().nodeid;
    server_.probe([this] {
        struct stat st {};
        return stat((dir_ / "c_t").c_str(), &st) == 0 ? (long)st.st_size : -1L;
    });
    server_.fail_next(VIEW_PROC_SETATTR, TBS_ST_EACCES);
    EXPECT_EQ(k_->open(ino, O_WRONLY | O_TRUNC).error, -EACCES);
    EXPECT_EQ(container("t"), "hello") << "refused: nothing cut";
    EXPECT_EQ(server_.obj(id).size, 5u);

    const vmtest::kreply_t o = k_->open(ino, O_WRONLY | O_TRUNC);
    ASSERT_EQ(o.error, 0);
    const std::vector<vmtest::fcall_t> calls = server_.calls();
    const auto cut = std::find_if(calls.rbegin(), calls.rend(), [](const vmtest::fcall_t &c) {
        return c.proc == VIEW_PROC_SETATTR && (c.sattr.mask & VIEW_SATTR_SIZE) && c.sattr.size == 0;
    });
    ASSERT_NE(cut, calls.rend());
    EXPECT_EQ(cut->probe, 5) << "the container was cut before the server had the size";
    EXPECT_EQ(container("t"), "");
    k_->release(ino, o.as<fuse_open_out>().fh);
}

// A create the server made but whose container cannot be opened here
// fails whole: the name goes again, and nothing of it stays listed.
TEST_F(InProcessMount, ACreateWhoseContainerCannotBeOpenedLeavesNoName)
{
    const uint64_t root = repo_root();
    server_.containers_in("absent/");
    const vmtest::kreply_t made = k_->create(root, "n", O_WRONLY | O_CREAT | O_EXCL, S_IFREG | 0644);
    EXPECT_NE(made.error, 0);
    EXPECT_EQ(server_.id_of(server_.root(), "n"), 0u) << "the name the server made is removed again";
    EXPECT_EQ(server_.count(VIEW_PROC_REMOVE), 1u);
    const vmtest::kreply_t gone = k_->lookup(root, "n");
    EXPECT_TRUE(gone.error == -ENOENT || (gone.error == 0 && gone.as<fuse_entry_out>().nodeid == 0))
        << "the name is absent here too";

    server_.containers_in("");
    const vmtest::kreply_t again = k_->create(root, "n", O_WRONLY | O_CREAT | O_EXCL, S_IFREG | 0644);
    ASSERT_EQ(again.error, 0) << "the name is free";
    EXPECT_NE(server_.id_of(server_.root(), "n"), 0u);
}

// A setattr the server refuses changes neither the container nor what is
// shown of the file.
TEST_F(InProcessMount, ARefusedSetattrChangesNothing)
{
    const uint64_t root = repo_root();
    file("s", "hello");
    const uint64_t ino = k_->lookup(root, "s").as<fuse_entry_out>().nodeid;
    struct {
        const char *what;
        uint32_t valid;
    } const cases[] = {{"a cut by name", FATTR_SIZE}, {"a chmod", FATTR_MODE}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fuse_setattr_in in{};
        in.valid = c.valid;
        in.size = 1;
        in.mode = S_IFREG | 0600;
        server_.fail_next(VIEW_PROC_SETATTR, TBS_ST_EACCES);
        EXPECT_EQ(k_->setattr(ino, in).error, -EACCES);
        EXPECT_EQ(container("s"), "hello");
        const vmtest::kreply_t a = k_->getattr(ino);
        EXPECT_EQ(a.as<fuse_attr_out>().attr.size, 5u);
        EXPECT_EQ(a.as<fuse_attr_out>().attr.mode & 07777, 0644u);
    }
}

// A status the protocol does not define answers EIO: an errno the kernel
// would drop would leave its caller waiting for good. The refusal is
// logged, once in a minute however often it comes; a view made anew under
// the tag answers ESTALE.
TEST_F(InProcessMount, AStatusOutsideTheProtocolAnswersEio)
{
    const uint64_t root = repo_root();
    file("e", "x");
    const uint64_t ino = k_->lookup(root, "e").as<fuse_entry_out>().nodeid;
    struct {
        int32_t status;
        int error;
    } const cases[] = {{ENOENT, -EIO},        {EACCES, -EIO}, {999, -EIO}, {TBS_ST_EACCES, -EACCES},
                       {99999, -EIO},         {-1, -EIO},     {TBS_ST_VIEW_RECREATED, -ESTALE}};
    testing::internal::CaptureStderr();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        server_.fail_next(VIEW_PROC_GETATTR, c.status);
        EXPECT_EQ(k_->getattr(ino).error, c.error);
    }
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string line = "the server of view fake answered getattr with status 2, which the view protocol does "
                             "not define: the call answers EIO\n";
    EXPECT_NE(said.find(line), std::string::npos) << said;
    EXPECT_EQ(said.find("which the view protocol"), said.rfind("which the view protocol")) << said;
}

// --- Other processes at the same names ---------------------------------------------------------
// Each plays the order the kernel may send two processes' requests in: an
// open after another process's change of the name it looked up, or a
// call the server answers before another's whose answer comes first.

// open() looks the name up, then opens what it found: another process may
// replace or remove the name between the two. A read then opens what the
// name names now, as the kernel's walk would find it, or answers ENOENT;
// never ESTALE, which a local file system never gives. It is read whole,
// however long: not cut at the size the kernel holds of the replaced file.
TEST_F(InProcessMount, AReadOpenAfterItsNameWasReplacedOpensWhatTheNameNamesNow)
{
    struct {
        const char *what;
        std::function<void(uint64_t root)> change;
        int error;
        const char *reads;
    } const cases[] = {
        {"renamed onto through the mount",
         [this](uint64_t root) { ASSERT_EQ(k_->rename(root, "next", root, "cur").error, 0); }, 0,
         "new text, longer than the old"},
        {"removed through the mount", [this](uint64_t root) { ASSERT_EQ(k_->unlink(root, "cur").error, 0); },
         -ENOENT, ""},
        {"replaced by another client",
         [this](uint64_t) {
             server_.storage_at(""); // its container is not the next one's
             server_.replace(server_.id_of(server_.root(), "cur"));
             std::ofstream(dir_ / "c_cur") << "theirs";
         },
         0, "theirs"},
    };
    const uint64_t root = repo_root();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        server_.storage_at(dir_.path());
        file("cur", "old text");
        file("next", "new text, longer than the old");
        const uint64_t ino = k_->lookup(root, "cur").as<fuse_entry_out>().nodeid;
        c.change(root);
        const vmtest::kreply_t o = k_->open(ino, O_RDONLY);
        ASSERT_EQ(o.error, c.error);
        if (o.error == 0) {
            const uint64_t fh = o.as<fuse_open_out>().fh;
            // What the kernel holds of ino (its size, its cached pages) is
            // the replaced file's: the reads of this open go past it.
            EXPECT_NE(o.as<fuse_open_out>().open_flags & FOPEN_DIRECT_IO, 0u);
            EXPECT_EQ(read_all(ino, fh), c.reads);
            EXPECT_EQ(k_->release(ino, fh).error, 0);
        }
        k_->unlink(root, "cur");
        k_->unlink(root, "next");
        k_->forget(ino, 1);
    }
}

// An O_TRUNC open whose name another process removes through the mount
// meanwhile (the removal answered by the server, its answer not yet
// noted here) opens the removed file, as after the removal: no ESTALE.
TEST_F(InProcessMount, AnOpenForWritingRacingARemovalOfItsNameAnswersNoEstale)
{
    const uint64_t root = repo_root();
    file("one", "old text");
    const uint64_t ino = k_->lookup(root, "one").as<fuse_entry_out>().nodeid;
    other_t unlinker;
    ASSERT_TRUE(start_held(VIEW_PROC_REMOVE, [&] { return k_->unlink(root, "one"); }, &unlinker));
    const vmtest::kreply_t o = k_->open(ino, O_WRONLY | O_TRUNC);
    ASSERT_EQ(o.error, 0);
    const uint64_t fh = o.as<fuse_open_out>().fh;
    EXPECT_EQ(k_->write(ino, fh, 0, "mine").error, 0);
    EXPECT_EQ(finish(&unlinker).error, 0);
    EXPECT_EQ(k_->flush(ino, fh).error, 0);
    EXPECT_EQ(k_->release(ino, fh).error, 0);
    EXPECT_EQ(server_.id_of(server_.root(), "one"), 0u) << "no name made";
}

// A stat, write or truncation of a file removed through the mount after
// its name was looked up does what a local file system does then: it
// shows the file without links, and writes a file of its own that no name
// shows, whose data its descriptors keep; its close answers 0.
TEST_F(InProcessMount, AnOpenForWritingAfterItsNameWasRemovedWritesAFileNoNameShows)
{
    const uint64_t root = repo_root();
    for (const uint32_t flags : {(uint32_t)(O_WRONLY | O_TRUNC), (uint32_t)(O_RDWR | O_TRUNC), (uint32_t)O_RDWR}) {
        SCOPED_TRACE(flags);
        file("f", "old text");
        const uint64_t ino = k_->lookup(root, "f").as<fuse_entry_out>().nodeid;
        ASSERT_EQ(k_->unlink(root, "f").error, 0);
        const vmtest::kreply_t a = k_->getattr(ino); // a stat, as the same walk's
        ASSERT_EQ(a.error, 0);
        EXPECT_EQ(a.as<fuse_attr_out>().attr.nlink, 0u);
        EXPECT_EQ(a.as<fuse_attr_out>().attr.size, 8u) << "as last known";
        const vmtest::kreply_t o = k_->open(ino, flags);
        ASSERT_EQ(o.error, 0);
        const uint64_t fh = o.as<fuse_open_out>().fh;
        EXPECT_EQ(k_->write(ino, fh, 0, "mine").error, 0);
        if ((flags & O_ACCMODE) == O_RDWR) {
            EXPECT_EQ(read_all(ino, fh), "mine");
        }
        EXPECT_EQ(k_->flush(ino, fh).error, 0);
        EXPECT_EQ(k_->release(ino, fh).error, 0);
        EXPECT_EQ(server_.id_of(server_.root(), "f"), 0u) << "no name made";
        k_->forget(ino, 1);
    }
}

// A file being written through the mount keeps the kernel's cache of its
// data at another open: dropped, a page a write has filled but not yet put
// in the container would be read again without it, and a reader shown
// zeros where completed writes put their bytes. A file no one writes here
// is read anew at an open once another client changed its container.
TEST_F(InProcessMount, AnOpenWhileTheFileIsWrittenHereKeepsTheKernelsCache)
{
    const uint64_t root = repo_root();
    file("log", "");
    const uint64_t ino = k_->lookup(root, "log").as<fuse_entry_out>().nodeid;
    const auto keeps = [](const vmtest::kreply_t &o) { return (o.as<fuse_open_out>().open_flags & FOPEN_KEEP_CACHE) != 0; };
    const vmtest::kreply_t before = k_->open(ino, O_RDONLY);
    ASSERT_EQ(before.error, 0);
    EXPECT_FALSE(keeps(before));
    const vmtest::kreply_t w = k_->open(ino, O_WRONLY | O_APPEND);
    ASSERT_EQ(w.error, 0);
    ASSERT_EQ(k_->write(ino, w.as<fuse_open_out>().fh, 0, std::string(64, 'r')).error, 0);
    const vmtest::kreply_t during = k_->open(ino, O_RDONLY);
    ASSERT_EQ(during.error, 0);
    EXPECT_TRUE(keeps(during));
    EXPECT_EQ(k_->release(ino, w.as<fuse_open_out>().fh).error, 0);
    const vmtest::kreply_t after = k_->open(ino, O_RDONLY);
    ASSERT_EQ(after.error, 0);
    EXPECT_TRUE(keeps(after)) << "the container as the writes here left it";
    std::ofstream(dir_ / "c_log", std::ios::app) << "theirs"; // another client's write
    const vmtest::kreply_t theirs = k_->open(ino, O_RDONLY);
    ASSERT_EQ(theirs.error, 0);
    EXPECT_FALSE(keeps(theirs));
    const vmtest::kreply_t again = k_->open(ino, O_RDONLY);
    ASSERT_EQ(again.error, 0);
    EXPECT_TRUE(keeps(again)) << "dropped once for their change";
    for (const auto *o : {&before, &during, &after, &theirs, &again})
        EXPECT_EQ(k_->release(ino, o->as<fuse_open_out>().fh).error, 0);
}

// A writer that opens while a reader's open is being made (its container
// asked of the server) may have writes on their way as the kernel takes
// the reader's answer: the kernel's cache is kept then too.
TEST_F(InProcessMount, AnOpenDuringWhichAWriterCameKeepsTheKernelsCache)
{
    const uint64_t root = repo_root();
    file("log", "");
    const uint64_t ino = k_->lookup(root, "log").as<fuse_entry_out>().nodeid;
    other_t reader;
    ASSERT_TRUE(start_held(VIEW_PROC_CLTXT, [&] { return k_->open(ino, O_RDONLY); }, &reader));
    const vmtest::kreply_t w = k_->open(ino, O_WRONLY | O_APPEND);
    ASSERT_EQ(w.error, 0);
    ASSERT_EQ(k_->write(ino, w.as<fuse_open_out>().fh, 0, std::string(64, 'r')).error, 0);
    const vmtest::kreply_t r = finish(&reader);
    ASSERT_EQ(r.error, 0);
    EXPECT_NE(r.as<fuse_open_out>().open_flags & FOPEN_KEEP_CACHE, 0u);
    EXPECT_EQ(k_->release(ino, w.as<fuse_open_out>().fh).error, 0);
    EXPECT_EQ(k_->release(ino, r.as<fuse_open_out>().fh).error, 0);
}

// The kernel's cache of a small file's data (one page) on a mount that
// writes through (no writeback cache), as the FUSE module keeps it, played
// against the mount: what it was shown of the file, whether the mount took
// its offer to drop the pages when their modification time moves
// (FUSE_AUTO_INVAL_DATA), and what an open, attributes, a read and a
// write do to the page. A drop the kernel decides may land later (the
// callers say when).
class kernel_cache_t {
public:
    static constexpr size_t PAGE = 4096;

    kernel_cache_t(vmtest::FakeKernel &k, uint64_t ino, const fuse_attr &shown)
        : k_(k), ino_(ino), auto_inval_((k.init().flags & FUSE_AUTO_INVAL_DATA) != 0)
    {
        (void)take(shown);
    }
    // An open: its handle, and whether the kernel drops the pages for it.
    uint64_t open(uint32_t flags, bool *drops)
    {
        const vmtest::kreply_t o = k_.open(ino_, flags);
        EXPECT_EQ(o.error, 0);
        *drops = (o.as<fuse_open_out>().open_flags & FOPEN_KEEP_CACHE) == 0;
        return o.as<fuse_open_out>().fh;
    }
    uint64_t open(uint32_t flags)
    {
        bool drops = false;
        const uint64_t fh = open(flags, &drops);
        if (drops)
            drop();
        return fh;
    }
    void release(uint64_t fh) { EXPECT_EQ(k_.release(ino_, fh).error, 0); }
    // A stat: whether the kernel drops the pages for what it is shown
    // (another size; another time, when asked to).
    bool stat()
    {
        const vmtest::kreply_t a = k_.getattr(ino_);
        EXPECT_EQ(a.error, 0);
        return take(a.as<fuse_attr_out>().attr);
    }
    void drop() { cached_ = false; }
    // A read of the file whole through fh: the page asked of the mount
    // when not cached (zeros past what it gave).
    std::string read(uint64_t fh)
    {
        if (!cached_) {
            const vmtest::kreply_t r = k_.read(ino_, fh, 0, PAGE);
            page_.assign(r.body.begin(), r.body.end());
            page_.resize(PAGE, '\0');
            cached_ = true;
        }
        return page_.substr(0, size_);
    }
    // An append through fh, in two steps: its bytes copied into the page
    // when cached, then its write sent to the mount (it returns).
    void copy(const std::string &data)
    {
        if (cached_)
            page_.replace(size_, data.size(), data);
    }
    void send(uint64_t fh, const std::string &data)
    {
        ASSERT_EQ(k_.write(ino_, fh, size_, data).error, 0);
        size_ += data.size();
    }
    void append(uint64_t fh, const std::string &data)
    {
        copy(data);
        send(fh, data);
    }

private:
    bool take(const fuse_attr &a)
    {
        const bool drop = a.size != size_ || (auto_inval_ && (a.mtime != mtime_ || a.mtimensec != mtime_ns_));
        size_ = a.size;
        mtime_ = a.mtime;
        mtime_ns_ = a.mtimensec;
        return drop;
    }

    vmtest::FakeKernel &k_;
    uint64_t ino_;
    bool auto_inval_;
    uint64_t size_ = 0, mtime_ = 0;
    uint32_t mtime_ns_ = 0;
    bool cached_ = false;
    std::string page_;
};

// A reader that opens after an append returned reads it, however another
// process's drop of the kernel's pages races the append: a drop decided
// before the append was under way (a stat's attributes checked, another
// reader's open answered) lands after the append has filled the cached
// page, and a read before the write is here takes the page again from the
// container, without it. That page, with zeros where the append is, is
// what the reader after the append would read: so the kernel is to drop
// no pages for what writes here change, neither for the time they move
// nor at an open of a container only they changed.
TEST_F(InProcessMount, AReaderAfterAnAppendReadsItThoughADropRacedTheAppend)
{
    const std::string one(64, '1'), two(64, '2');
    struct {
        const char *what;
        bool closes; // the writer closes before it, and opens again to append
        // Decides a drop before the append: whether it is made.
        std::function<bool(kernel_cache_t &)> decide;
    } const cases[] = {
        {"a stat", false, [](kernel_cache_t &k) { return k.stat(); }},
        {"a reader's open while the writer was away", true,
         [](kernel_cache_t &k) {
             bool drops = false;
             k.release(k.open(O_RDONLY, &drops)); // its answer taken late
             return drops;
         }},
    };
    const uint64_t root = repo_root();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        file("log", "");
        const vmtest::kreply_t e = k_->lookup(root, "log");
        const uint64_t ino = e.as<fuse_entry_out>().nodeid;
        kernel_cache_t kernel(*k_, ino, e.as<fuse_entry_out>().attr);
        uint64_t w = kernel.open(O_WRONLY | O_APPEND);
        kernel.append(w, one); // the page not cached: nothing copied
        const uint64_t r = kernel.open(O_RDONLY);
        EXPECT_EQ(kernel.read(r), one);
        kernel.release(r);

        if (c.closes)
            kernel.release(w);
        const bool drops = c.decide(kernel);
        if (c.closes)
            w = kernel.open(O_WRONLY | O_APPEND);
        const uint64_t reader = kernel.open(O_RDONLY); // has the page cached before the append
        EXPECT_EQ(kernel.read(reader), one);
        kernel.copy(two); // the append fills the cached page; its write is on its way
        if (drops)
            kernel.drop();
        kernel.read(reader); // the page before the write is here
        kernel.send(w, two); // here: the append returns
        kernel.release(reader);

        const uint64_t after = kernel.open(O_RDONLY);
        EXPECT_EQ(kernel.read(after), one + two) << "the reader after the append reads it";
        kernel.release(after);
        kernel.release(w);
        k_->unlink(root, "log");
        k_->forget(ino, 1);
    }
}

// A close whose size reaches the server just after another process's
// removal of the name answers 0, as the close of a removed file does
// (the removal's answer still on its way: the mount does not know yet).
TEST_F(InProcessMount, ACloseRacingARemovalOfItsNameAnswersZero)
{
    const uint64_t root = repo_root();
    file("f", "");
    const uint64_t ino = k_->lookup(root, "f").as<fuse_entry_out>().nodeid;
    const vmtest::kreply_t o = k_->open(ino, O_WRONLY);
    ASSERT_EQ(o.error, 0);
    const uint64_t fh = o.as<fuse_open_out>().fh;
    ASSERT_EQ(k_->write(ino, fh, 0, std::string(100, 'x')).error, 0);
    other_t unlinker;
    ASSERT_TRUE(start_held(VIEW_PROC_REMOVE, [&] { return k_->unlink(root, "f"); }, &unlinker));
    EXPECT_EQ(k_->flush(ino, fh).error, 0);
    EXPECT_EQ(finish(&unlinker).error, 0);
    EXPECT_EQ(k_->fsync(ino, fh).error, 0);
    EXPECT_EQ(k_->release(ino, fh).error, 0);
}

// A removal of an open file's name here that got no answer (the server
// went away under it) may have been made: when the server no longer knows
// the file, it went with that removal, and its close and fsync answer 0,
// as a removed file's do; when the removal was not made, the close sends
// the size as ever.
TEST_F(InProcessMount, ACloseAfterARemovalThatGotNoAnswerAnswersAsTheRemovalWent)
{
    const uint64_t root = repo_root();
    struct {
        const char *what;
        uint32_t proc;
        bool made;
    } const cases[] = {
        {"an unlink made", VIEW_PROC_REMOVE, true},
        {"an unlink not made", VIEW_PROC_REMOVE, false},
        {"a rename onto its name made", VIEW_PROC_RENAME, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t id = file("f", "");
        file("g", "new");
        const uint64_t ino = k_->lookup(root, "f").as<fuse_entry_out>().nodeid;
        const vmtest::kreply_t o = k_->open(ino, O_WRONLY);
        ASSERT_EQ(o.error, 0);
        const uint64_t fh = o.as<fuse_open_out>().fh;
        ASSERT_EQ(k_->write(ino, fh, 0, std::string(100, 'x')).error, 0);
        server_.drop_next(c.proc);
        const vmtest::kreply_t changed =
            c.proc == VIEW_PROC_REMOVE ? k_->unlink(root, "f") : k_->rename(root, "g", root, "f");
        EXPECT_EQ(changed.error, -EIO);
        if (c.made && c.proc == VIEW_PROC_REMOVE)
            server_.remove(id);
        else if (c.made)
            server_.replace(id); // the name names the file renamed onto it
        EXPECT_EQ(k_->flush(ino, fh).error, 0);
        EXPECT_EQ(k_->fsync(ino, fh).error, 0);
        if (!c.made) {
            EXPECT_EQ(server_.obj(id).size, 100u) << "the size reached the server";
        }
        EXPECT_EQ(k_->release(ino, fh).error, 0);
        k_->forget(ino, 1);
        for (const char *name : {"f", "g"})
            if (const uint32_t left = server_.id_of(server_.root(), name))
                server_.remove(left);
    }
}

// A lookup the server answered before a close's size reached it, whose
// answer comes after the close's, is older than what the mount knows: its
// size is not taken (the kernel would cut the file it caches to it).
TEST_F(InProcessMount, AnAnswerOlderThanACloseDoesNotUndoItsSize)
{
    const uint64_t root = repo_root();
    const vmtest::kreply_t made = k_->create(root, "lock", O_WRONLY | O_CREAT | O_EXCL, S_IFREG | 0644);
    ASSERT_EQ(made.error, 0);
    const uint64_t ino = made.as<fuse_entry_out>().nodeid;
    fuse_open_out opened{}; // after the entry
    memcpy(&opened, made.body.data() + sizeof(fuse_entry_out), sizeof opened);
    const uint64_t wfh = opened.fh;
    ASSERT_EQ(k_->write(ino, wfh, 0, "ab").error, 0);
    other_t looker;
    ASSERT_TRUE(start_held(VIEW_PROC_LOOKUP, [&] { return k_->lookup(root, "lock"); }, &looker));
    EXPECT_EQ(k_->flush(ino, wfh).error, 0);
    const vmtest::kreply_t seen = finish(&looker);
    ASSERT_EQ(seen.error, 0);
    EXPECT_EQ(seen.as<fuse_entry_out>().attr.size, 2u) << "the close's size stands";
    EXPECT_EQ(k_->getattr(ino).as<fuse_attr_out>().attr.size, 2u);
    EXPECT_EQ(k_->release(ino, wfh).error, 0);
}

// Two sizes of one file on their way at once (an fsync's, then a close's
// after one more write) would reach the server in either order: the close
// sends once the fsync's is answered, and the server is left with the
// later size, not the older one made last.
TEST_F(InProcessMount, SizesOfAFileReachTheServerInTheOrderWritten)
{
    const uint64_t root = repo_root();
    const uint32_t id = file("log", "");
    const uint64_t ino = k_->lookup(root, "log").as<fuse_entry_out>().nodeid;
    const vmtest::kreply_t o = k_->open(ino, O_WRONLY | O_APPEND);
    ASSERT_EQ(o.error, 0);
    const uint64_t fh = o.as<fuse_open_out>().fh;
    ASSERT_EQ(k_->write(ino, fh, 0, "first record").error, 0);
    other_t syncer;
    server_.hold_next_unmade(VIEW_PROC_SETATTR);
    syncer.server = &server_;
    syncer.t = std::thread([&] {
        syncer.reply = k_->fsync(ino, fh);
        syncer.done = true;
        server_.poke();
    });
    ASSERT_TRUE(server_.wait_held([&] { return syncer.done.load(); }));
    ASSERT_EQ(k_->write(ino, fh, 12, ", second one").error, 0);
    other_t closer;
    closer.server = &server_;
    closer.t = std::thread([&] {
        closer.reply = k_->flush(ino, fh);
        closer.done = true;
    });
    // The close is answered, or waits for the fsync's size: found by state.
    for (;;) {
        {
            vm::mount_lock_t g(m_->mu);
            if (closer.done || vm::find_node(m_, ino)->queued > 0)
                break;
        }
        std::this_thread::yield();
    }
    EXPECT_EQ(finish(&syncer).error, 0);
    EXPECT_EQ(finish(&closer).error, 0);
    EXPECT_EQ(server_.obj(id).size, 24u) << "the later size stands";
    EXPECT_EQ(k_->release(ino, fh).error, 0);
    EXPECT_EQ(server_.obj(id).size, 24u);
}

// A time held while the file was open for writing, sent by the writer's
// release, is on its way when an O_TRUNC open truncates the file: the
// truncation (its new time) reaches the server after it, and the old time
// does not land last. So for a time its owner sets meanwhile (not held).
TEST_F(InProcessMount, AHeldTimeOnItsWayLandsBeforeALaterChangeOfIt)
{
    const uint64_t root = repo_root();
    struct {
        const char *what;
        std::function<vmtest::kreply_t(uint64_t ino)> later;
        int32_t mtime;
    } const cases[] = {
        {"an O_TRUNC open", [this](uint64_t ino) { return k_->open(ino, O_WRONLY | O_TRUNC); }, -1},
        {"a time its owner sets",
         [this](uint64_t ino) {
             fuse_setattr_in in{};
             in.valid = FATTR_MTIME;
             in.mtime = 1650000000;
             k_->as({4321, 4321, 0});
             vmtest::kreply_t r = k_->setattr(ino, in);
             k_->as({});
             return r;
         },
         1650000000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "t" + std::to_string(&c - cases);
        vmtest::fobj_t o; // another user's, written by root
        o.parent = server_.root();
        o.name = name;
        o.uid = o.gid = 4321;
        o.size = 5;
        o.container = "c_" + name;
        std::ofstream(dir_ / o.container) << "12345";
        const uint32_t id = server_.add(o);
        const uint64_t ino = k_->lookup(root, name).as<fuse_entry_out>().nodeid;
        const vmtest::kreply_t w = k_->open(ino, O_WRONLY | O_APPEND);
        ASSERT_EQ(w.error, 0);
        const uint64_t wfh = w.as<fuse_open_out>().fh;
        ASSERT_EQ(k_->write(ino, wfh, 5, "678").error, 0);
        ASSERT_EQ(k_->flush(ino, wfh).error, 0);
        fuse_setattr_in times{};
        times.valid = FATTR_MTIME | FATTR_ATIME;
        times.mtime = times.atime = 1600000000;
        ASSERT_EQ(k_->setattr(ino, times).error, 0);
        EXPECT_NE(server_.obj(id).mtime.tv_sec, 1600000000) << "held while written";

        other_t releaser;
        releaser.server = &server_;
        server_.hold_next_unmade(VIEW_PROC_SETATTR);
        releaser.t = std::thread([&] {
            releaser.reply = k_->release(ino, wfh);
            releaser.done = true;
            server_.poke();
        });
        ASSERT_TRUE(server_.wait_held([&] { return releaser.done.load(); }));
        other_t later;
        later.server = &server_;
        later.t = std::thread([&] {
            later.reply = c.later(ino);
            later.done = true;
        });
        // The later change is answered, or waits for the release's: found by state.
        for (;;) {
            {
                vm::mount_lock_t g(m_->mu);
                if (later.done || vm::find_node(m_, ino)->queued > 0)
                    break;
            }
            std::this_thread::yield();
        }
        EXPECT_EQ(finish(&releaser).error, 0);
        const vmtest::kreply_t r = finish(&later);
        ASSERT_EQ(r.error, 0);
        const vmtest::fobj_t now = server_.obj(id);
        if (c.mtime < 0) {
            EXPECT_GT(now.mtime.tv_sec, 1600000000) << "the truncation's time stands";
            EXPECT_EQ(now.size, 0u);
            EXPECT_EQ(k_->release(ino, r.as<fuse_open_out>().fh).error, 0);
        } else {
            EXPECT_EQ(now.mtime.tv_sec, c.mtime) << "the later time stands";
        }
    }
}

// A lookup the server answers while another process's create of the name
// is on its way (a revalidation, which holds no lock of the directory)
// may find it absent: that answer is not kept past the create, else the
// name shows absent while the file is there (an open without O_CREAT
// answering ENOENT, one with it EEXIST).
TEST_F(InProcessMount, AnAbsentAnswerRacingACreateOfTheNameIsNotKept)
{
    const uint64_t root = repo_root();
    other_t creator;
    creator.server = &server_;
    server_.hold_next_unmade(VIEW_PROC_CREATE);
    creator.t = std::thread([&] {
        creator.reply = k_->create(root, "x", O_WRONLY | O_CREAT | O_EXCL, S_IFREG | 0644);
        creator.done = true;
        server_.poke();
    });
    ASSERT_TRUE(server_.wait_held([&] { return creator.done.load(); }));
    EXPECT_EQ(k_->lookup(root, "x").as<fuse_entry_out>().nodeid, 0u) << "not made yet";
    const vmtest::kreply_t made = finish(&creator);
    ASSERT_EQ(made.error, 0);
    const uint64_t ino = made.as<fuse_entry_out>().nodeid;
    fuse_open_out opened{};
    memcpy(&opened, made.body.data() + sizeof(fuse_entry_out), sizeof opened);
    EXPECT_EQ(k_->release(ino, opened.fh).error, 0);
    EXPECT_EQ(k_->lookup(root, "x").as<fuse_entry_out>().nodeid, ino) << "made: asked again";
}

// A create without O_EXCL of a name the kernel held absent, which another
// client made meanwhile, opens the file there, truncated when asked, as a
// local file system does: the server's EEXIST answers ESTALE, the kernel's
// cue to look the name up again and open what it finds (played here).
// With O_EXCL it stays EEXIST, and so does a name no lookup shows.
TEST_F(InProcessMount, ACreateWithoutOExclOfANameMadeMeanwhileOpensTheFileThere)
{
    const uint64_t root = repo_root();
    EXPECT_EQ(k_->lookup(root, "y").as<fuse_entry_out>().nodeid, 0u);
    const uint32_t id = file("y", "theirs");
    EXPECT_EQ(k_->create(root, "y", O_WRONLY | O_CREAT | O_EXCL, S_IFREG | 0644).error, -EEXIST);
    EXPECT_EQ(k_->create(root, "y", O_WRONLY | O_CREAT | O_TRUNC, S_IFREG | 0644).error, -ESTALE);
    const uint64_t ino = k_->lookup(root, "y").as<fuse_entry_out>().nodeid;
    ASSERT_NE(ino, 0u) << "looked up again, the name is there";
    const vmtest::kreply_t o = k_->open(ino, O_WRONLY | O_TRUNC);
    ASSERT_EQ(o.error, 0);
    EXPECT_EQ(container("y"), "");
    EXPECT_EQ(server_.obj(id).size, 0u);
    EXPECT_EQ(k_->release(ino, o.as<fuse_open_out>().fh).error, 0);

    // A name the server calls taken that no lookup shows would be created
    // again at each look: EEXIST stays.
    server_.fail_next(VIEW_PROC_CREATE, TBS_ST_EEXIST);
    EXPECT_EQ(k_->create(root, "hidden", O_WRONLY | O_CREAT | O_TRUNC, S_IFREG | 0644).error, -EEXIST);
}

// A name looked up or listed in a directory that was removed (by another
// client, or here while the call was on its way) is not there, as in a
// removed directory on a local file system (its listing ENOENT, which the
// C library's readdir takes as the end; open, it shows no links); one whose
// name another directory took answers ESTALE, for the kernel to look the
// way up again.
TEST_F(InProcessMount, ANameInARemovedDirectoryIsNotThere)
{
    const uint64_t root = repo_root();
    struct {
        const char *what;
        bool through_mount, replaced;
    } const cases[] = {
        {"removed by another client", false, false},
        {"removed here while the lookup was on its way", true, false},
        {"replaced by another client", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "d" + std::to_string(&c - cases);
        const uint32_t id = view_dir(name);
        const uint64_t d = k_->lookup(root, name).as<fuse_entry_out>().nodeid;
        ASSERT_NE(d, 0u);
        const vmtest::kreply_t od = k_->opendir(d);
        ASSERT_EQ(od.error, 0);
        const uint64_t fh = od.as<fuse_open_out>().fh;
        vmtest::kreply_t r;
        if (c.through_mount) {
            other_t looker;
            looker.server = &server_;
            server_.hold_next_unmade(VIEW_PROC_LOOKUP);
            looker.t = std::thread([&] {
                looker.reply = k_->lookup(d, "x");
                looker.done = true;
                server_.poke();
            });
            ASSERT_TRUE(server_.wait_held([&] { return looker.done.load(); }));
            ASSERT_EQ(k_->rmdir(root, name).error, 0);
            r = finish(&looker);
        } else {
            if (c.replaced)
                server_.replace(id);
            else
                server_.remove(id);
            r = k_->lookup(d, "x");
        }
        const int expected = c.replaced ? -ESTALE : -ENOENT;
        EXPECT_EQ(r.error, expected);
        EXPECT_EQ(k_->readdirplus(d, fh, 0).error, expected);
        // Open here, a removed directory shows as one: no links.
        const vmtest::kreply_t a = k_->getattr(d);
        EXPECT_EQ(a.error, c.replaced ? -ESTALE : 0);
        if (a.error == 0) {
            EXPECT_EQ(a.as<fuse_attr_out>().attr.nlink, 0u);
        }
        // Nor is a name made, removed or moved there (a process whose
        // working directory was removed meets these).
        EXPECT_EQ(k_->mkdir(d, "m", 0755).error, expected);
        EXPECT_EQ(k_->create(d, "c", O_CREAT | O_WRONLY, 0644).error, expected);
        EXPECT_EQ(k_->unlink(d, "x").error, expected);
        EXPECT_EQ(k_->rmdir(d, "x").error, expected);
        EXPECT_EQ(k_->rename(d, "x", root, name + "y").error, expected);
        k_->releasedir(d, fh);
        k_->forget(d, 1);
    }
}

// A change that takes rights away from a file open for writing reaches the
// server before its call returns, even while a close's size is on its
// way: held in the mount, it would be lost with it. One that takes none
// is held, to go with the size.
TEST_F(InProcessMount, AChangeTakingRightsAwayReachesTheServerBeforeItReturns)
{
    const uint64_t root = repo_root();
    struct {
        const char *what;
        uint32_t valid;
        uint32_t mode, uid;
        bool at_once;
    } const cases[] = {
        {"a mode bit removed", FATTR_MODE, S_IFREG | 0600, 0, true},
        {"another owner", FATTR_UID, 0, 4321, true},
        {"a mode bit added", FATTR_MODE, S_IFREG | 0664, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "r" + std::to_string(&c - cases);
        const uint32_t id = file(name, "");
        const uint64_t ino = k_->lookup(root, name).as<fuse_entry_out>().nodeid;
        const vmtest::kreply_t o = k_->open(ino, O_WRONLY);
        ASSERT_EQ(o.error, 0);
        const uint64_t fh = o.as<fuse_open_out>().fh;
        ASSERT_EQ(k_->write(ino, fh, 0, "data").error, 0);
        other_t closer;
        ASSERT_TRUE(start_held(VIEW_PROC_SETATTR, [&] { return k_->flush(ino, fh); }, &closer));
        fuse_setattr_in in{};
        in.valid = c.valid | FATTR_FH;
        in.fh = fh;
        in.mode = c.mode;
        in.uid = c.uid;
        const vmtest::kreply_t r = k_->setattr(ino, in);
        ASSERT_EQ(r.error, 0);
        const vmtest::fobj_t now = server_.obj(id);
        if (c.at_once)
            EXPECT_TRUE(now.mode == 0600 || now.uid == 4321) << "the server has it as the call returns";
        else
            EXPECT_EQ(now.mode, 0644u) << "held, to go with the size";
        EXPECT_EQ(finish(&closer).error, 0);
        EXPECT_EQ(k_->release(ino, fh).error, 0);
        const vmtest::fobj_t after = server_.obj(id);
        EXPECT_EQ(after.size, 4u);
        EXPECT_EQ(after.mode, (c.valid & FATTR_MODE) ? (c.mode & 07777) : 0644u);
        EXPECT_EQ(after.uid, c.uid);
        const vmtest::kreply_t a = k_->getattr(ino);
        EXPECT_EQ(a.as<fuse_attr_out>().attr.mode & 07777, after.mode) << "shown as the server has it";
        EXPECT_EQ(a.as<fuse_attr_out>().attr.size, 4u);
    }
}

} // namespace
