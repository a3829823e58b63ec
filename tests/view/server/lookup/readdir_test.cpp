// Directory listings in-process against the repository double and a real
// view database: paging by cookie, the merge of repository and view names
// (one name shown per pair, both in extended reads), what an invalidation
// re-reads, the budget's evictions, stale covers, and the plus form's
// attribute parts (long links, entries without object data at every size).
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/view/server/lookup/readdir_cache.h"
#include "tests/view/server/lookup/lookup_site.h"

using namespace lookuptest;

namespace {

// One decoded directory entry. The plain form fills only entno, cookie and name; the state, oids
// and text keep their zero defaults there, so checks on those fields mean something only for
// entries decoded by ext.
struct listed {
    std::string name;
    uint32_t entno = 0, cookie = 0, state = 0;
    tbs_oid_t elem_oid{}, obj_oid{};
    uint32_t text_len = 0;
    std::string text;
};

// The outcome of one page, or of a whole directory when all_pages builds it. The status starts at
// -1, so an answer that was never completed cannot pass for success.
struct answer {
    tbs_status_t st = -1;
    std::vector<listed> entries;
    uint32_t next = 0, bytes = 0;
    int eof = 0;
    std::vector<std::string> names() const
    {
        std::vector<std::string> n;
        for (const listed &l : entries)
            n.push_back(l.name);
        return n;
    }
    // Returns the first entry of that name, or nullptr. Where a name is listed twice this is the
    // earlier of the two, which is why the twin checks walk the entries themselves. The pointer is
    // into entries, so it lasts only as long as the answer does.
    const listed *find(const std::string &n) const
    {
        for (const listed &l : entries)
            if (l.name == n)
                return &l;
        return nullptr;
    }
};

// Copied with memcpy because the buffer is a plain char array with no alignment promised for a
// wider read; the bytes are taken in the host's order.
uint32_t u32(const char *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
uint16_t u16(const char *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// Calls the readdir operations directly and unpacks their buffers into answers. The packing is
// checked while it is decoded, so a test that only compares names also verifies entry lengths and
// bounds.
class Readdir : public LookupSite {
protected:
    // Procedure 10's operation into a buffer of exactly size + 1 bytes.
    answer plain(cache_obj *dir, uint32_t cookie, uint32_t size, int elem_side = 0)
    {
        view_fhandle_t fh{};
        (void)makehandle(dir, elem_side, &fh);
        std::vector<char> buf(size + 1);
        answer a;
        a.st = view_ops_readdir(&ctx, &fh, cookie, size, &a.next, &a.bytes, &a.eof, buf.data());
        // A failed call yields no entries: the status is tested before the buffer is looked at, so
        // its contents do not matter then.
        for (uint32_t off = 0; a.st == 0 && off < a.bytes;) {
            listed l;
            l.entno = u32(&buf[off]);
            l.cookie = u32(&buf[off + 4]);
            const uint16_t reclen = u16(&buf[off + 8]), nl = u16(&buf[off + 10]);
            l.name.assign(&buf[off + 12], nl);
            // Twelve header bytes, the name and its terminating NUL, rounded up to a multiple of
            // four. A 1-byte name gives 17 & ~3 = 16, a 3-byte name still fits 16, and a 4-byte
            // name takes 20.
            EXPECT_EQ((nl + 16u) & ~3u, reclen);
            EXPECT_EQ('\0', buf[off + 12 + nl]);
            a.entries.push_back(l);
            off += reclen;
        }
        return a;
    }

    // Procedures 14 (plus 0) and 135 (plus 1).
    answer ext(cache_obj *dir, uint32_t cookie, uint32_t size, const char *name, uint32_t flags, int plus,
               int elem_side = 0)
    {
        view_fhandle_t fh{};
        (void)makehandle(dir, elem_side, &fh);
        std::vector<char> buf(size + 1);
        answer a;
        // Both procedures take the same arguments and share the entry layout; the plus form
        // appends an attribute part to each entry, which the loop below has to step over.
        a.st = plus ? view_ops_readdir_plus(&ctx, &fh, cookie, name, flags, size, &a.next, &a.bytes, &a.eof, buf.data())
                    : view_ops_readdir_ext(&ctx, &fh, cookie, name, flags, size, &a.next, &a.bytes, &a.eof, buf.data());
        for (uint32_t off = 0; a.st == 0 && off < a.bytes;) {
            listed l;
            l.entno = u32(&buf[off]);
            l.cookie = u32(&buf[off + 4]);
            l.state = u32(&buf[off + 8]);
            memcpy(&l.elem_oid, &buf[off + 16], 16);
            memcpy(&l.obj_oid, &buf[off + 36], 16);
            const uint16_t nl = u16(&buf[off + 56]);
            l.name.assign(&buf[off + 58], nl);
            // The name starts at byte 58 and has one more byte after it, rounded up to four: "."
            // takes 63 & ~3 = 60 bytes and ".." takes 64.
            off += (nl + 62u) & ~3u;
            if (plus) {
                // The offset has already moved past the name part, so 412 and 414 count from the
                // start of the attribute part.
                l.text_len = u16(&buf[off + 412]);
                l.text.assign(&buf[off + 414], l.text_len);
                // The attribute part is 414 bytes, the text and one more byte, rounded up to four:
                // 416 with no text, 420 for a 5-byte text.
                off += (l.text_len + 418u) & ~3u;
            }
            // Checked after the advance, so the padding of the last entry must also lie within the
            // byte count the call reported.
            EXPECT_LE(off, a.bytes);
            a.entries.push_back(l);
        }
        return a;
    }

    // Pages through a whole directory at one size: the names, or the status
    // of the first failing page.
    answer all_pages(cache_obj *dir, uint32_t size, int kind, uint32_t flags = 7)
    {
        answer all;
        uint32_t cookie = 0;
        // The page limit turns a cursor that stops advancing into a test failure instead of an
        // endless loop. In that case the status stays -1.
        for (int page = 0; page < 1000; page++) {
            // Kind 0 is the plain form, 1 the extended and 2 the plus form; flags matter only to
            // the last two.
            answer a = kind == 0 ? plain(dir, cookie, size) : ext(dir, cookie, size, "", flags, kind == 2);
            if (a.st != 0) {
                // Entries gathered from earlier pages stay in the answer, so callers must look at
                // the status before comparing names.
                all.st = a.st;
                return all;
            }
            for (listed &l : a.entries) {
                // Compared with the cookie the page was asked for: an entry at or below it would
                // have been listed already by an earlier page.
                EXPECT_GT(l.cookie, cookie) << l.name;
                all.entries.push_back(l);
            }
            cookie = a.next;
            if (a.eof) {
                all.st = 0;
                all.eof = 1;
                return all;
            }
        }
        ADD_FAILURE() << "never reached the end";
        return all;
    }

    // The listing record hanging off the directory object, or nullptr when none is cached. Tests
    // use it to tell a record that was kept from one that was evicted or flushed.
    static rd_record *record(cache_obj *dir) { return static_cast<rd_record *>(dir->readdir_list); }
};

// What directory "d" lists after its two dot entries when the test adds nothing of its own. The
// order counts, since the tests compare whole vectors.
const std::vector<std::string> D_NAMES = {"e", "f", "co", "new", "gone", "none1", "wo"};

TEST_F(Readdir, PagesByCookieAndAnswersFromTheCacheAfterwards)
{
    start();
    held d(walk({"d"}));
    ASSERT_NE(nullptr, d.get());

    // Exactly two entries fit: "." and ".." take 16 bytes each, so the page is full at 32 and the
    // cursor stands at 2.
    answer a = plain(d.get(), 0, 32);
    ASSERT_EQ(0, a.st);
    EXPECT_EQ((std::vector<std::string>{".", ".."}), a.names());
    EXPECT_EQ(0, a.eof);
    EXPECT_EQ(2u, a.next);

    answer rest = plain(d.get(), 2, 4096);
    ASSERT_EQ(0, rest.st);
    EXPECT_EQ(D_NAMES, rest.names());
    EXPECT_EQ(1, rest.eof);
    EXPECT_EQ(120u, rest.find("f")->entno) << "the entry number is the name's object";
    EXPECT_EQ(rest.entries.back().cookie, rest.next);

    // Past the end: nothing and the end; too small for the entry due: 1072.
    answer past = plain(d.get(), rest.next, 4096);
    EXPECT_EQ(0, past.st);
    EXPECT_TRUE(past.entries.empty());
    EXPECT_EQ(1, past.eof);
    // The entry due after cookie 2 is "e", which needs 16 bytes, so 12 cannot hold it. The next
    // call fails likewise, as "." does not fit into 8.
    EXPECT_EQ(TBS_ST_EINVAL, plain(d.get(), 2, 12).st);
    EXPECT_EQ(TBS_ST_EINVAL, plain(d.get(), 0, 8).st);

    // Small pages give the same listing, each cookie after the last.
    const size_t listings = calls(17);
    // The longest name, "none1", needs 21 & ~3 = 20 bytes, so 20 is the smallest size that can get
    // through the directory. At 36 a page can hold a 16-byte and a 20-byte entry together.
    for (uint32_t size : {20u, 24u, 36u, 100u}) {
        answer paged = all_pages(d.get(), size, 0);
        ASSERT_EQ(0, paged.st) << size;
        std::vector<std::string> want = {".", ".."};
        want.insert(want.end(), D_NAMES.begin(), D_NAMES.end());
        EXPECT_EQ(want, paged.names()) << size;
    }
    EXPECT_EQ(listings, calls(17)) << "a complete record answers without the repository";
    EXPECT_GT(lookup_cache.readdir_cache_stats.hits, 0u);
    EXPECT_EQ(1u, lookup_cache.readdir_cache_stats.count);

    // The statistics pairs: records (9), bytes (10) and hits (15) count.
    uint32_t *v = nullptr;
    int n = 0;
    ASSERT_EQ(0, cache_get_stats(&n, &v, 0));
    EXPECT_EQ(1u, v[2 * 9 + 1]);
    EXPECT_EQ(lookup_cache.readdir_cache_stats.size, v[2 * 10 + 1]);
    EXPECT_NE(0u, v[2 * 15 + 1]);
    svrstats_vector_free(v);
}

TEST_F(Readdir, ACallerWithoutReadIsRefusedAndPlusRefusesTheElementSideFirst)
{
    start();
    held d(walk({"d"}));
    ASSERT_NE(nullptr, d.get());
    // The view mode lives in the global lensd, so it must be put back for whatever runs next. The
    // loop makes only non-fatal checks, which means the restore is reached even when a row fails.
    const auto saved_mode = lensd.view_mode;
    const view_call_ctx saved_ctx = ctx;
    lensd.view_mode = 0700;
    ctx.creds.user = credutl_uid_to_sid(4242);
    ctx.creds.group = credutl_gid_to_sid(4242);
    // The plus procedure rejects an element-side handle as an invalid argument before it considers
    // access; the other two report the missing access for either side.
    const struct {
        const char *proc;
        int elem_side;
        tbs_status_t want;
    } rows[] = {
        {"10", 0, TBS_ST_EACCES},  {"10", 1, TBS_ST_EACCES},  {"14", 0, TBS_ST_EACCES},
        {"14", 1, TBS_ST_EACCES},  {"135", 0, TBS_ST_EACCES}, {"135", 1, TBS_ST_EINVAL},
    };
    for (const auto &r : rows) {
        const std::string proc = r.proc;
        // The cookie is 5 rather than 0 because an answer's next field starts at 0: only a
        // non-zero cookie shows that the refused call handed the cursor back.
        const answer a = proc == "10" ? plain(d.get(), 5, 4096, r.elem_side)
                                      : ext(d.get(), 5, 4096, "", 0, proc == "135", r.elem_side);
        EXPECT_EQ(r.want, a.st) << proc << " element side " << r.elem_side;
        EXPECT_EQ(5u, a.next) << proc << ": the cursor stays";
        EXPECT_EQ(0u, a.bytes) << proc;
        EXPECT_EQ(0, a.eof) << proc;
    }
    lensd.view_mode = saved_mode;
    ctx = saved_ctx;
    EXPECT_EQ(0, plain(d.get(), 0, 4096).st) << "the caller of the fixture reads it";
}

TEST_F(Readdir, ViewNamesMergeWithTheRepositorysAndShowOncePerName)
{
    int32_t priv = 0, vf = 0;
    // The view's names are built before start(), an order all the tests here keep. "f" and "wo"
    // also exist in the repository, giving one pair to merge and one name to hide; "priv" exists
    // in the view alone.
    build_db([&](vlmtest::ViewDbBuilder &b, int32_t d, int32_t) {
        vf = b.file(d, "f");
        priv = b.file(d, "priv");
        b.whiteout(d, "wo");
    });
    start();
    held d(walk({"d"}));
    ASSERT_NE(nullptr, d.get());

    answer a = plain(d.get(), 2, 4096);
    ASSERT_EQ(0, a.st);
    const std::vector<std::string> names = a.names();
    EXPECT_EQ(1, std::count(names.begin(), names.end(), "f")) << ::testing::PrintToString(names);
    EXPECT_EQ((uint32_t)vf, a.find("f")->entno) << "the view's file wins";
    EXPECT_EQ((uint32_t)priv, a.find("priv")->entno);
    EXPECT_EQ("priv", names.back()) << "view names come after the repository's";

    // An extended listing shows both twins, the repository's first and
    // hidden, and the white-out; flag word 0 gives no oids.
    answer x = ext(d.get(), 0, 8192, "", 0, 0);
    ASSERT_EQ(0, x.st);
    EXPECT_EQ(1, x.eof);
    // Collected in listing order, so the first pointer must be the repository's entry, number 120,
    // and the second the view's file.
    std::vector<const listed *> fs;
    for (const listed &l : x.entries)
        if (l.name == "f")
            fs.push_back(&l);
    ASSERT_EQ(2u, fs.size()) << ::testing::PrintToString(x.names());
    EXPECT_EQ(120u, fs[0]->entno);
    EXPECT_NE(0u, fs[0]->state & 0x2) << "the hidden twin";
    EXPECT_EQ((uint32_t)vf, fs[1]->entno);
    EXPECT_EQ(0u, fs[1]->state & 0x2);
    int wo = 0;
    for (const listed &l : x.entries) {
        if (l.name == "." || l.name == "..")
            continue; // they name the directory and its parent whatever the flags
        EXPECT_TRUE(tbs_oid_eq(&l.elem_oid, &TBS_OID_NULL)) << l.name;
        EXPECT_TRUE(tbs_oid_eq(&l.obj_oid, &TBS_OID_NULL)) << l.name;
        // Entry number 0 singles out the white-out from any other entry of the same name in an
        // extended listing.
        if (l.name == "wo" && l.entno == 0)
            wo++;
    }
    EXPECT_EQ(1, wo) << "the white-out itself is listed";
    for (const listed &l : a.entries)
        EXPECT_NE(0u, l.entno) << l.name << ": a plain read lists no name without an object";

    // One name: both entries, the repository's first; with object data the
    // view's file carries its oid.
    answer one = ext(d.get(), 0, 8192, "f", 1, 0);
    ASSERT_EQ(0, one.st);
    ASSERT_EQ(2u, one.entries.size());
    EXPECT_EQ(120u, one.entries[0].entno);
    EXPECT_EQ((uint32_t)vf, one.entries[1].entno);
    EXPECT_FALSE(tbs_oid_eq(&one.entries[1].elem_oid, &TBS_OID_NULL));
    answer dots = ext(d.get(), 0, 8192, "..", 0, 0);
    ASSERT_EQ(0, dots.st);
    EXPECT_EQ((std::vector<std::string>{".."}), dots.names());
}

TEST_F(Readdir, AnInvalidatedRepositoryPartIsReadAgainAloneAndViewDecisionsStay)
{
    build_db([&](vlmtest::ViewDbBuilder &b, int32_t d, int32_t) {
        b.file(d, "f");
        b.file(d, "priv");
    });
    start();
    held d(walk({"d"}));
    ASSERT_NE(nullptr, d.get());
    ASSERT_EQ(0, plain(d.get(), 0, 4096).st);
    rd_record *rec = record(d.get());
    ASSERT_NE(nullptr, rec);
    // The last argument selects the view's part of the record. Without that distinction "f" would
    // be ambiguous, as both parts have one.
    rd_entry *view_f = readdir_find(rec, "f", 1);
    rd_entry *view_priv = readdir_find(rec, "priv", 1);
    ASSERT_NE(nullptr, view_f);
    ASSERT_NE(nullptr, view_priv);
    const uint32_t priv_flags = view_priv->flags;

    // The log position is taken after the first listing, so only calls caused by the invalidation
    // are examined.
    const size_t before = log_size();
    readdir_invalidate_name(d.get(), "e", 2);
    answer a = plain(d.get(), 2, 4096);
    ASSERT_EQ(0, a.st);
    std::vector<int> procs;
    const std::vector<std::string> lines = repo->log_lines();
    // Adding 6 steps over the characters of " proc=", leaving atoi at the procedure number.
    for (size_t i = before; i < lines.size(); i++)
        procs.push_back(atoi(lines[i].c_str() + lines[i].find(" proc=") + 6));
    EXPECT_EQ((std::vector<int>{17}), procs) << "the repository part alone, in one call";
    EXPECT_EQ(rec, record(d.get()));
    EXPECT_EQ(view_f, readdir_find(rec, "f", 1)) << "the view part's entries stay in place";
    EXPECT_EQ(priv_flags, view_priv->flags) << "with their decisions";
    EXPECT_NE(nullptr, a.find("priv"));
    EXPECT_NE(nullptr, a.find("e"));
}

TEST_F(Readdir, ABudgetBelowOneDirectoryKeepsTheRecordInUseAndEvictsTheRest)
{
    start();
    held r(root());
    held d(walk({"d"}));
    ASSERT_NE(nullptr, d.get());
    ASSERT_EQ(0, plain(r.get(), 0, 4096).st);
    ASSERT_NE(nullptr, record(r.get()));
    // Lowered only after the root's record exists, so that reading "d" has something to evict. The
    // record being read exceeds the limit by itself and must still survive until its page is
    // answered.
    lookup_cache.readdir_max = 40; // less than the record of d
    answer a = plain(d.get(), 0, 4096);
    ASSERT_EQ(0, a.st);
    // The two dot entries and the seven of D_NAMES: running over the budget must not shorten the
    // listing.
    EXPECT_EQ(9u, a.entries.size());
    EXPECT_EQ(nullptr, record(r.get())) << "the other record is evicted";
    EXPECT_NE(nullptr, record(d.get())) << "the record read stays";
    EXPECT_EQ(1u, lookup_cache.readdir_cache_stats.ejects);
    EXPECT_EQ(1u, lookup_cache.readdir_cache_stats.count);
    // The root lists again from the repository.
    const size_t listings = calls(17);
    ASSERT_EQ(0, plain(r.get(), 2, 4096).st);
    EXPECT_EQ(listings + 1, calls(17));
    readdir_cache_flush();
    EXPECT_EQ(0u, lookup_cache.readdir_cache_stats.size);
    EXPECT_EQ(nullptr, record(d.get()));
}

TEST_F(Readdir, ACoverWhoseObjectIsGoneIsUnlinkedAndTheListingGoesOn)
{
    int32_t inner = 0;
    build_db([&](vlmtest::ViewDbBuilder &b, int32_t d, int32_t vdb) {
        // A cover in the view database for an object the repository double does not have, given
        // the name "stale" in "d". Listing "d" has to notice this and carry on to "priv".
        const int32_t gone = b.cover(vdb, oid_of(999), 8);
        b.name(d, "stale", gone);
        b.file(d, "priv");
        inner = b.file(b.directory(d, "sub"), "inner");
    });
    start();
    held d(walk({"d"}));
    ASSERT_NE(nullptr, d.get());
    answer a = plain(d.get(), 2, 4096);
    ASSERT_EQ(0, a.st);
    EXPECT_EQ(1, a.eof);
    EXPECT_EQ(nullptr, a.find("stale"));
    EXPECT_NE(nullptr, a.find("priv"));
    EXPECT_NE(std::string::npos, cap.err.find("Creating white-out record of stale")) << cap.err;
    int32_t target = 0;
    view_name_state_t state = 0;
    // Asked of the view database directly, so the result shows the name itself was removed and not
    // merely left out of one listing.
    EXPECT_EQ(TBS_ST_NOT_FOUND, view_db_lookup(d.get(), "stale", &target, &state)) << "the name is gone";

    // A view-private directory lists the view database's names alone.
    tbs_status_t st = 0;
    held sub(name(d.get(), "sub", &st));
    ASSERT_EQ(0, st);
    answer s = plain(sub.get(), 0, 4096);
    ASSERT_EQ(0, s.st);
    EXPECT_EQ((std::vector<std::string>{".", "..", "inner"}), s.names());
    EXPECT_EQ((uint32_t)inner, s.find("inner")->entno);
    answer sx = ext(sub.get(), 0, 4096, "", 7, 1);
    ASSERT_EQ(0, sx.st);
    EXPECT_EQ(1, sx.eof);
    EXPECT_EQ(3u, sx.entries.size());
}

TEST_F(Readdir, PlusListsPastALongLinkWithoutItsText)
{
    const std::string long_text(1500, 'L');
    // "long" is placed before "short" in the directory, so finding "short" proves that the listing
    // continued past the link whose text was dropped.
    start(default_rules(), 3,
          "slink 300 oid=" + oid_text(300) + " text=" + long_text + " size=1500\n" + "slink 301 oid=" +
              oid_text(301) + " text=short size=5\n" + "entry 112 long 300\nentry 112 short 301\n");
    held d(walk({"d"}));
    ASSERT_NE(nullptr, d.get());
    // The largest size has ample room for 1500 bytes, so the text is left out even when the page
    // could hold it; 1200 is smaller than the text itself.
    for (uint32_t size : {65536u, 4096u, 1200u}) {
        answer a = all_pages(d.get(), size, 2);
        ASSERT_EQ(0, a.st) << size;
        const listed *l = a.find("long"), *s = a.find("short");
        ASSERT_NE(nullptr, l) << size;
        ASSERT_NE(nullptr, s) << size;
        EXPECT_EQ(0u, l->text_len);
        EXPECT_NE(0u, l->state & VIEW_NAME_STATE_RULE_ERROR) << "its object data is incomplete";
        EXPECT_EQ("short", s->text);
        EXPECT_EQ(0u, s->state & VIEW_NAME_STATE_RULE_ERROR);
        const std::vector<std::string> names = a.names();
        EXPECT_LT(std::find(names.begin(), names.end(), "long"), std::find(names.begin(), names.end(), "short"))
            << "listed past the long link: " << ::testing::PrintToString(names);
    }
}

TEST_F(Readdir, PlusEntriesWithoutObjectDataFitEverySize)
{
    build_db([&](vlmtest::ViewDbBuilder &b, int32_t d, int32_t) {
        // Name lengths run from 2 for "w0" to 80 for "w11" with its 77 fillers, and between them
        // cover all four remainders modulo 4, so each amount of padding occurs.
        for (int i = 0; i < 12; i++)
            b.whiteout(d, "w" + std::to_string(i) + std::string((size_t)i * 7, 'x'));
    });
    start();
    held d(walk({"d"}));
    ASSERT_NE(nullptr, d.get());
    const answer whole = all_pages(d.get(), 65536, 2);
    ASSERT_EQ(0, whole.st);
    // Resolving the checked-out names records their checkouts in the view
    // database, so "co" and "new" also come back as view names.
    ASSERT_EQ(2u + D_NAMES.size() + 12u + 2u, whole.entries.size()) << ::testing::PrintToString(whole.names());
    // The most one page must hold: ".." or the longest entry with its part.
    uint32_t need = 480;
    for (const listed &l : whole.entries)
        need = std::max(need, (((uint32_t)l.name.size() + 62u) & ~3u) + ((l.text_len + 418u) & ~3u));
    // Each buffer is exactly its size: a part cleared past its packed
    // length writes past the buffer (the sanitizers stop the test).
    for (uint32_t size = 416; size <= 4096; size += 4) {
        const answer a = all_pages(d.get(), size, 2);
        if (size < need) {
            EXPECT_EQ(TBS_ST_EINVAL, a.st) << size << ": an entry due never fits";
            continue;
        }
        ASSERT_EQ(0, a.st) << size;
        EXPECT_EQ(whole.names(), a.names()) << size;
    }
}

// A listed directory whose names change under it: a name made after its
// directory was listed is found by the listing's record alone, once the name
// cache, full, has swept its answer away.
class ReaddirChanges : public OpsSite {
protected:
    enum class op { lookup, create, rename, list, sweep };
    // One step of a replay: the operation, its names and the status it must return. Only a rename
    // uses the second name; list and sweep use neither.
    struct call {
        op what;
        const char *name, *to;
        tbs_status_t want;
    };

    // Carries out one step on dir and returns just its status. Handles and attributes that come
    // back are dropped, so each later step must find its names through the server's own state.
    tbs_status_t run(cache_obj *dir, const call &c)
    {
        view_fhandle_t fh{}, out{};
        (void)makehandle(dir, 0, &fh);
        view_vstat_t vs{}, dvs{};
        int unchanged = 0;
        switch (c.what) {
        case op::lookup: {
            tbs_status_t st = 0;
            obj_held found(name(dir, c.name, &st));
            return st;
        }
        case op::create: {
            view_set_attr_t sa{};
            sa.type = TBS_FTYPE_REG;
            sa.mask = VIEW_SATTR_MODE;
            sa.mode = 0644;
            uint32_t len = 0;
            return view_create(&ctx, &fh, c.name, &sa, 0, &out, &vs, nullptr, &len, &dvs, nullptr, &unchanged);
        }
        // The same handle serves as source and destination: the rename stays within one directory.
        case op::rename: return view_rename(&ctx, &fh, c.name, &fh, c.to, &dvs, nullptr, &unchanged);
        case op::list: {
            std::vector<char> buf(8193);
            uint32_t next = 0, bytes = 0;
            int eof = 0;
            return view_ops_readdir(&ctx, &fh, 0, 8192, &next, &bytes, &eof, buf.data());
        }
        case op::sweep: {
            // A cache over its limit: the next answer added sweeps every unreferenced one.
            const uint32_t max = lookup_cache.name_max;
            lookup_cache.name_max = 0;
            tbs_status_t st = 0;
            obj_held absent(name(dir, "absent", &st));
            lookup_cache.name_max = max;
            return st;
        }
        }
        return TBS_ST_LENSD_ERROR;
    }
};

// git commit's lock file, as lensd met it: the lock made, renamed over the
// index, made again after a listing, then looked up with the cache full.
TEST_F(ReaddirChanges, ANameMadeAfterTheListingIsFoundThroughItsRecord)
{
    start();
    obj_held d(walk({"d"}));
    ASSERT_NE(nullptr, d.get());
    view_fhandle_t dfh{}, pfh{};
    (void)makehandle(d.get(), 0, &dfh);
    view_set_attr_t sa{};
    sa.mask = VIEW_SATTR_MODE;
    sa.mode = 0755;
    view_vstat_t vs{}, dvs{};
    int unchanged = 0;
    // A fresh directory made in the view, so the replay starts without "index" or "index.lock" and
    // without a listing record left by other steps.
    ASSERT_EQ(0, view_mkdir(&ctx, &dfh, "git", &sa, &pfh, &vs, &dvs, nullptr, &unchanged));
    tbs_status_t st = 0;
    obj_held git(name(d.get(), "git", &st));
    ASSERT_EQ(0, st);

    // The order is the test. The listing builds the record while only "index" exists, the second
    // create has to enter "index.lock" into that record, and the sweep removes the cached answer,
    // leaving the next look-up the record to go by. The last rename must take the name out again.
    const call replay[] = {
        {op::lookup, "index.lock", nullptr, TBS_ST_ENOENT},
        {op::create, "index.lock", nullptr, 0},
        {op::lookup, "index.lock", nullptr, 0},
        {op::rename, "index.lock", "index", 0},
        {op::list, nullptr, nullptr, 0},
        {op::create, "index.lock", nullptr, 0},
        {op::sweep, nullptr, nullptr, TBS_ST_ENOENT},
        {op::lookup, "index.lock", nullptr, 0},
        {op::rename, "index.lock", "index", 0},
        {op::lookup, "index.lock", nullptr, TBS_ST_ENOENT},
        {op::lookup, "index", nullptr, 0},
    };
    int step = 0;
    for (const call &c : replay) {
        // A failed step does not stop the replay, so the step number, counted from 0, tells which
        // one went wrong first; later failures may only follow from it.
        EXPECT_EQ(c.want, run(git.get(), c)) << "step " << step << " " << (c.name != nullptr ? c.name : "");
        step++;
    }
}

} // namespace
