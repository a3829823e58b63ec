// Listings in process: a directory's listing kept to answer lookups and
// listings, and the changes made through the mount that end it, before
// and while it is fetched.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/view/mount/vm_fake_kernel.h"
#include "tests/view/mount/vm_fake_server.h"
#include "tests/view/mount/vm_inprocess.h"

namespace {

using vmtest::InProcessMount;

// The names a listing of dir from its start gives.
std::vector<std::string> listed_names(vmtest::FakeKernel &k, uint64_t dir)
{
    const uint64_t fh = k.opendir(dir).as<fuse_open_out>().fh;
    std::vector<std::string> names;
    for (const auto &e : vmtest::FakeKernel::entries_plus(k.readdirplus(dir, fh, 0)))
        names.push_back(e.name);
    k.releasedir(dir, fh);
    return names;
}

// A rename is counted against every listing kept (the mount does not
// tell which directories it changes): the listing kept of a directory
// whose name it moved answers neither a lookup nor a listing after it.
TEST_F(InProcessMount, AListingKeptGoesWithARenameCountedAgainstEveryListing)
{
    const uint32_t wid = view_dir("w");
    const uint64_t w = k_->lookup(repo_root(), "w").as<fuse_entry_out>().nodeid;
    for (const char *n : {"a", "b", "c"})
        file(n, "x", true, wid);
    for (const bool by_lookup : {true, false}) {
        SCOPED_TRACE(by_lookup ? "a lookup" : "a listing");
        const std::string from = by_lookup ? "a" : "b", to = by_lookup ? "z" : "y";
        // Two names looked up in a row: the second brings the listing, kept.
        ASSERT_NE(k_->lookup(w, "c").as<fuse_entry_out>().nodeid, 0u);
        ASSERT_NE(k_->lookup(w, from).as<fuse_entry_out>().nodeid, 0u);
        const size_t listings = server_.count(VIEW_PROC_READDIR_PLUS);
        ASSERT_EQ(k_->rename(w, from, w, to).error, 0);
        if (by_lookup) {
            EXPECT_EQ(k_->lookup(w, from).as<fuse_entry_out>().nodeid, 0u) << "renamed away";
            EXPECT_NE(k_->lookup(w, to).as<fuse_entry_out>().nodeid, 0u);
        } else {
            const std::vector<std::string> names = listed_names(*k_, w);
            EXPECT_EQ(std::count(names.begin(), names.end(), from), 0) << "renamed away";
            EXPECT_EQ(std::count(names.begin(), names.end(), to), 1);
            EXPECT_EQ(server_.count(VIEW_PROC_READDIR_PLUS), listings + 1) << "listed anew";
        }
    }
}

// A listing fetched for a lookup while a change of the directory's names
// was made here (the kernel revalidates a name without the directory's
// lock) may be older than the change: it answers neither that lookup nor
// a later one, whether the change counts against the directory's listing
// (a removal in it) or against every listing (a rename).
TEST_F(InProcessMount, AListingFetchedWhileANameChangedAnswersNoLookup)
{
    const uint32_t wid = view_dir("w");
    const uint64_t w = k_->lookup(repo_root(), "w").as<fuse_entry_out>().nodeid;
    struct {
        const char *what;
        std::function<void(const std::string &name)> change;
    } const cases[] = {
        {"removed", [&](const std::string &name) { ASSERT_EQ(k_->unlink(w, name).error, 0); }},
        {"renamed away", [&](const std::string &name) { ASSERT_EQ(k_->rename(w, name, w, name + "2").error, 0); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = std::string("x_") + (&c == cases ? "rm" : "mv");
        file(name, "x", true, wid);
        // The first lookup goes alone; the second, of the same name (the
        // kernel revalidating it), brings the listing, held at the server.
        ASSERT_NE(k_->lookup(w, name).as<fuse_entry_out>().nodeid, 0u);
        other_t looker;
        ASSERT_TRUE(start_held(VIEW_PROC_READDIR_PLUS, [&] { return k_->lookup(w, name); }, &looker));
        c.change(name);
        const vmtest::kreply_t seen = finish(&looker);
        ASSERT_EQ(seen.error, 0);
        EXPECT_EQ(seen.as<fuse_entry_out>().nodeid, 0u) << "gone before its answer came";
        EXPECT_EQ(k_->lookup(w, name).as<fuse_entry_out>().nodeid, 0u);
    }
}

// The kernel may keep a directory's listing while the names its last
// listing from the start brought live: after that it would look each name
// up on its own, where a listing anew brings them all in one call. One of
// a directory the server does not call cacheable it never keeps.
TEST_F(InProcessMount, TheKernelKeepsAListingOnlyWhileItsNamesLive)
{
    vmtest::fobj_t asked;
    asked.parent = server_.root();
    asked.name = "asked";
    asked.type = TBS_FTYPE_DIR;
    asked.mode = 0755;
    asked.cacheable = false;
    server_.add(asked);
    view_dir("kept");
    const uint64_t root = repo_root();
    const auto opened = [&](uint64_t dir, bool list) {
        const vmtest::kreply_t o = k_->opendir(dir);
        EXPECT_EQ(o.error, 0);
        const uint64_t fh = o.as<fuse_open_out>().fh;
        if (list) {
            EXPECT_EQ(k_->readdirplus(dir, fh, 0).error, 0);
        }
        k_->releasedir(dir, fh);
        const uint32_t flags = o.as<fuse_open_out>().open_flags;
        return std::make_pair((flags & FOPEN_CACHE_DIR) != 0, (flags & FOPEN_KEEP_CACHE) != 0);
    };
    const uint64_t kept = k_->lookup(root, "kept").as<fuse_entry_out>().nodeid;
    EXPECT_EQ(opened(kept, true), std::make_pair(true, false)) << "no listing yet";
    EXPECT_EQ(opened(kept, false), std::make_pair(true, true));
    clock_.advance((long long)ENTRY_S);
    EXPECT_EQ(opened(kept, false), std::make_pair(true, false)) << "its names outlived";
    const uint64_t not_kept = k_->lookup(root, "asked").as<fuse_entry_out>().nodeid;
    EXPECT_EQ(opened(not_kept, true), std::make_pair(false, false));
    EXPECT_EQ(opened(not_kept, false), std::make_pair(false, false));
}

} // namespace
