// Directories: linking with its bookkeeping, the readdir records byte for
// byte, cookies that survive deletions, buffer limits, white-outs and the
// keep-name unlink, names sharing a hash, long names and parents, and the
// directory modification-time rule.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <tuple>
#include <vector>

#include "lib/ks/msg/imsg.h"
#include "lib/view/server/db/view_clock.h"
#include "tests/view/server/db/view_db_fixture.h"

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using viewdbtest::fstat_of;
using viewdbtest::hex_of;
using viewdbtest::oid_n;
using viewdbtest::records_of;
using viewdbtest::same_hash_as;

namespace {

// One readdir record, unpacked: parse fills it from the raw buffer, and the tests then compare
// names and cookies without touching bytes. The name is copied into a string, so an entry stays
// valid after list_all's buffer is gone.
struct listed_t {
    int32_t dbid;
    int32_t mtype;
    uint32_t cookie;
    uint32_t flags;
    std::string name;
};

// The records of a readdir buffer.
std::vector<listed_t> parse(const char *buf, uint32_t bytes)
{
    // The loop ends only when the position reaches the byte count, so the buffer must hold whole
    // records, as db_readdir leaves it. Zero bytes give an empty list.
    std::vector<listed_t> out;
    for (uint32_t at = 0; at < bytes;) {
        db_readdir_rec_t r;
        // The header is copied out instead of casting the address, as a char buffer promises no
        // alignment for the struct. Only the header's bytes are taken; the name is read from the
        // buffer right behind them.
        memcpy(&r, buf + at, DB_READDIR_HEADER);
        out.push_back({r.dbid, r.mtype, r.cookie, r.flags, std::string(buf + at + DB_READDIR_HEADER, r.name_len)});
        // A record is longer than header plus name: a NUL and zero padding up to a multiple of
        // four follow. With the 18-byte header, a name of 1 character takes 20 bytes and one of 3
        // takes 24.
        at += db_readdir_rec_size(r.name_len);
    }
    return out;
}

// Gives each test a new database with an open transaction, one VOB and one empty directory, dir_.
// The helpers check the ordinary calls themselves, so a test calls the db_ functions directly only
// where it looks at a status, a buffer or a flag.
class DbDir : public viewdbtest::ViewDbTest {
protected:
    void SetUp() override
    {
        ViewDbTest::SetUp();
        create_db();
        ASSERT_EQ(db_trans_start(1), 0);
        // The clock is a plain variable, so a test can move it and predict the exact times that a
        // link stores.
        view_time = {1700000000, 0};
        vob_ = make_vob(1);
        dir_ = make_inode(TBS_FTYPE_DIR, 2);
    }

    // Makes an inode under an object id of its own and returns its dbid. The checks are EXPECT and
    // not ASSERT because ASSERT can only be used in a function returning void; the same holds for
    // the other helpers that return a value.
    int32_t make_inode(tbs_ftype_t type, int32_t mtype)
    {
        tbs_fstat_db_t fs = fstat_of(type, type == TBS_FTYPE_DIR ? 040755 : 0100644);
        tbs_oid_t oid = oid_n(++oids_);
        int32_t dbid = 0;
        EXPECT_EQ(db_inode_create(vob_, &oid, &fs, mtype, &dbid, nullptr), 0);
        // A directory needs this second step besides its inode: on an inode without it, db_readdir
        // and db_dir_empty answer TBS_ST_NOT_FOUND, as BufferLimits shows with a file.
        if (type == TBS_FTYPE_DIR) {
            EXPECT_EQ(db_dir_create(dbid), 0);
        }
        return dbid;
    }

    // Links a name with the times updated (the 0 after the two stat buffers) and returns its
    // cookie. A dbid of 0 makes a name without an object, which is how the white-outs are made.
    uint32_t link(int32_t dir, const std::string &name, int32_t dbid, uint32_t flags = 0)
    {
        tbs_fstat_db_t a{}, b{};
        uint32_t cookie = 0;
        EXPECT_EQ(db_link(dir, name.c_str(), dbid, flags, &a, &b, 0, nullptr, &cookie), 0) << name;
        return cookie;
    }

    // Lists what follows the cookie in a single call and insists on end of directory, so the
    // result is the full remainder and not a first batch. A test with more names than the buffer
    // holds must pass a larger size.
    std::vector<listed_t> list_all(int32_t dir, uint32_t cookie = 0, uint32_t size = 65536)
    {
        std::vector<char> buf(size);
        uint32_t bytes = 0;
        int eof = 0;
        EXPECT_EQ(db_readdir(dir, cookie, buf.data(), size, &bytes, &eof), 0);
        EXPECT_EQ(eof, 1);
        return parse(buf.data(), bytes);
    }

    static std::vector<std::string> names(const std::vector<listed_t> &l)
    {
        std::vector<std::string> out;
        for (auto &e : l)
            out.push_back(e.name);
        return out;
    }

    // Reads the stored attributes back, independent of the buffers db_link fills, so that the two
    // can be compared.
    tbs_fstat_db_t stat_of(int32_t dbid)
    {
        tbs_fstat_db_t fs{};
        EXPECT_EQ(db_inode_read(dbid, nullptr, nullptr, &fs, nullptr, nullptr), 0);
        return fs;
    }

    int32_t vob_ = 0, dir_ = 0;
    uint32_t oids_ = 0;
};

TEST_F(DbDir, LinkKeepsSizesLinkCountsAndTimes)
{
    int32_t file = make_inode(TBS_FTYPE_REG, 5), sub = make_inode(TBS_FTYPE_DIR, 2);
    // Later than the time set in SetUp, and with a microsecond part, so both halves of a stored
    // time can be told from the old one.
    view_time = {1700000050, 7};
    tbs_fstat_db_t dfs{}, ffs{};
    uint32_t cookie = 0;
    ASSERT_EQ(db_link(dir_, "file", file, 0, &dfs, &ffs, 0, nullptr, &cookie), 0);
    EXPECT_EQ(cookie, 0x40000002u) << "the first name of a directory";
    // A directory's size grows by the name's length plus 43 for each name: 47 after "file", then
    // 46 more for "sub" and 45 for "wo", 138 in all.
    EXPECT_EQ(dfs.size, 4u + 43);
    EXPECT_EQ(dfs.nlink, 1u);
    // The file's own count goes up with the link, while the directory's stays at 1: a plain file
    // does not count towards its parent.
    EXPECT_EQ(ffs.nlink, 2u);
    EXPECT_EQ(ffs.ctime.tv_sec, 1700000050);
    EXPECT_EQ(ffs.ctime.tv_usec, 7);
    EXPECT_EQ(dfs.mtime.tv_sec, 1700000050);
    EXPECT_EQ(dfs.ctime.tv_usec, dfs.mtime.tv_usec);
    ASSERT_EQ(db_link(dir_, "sub", sub, 0, &dfs, &ffs, 0, nullptr, &cookie), 0);
    EXPECT_EQ(cookie, 0x40000003u);
    EXPECT_EQ(dfs.nlink, 2u) << "a subdirectory raises the parent's link count";
    EXPECT_EQ(ffs.nlink, 2u);
    // There is no inode behind dbid 0, so only the directory's side has anything to update. The
    // cookie is optional, and null is passed here.
    ASSERT_EQ(db_link(dir_, "wo", 0, DB_NAME_WHITEOUT, &dfs, &ffs, 0, nullptr, nullptr), 0);
    EXPECT_EQ(dfs.size, (4u + 43) + (3 + 43) + (2 + 43)) << "a white-out's name counts too";
    // What the buffers received is what is stored.
    tbs_fstat_db_t stored = stat_of(dir_);
    // Compares the whole structure, so a field that db_link reports but does not store, or the
    // other way round, fails here even if no line above names it.
    EXPECT_EQ(memcmp(&stored, &dfs, sizeof dfs), 0);
    EXPECT_EQ(stat_of(sub).nlink, 2u);

    // The loader keeps all times as given.
    view_time = {1800000000, 0};
    int32_t other = make_inode(TBS_FTYPE_REG, 5);
    // Taken right before the link, because the clock now stands far later: a time wrongly touched
    // would read 1800000000 and differ from these.
    tbs_fstat_db_t before_dir = stat_of(dir_), before_file = stat_of(other);
    // The 1 after the stat buffers keeps the times. The link count still goes up, so the flag
    // switches off the clock and not the bookkeeping.
    ASSERT_EQ(db_link(dir_, "kept", other, 0, &dfs, &ffs, 1, nullptr, nullptr), 0);
    EXPECT_EQ(dfs.mtime.tv_sec, before_dir.mtime.tv_sec);
    EXPECT_EQ(dfs.ctime.tv_sec, before_dir.ctime.tv_sec);
    EXPECT_EQ(ffs.ctime.tv_sec, before_file.ctime.tv_sec);
    EXPECT_EQ(ffs.nlink, 2u);

    // Refused names, silently.
    CaptureStderr();
    // One character beyond the longest name: 255 characters are still accepted, as
    // LongNamesAndParents shows.
    EXPECT_EQ(db_link(dir_, std::string(256, 'x').c_str(), file, 0, &dfs, &ffs, 0, nullptr, nullptr), TBS_ST_ENAMETOOLONG);
    EXPECT_EQ(db_link(dir_, "", file, 0, &dfs, &ffs, 0, nullptr, nullptr), TBS_ST_EINVAL);
    // db_dba_of takes the view bit off the dbid. What is left is a bare database address, which is
    // refused as a directory even though a directory lives there.
    EXPECT_EQ(db_link(db_dba_of(dir_), "x", file, 0, &dfs, &ffs, 0, nullptr, nullptr), TBS_ST_LENSD_ERROR);
    EXPECT_EQ(GetCapturedStderr(), "");
    CaptureStderr();
    // The name is taken by an entry with an object, so it is not replaced. Both layers report it:
    // the entry creation and the link around it.
    EXPECT_EQ(db_link(dir_, "file", other, 0, &dfs, &ffs, 0, nullptr, nullptr), TBS_ST_EEXIST);
    std::string err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("Dir_entry_create of file in dbid 0x"));
    EXPECT_THAT(err, HasSubstr("Link of file in dbid 0x"));
}

TEST_F(DbDir, ReaddirRecordsByteForByte)
{
    int32_t file = make_inode(TBS_FTYPE_REG, 5), sub = make_inode(TBS_FTYPE_DIR, 2);
    link(dir_, "a", file);
    link(dir_, "dir", sub);
    link(dir_, "w", 0, DB_NAME_WHITEOUT | DB_NAME_WHITEOUT2);
    char buf[256];
    // Filled with a value that no expected byte has, so padding that db_readdir left unwritten, or
    // a byte written too far, shows up below.
    memset(buf, 0xEE, sizeof buf);
    uint32_t bytes = 0;
    int eof = 0;
    ASSERT_EQ(db_readdir(dir_, 0, buf, sizeof buf, &bytes, &eof), 0);
    EXPECT_EQ(eof, 1);
    ASSERT_EQ(bytes, 20u + 24 + 20);
    // Numbers are little-endian: "02000040" is cookie 0x40000002. In order come dbid, mtype,
    // cookie, flags, a two-byte name length, the name with its NUL, and padding. "dir" shows the
    // padding: 18 + 4 bytes make 22, so two zeros bring it to 24. The white-out has dbid and mtype
    // 0, and its flags 0x1c20 hold more than the 0x1000 of the other two.
    std::string want = hex_of(&file, 4) + "05000000" + "02000040" + "00100000" + "0100" + "6100" +
                       hex_of(&sub, 4) + "02000000" + "03000040" + "00100000" + "0300" + "64697200" + "0000" +
                       "00000000" + "00000000" + "04000040" + "201c0000" + "0100" + "7700";
    EXPECT_EQ(hex_of(buf, bytes), want);
    EXPECT_EQ((unsigned char)buf[bytes], 0xEE) << "nothing written past the records";
}

TEST_F(DbDir, CookiesStayWhenNamesGo)
{
    int32_t file = make_inode(TBS_FTYPE_REG, 5);
    std::vector<uint32_t> cookies;
    for (int i = 1; i <= 5; ++i)
        cookies.push_back(link(dir_, "n" + std::to_string(i), file));
    EXPECT_EQ(cookies, (std::vector<uint32_t>{0x40000002, 0x40000003, 0x40000004, 0x40000005, 0x40000006}));
    int32_t was = 0;
    // Taken from the middle, so names on both sides can show whether their positions moved. The
    // call also hands back the dbid the name pointed to.
    ASSERT_EQ(db_dir_entry_delete(dir_, "n3", 0, &was), 0);
    EXPECT_EQ(was, file);
    auto l = list_all(dir_);
    EXPECT_EQ(names(l), (std::vector<std::string>{"n1", "n2", "n4", "n5"}));
    EXPECT_EQ(l[2].cookie, 0x40000005u) << "the others keep their cookies";
    // Resuming: after the last listed, after a deleted one, from the start.
    EXPECT_EQ(names(list_all(dir_, l[1].cookie)), (std::vector<std::string>{"n4", "n5"}));
    // 0x40000004 belonged to "n3". A cookie is a position to go on after, not a name to find
    // again, so the listing goes on with "n4" at 0x40000005.
    EXPECT_EQ(names(list_all(dir_, 0x40000004)), (std::vector<std::string>{"n4", "n5"}));
    EXPECT_EQ(names(list_all(dir_, 0x3FFFFFFF)).size(), 4u);
    EXPECT_EQ(names(list_all(dir_, 0x80000000)).size(), 4u) << "a negative cookie is the start too";
    // Resuming after the last name is a normal end: no records, end of directory set, no error.
    EXPECT_TRUE(list_all(dir_, l[3].cookie).empty());
    // A new name goes after the last; the last one's position is taken again
    // only when it is gone.
    EXPECT_EQ(link(dir_, "n6", file), 0x40000007u);
    ASSERT_EQ(db_dir_entry_delete(dir_, "n6", 0, &was), 0);
    // The next cookie is one more than that of the last name present. With "n6" gone that is "n5"
    // at 0x40000006, so 0x40000007 is given out a second time.
    EXPECT_EQ(link(dir_, "n7", file), 0x40000007u);
}

TEST_F(DbDir, ListingInBatches)
{
    int32_t file = make_inode(TBS_FTYPE_REG, 5);
    std::vector<std::string> want;
    for (int i = 0; i < 300; ++i) {
        // Name lengths run from 5 ("name0") to 46 (such as "name279" with 39 x), so records differ
        // in size and batches break at changing places. The longest record takes 68 bytes, so a
        // buffer of 200 holds at least two.
        want.push_back("name" + std::to_string(i) + std::string(i % 40, 'x'));
        // One name in three has no object. Such names must be listed in their place like the
        // others.
        link(dir_, want.back(), i % 3 ? file : 0);
    }
    // Batches of a few records each, with a name removed and one added
    // between them: the walk goes on after the last cookie handed out.
    std::vector<std::string> got;
    uint32_t cookie = 0;
    int eof = 0, batches = 0;
    while (!eof) {
        char buf[200];
        uint32_t bytes = 0;
        ASSERT_EQ(db_readdir(dir_, cookie, buf, sizeof buf, &bytes, &eof), 0);
        auto l = parse(buf, bytes);
        // A batch with neither a record nor the end would leave the cookie where it is, and the
        // loop would repeat forever.
        ASSERT_TRUE(eof || !l.empty());
        for (auto &e : l)
            got.push_back(e.name);
        if (!l.empty())
            cookie = l.back().cookie;
        // Ten batches cannot finish the walk: the smallest record has 24 bytes, so at most 8 fit
        // into one batch and 80 names have been seen out of 300.
        if (++batches == 10) {
            int32_t was = 0;
            // Deletes the very name whose cookie the next call resumes from, the hardest case for
            // the walk. It stays in the wanted list because it was handed out before it went.
            ASSERT_EQ(db_dir_entry_delete(dir_, got.back().c_str(), 0, &was), 0);
            link(dir_, "late", file);
        }
    }
    // Added in the middle of the walk but behind the last name, so it must come out once, at the
    // very end.
    want.push_back("late");
    EXPECT_EQ(got, want);
}

TEST_F(DbDir, BufferLimits)
{
    int32_t file = make_inode(TBS_FTYPE_REG, 5);
    link(dir_, "abc", file); // 24-byte record
    link(dir_, "d", file);   // 20-byte record
    char buf[64];
    uint32_t bytes = 0;
    int eof = 0;
    CaptureStderr();
    // The test is strict: 24 bytes do not fit into 24. When not even the first record fits, the
    // call fails instead of returning an empty batch, which a caller looping until the end could
    // not get past.
    EXPECT_EQ(db_readdir(dir_, 0, buf, 24, &bytes, &eof), TBS_ST_ENAMETOOLONG) << "a record must be smaller than the space";
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("Readdir from dbid 0x"));
    ASSERT_EQ(db_readdir(dir_, 0, buf, 25, &bytes, &eof), 0);
    EXPECT_EQ(bytes, 24u);
    EXPECT_EQ(eof, 0);
    // After the first record 20 bytes are left, and the second needs exactly 20, so the strict
    // rule holds it back. One more byte lets both through.
    ASSERT_EQ(db_readdir(dir_, 0, buf, 44, &bytes, &eof), 0);
    EXPECT_EQ(bytes, 24u) << "the second record would fill the rest exactly";
    ASSERT_EQ(db_readdir(dir_, 0, buf, 45, &bytes, &eof), 0);
    EXPECT_EQ(bytes, 44u);
    EXPECT_EQ(eof, 1);
    // An empty directory, and an inode that is no directory.
    int32_t empty = make_inode(TBS_FTYPE_DIR, 2);
    // With nothing to return, the size of the buffer does not matter: one byte is enough.
    ASSERT_EQ(db_readdir(empty, 0, buf, 1, &bytes, &eof), 0);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(eof, 1);
    EXPECT_EQ(db_dir_empty(empty), 0);
    EXPECT_EQ(db_dir_empty(dir_), TBS_ST_ENOTEMPTY);
    CaptureStderr();
    EXPECT_EQ(db_readdir(file, 0, buf, sizeof buf, &bytes, &eof), TBS_ST_NOT_FOUND);
    EXPECT_EQ(db_dir_empty(file), TBS_ST_NOT_FOUND);
    std::string err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("Readdir from dbid 0x"));
    EXPECT_THAT(err, HasSubstr("Dir empty check of dbid 0x"));
}

// A directory is empty only with no name at all: one name, one kept with no
// object, or a white-out alone makes it not empty (an answer, said nowhere);
// a dbid that is no view-private object is refused.
TEST_F(DbDir, EmptyOnlyWithoutAnyName)
{
    const int32_t sub = make_inode(TBS_FTYPE_DIR, 2), file = make_inode(TBS_FTYPE_REG, 5);
    int32_t was = 0;
    // One capture covers the whole test, so the check at the end proves that neither the "not
    // empty" answers nor the refusals print anything.
    CaptureStderr();
    EXPECT_EQ(db_dir_empty(sub), 0);
    link(sub, "only", file);
    EXPECT_EQ(db_dir_empty(sub), TBS_ST_ENOTEMPTY) << "one name";
    // The third argument 1 cuts the object off but keeps the name. The same call with 0 then
    // removes the name itself, although it has no object any more.
    ASSERT_EQ(db_dir_entry_delete(sub, "only", 1, &was), 0);
    EXPECT_EQ(db_dir_empty(sub), TBS_ST_ENOTEMPTY) << "a name kept without its object";
    ASSERT_EQ(db_dir_entry_delete(sub, "only", 0, &was), 0);
    EXPECT_EQ(db_dir_empty(sub), 0) << "the last name gone";
    link(sub, "hidden", 0, DB_NAME_WHITEOUT);
    EXPECT_EQ(db_dir_empty(sub), TBS_ST_ENOTEMPTY) << "a white-out alone";
    // Refused before the database is asked, though the address is a directory's.
    for (const int32_t dbid : {0, 1, 0x7fffffff, db_dba_of(sub)}) {
        EXPECT_EQ(db_dir_empty(dbid), TBS_ST_LENSD_ERROR) << dbid;
    }
    EXPECT_EQ(GetCapturedStderr(), "");
}

// A name's target must be a view-private inode's dbid: the bare address of
// one is refused, not joined to the inode.
TEST_F(DbDir, TargetWithoutTheViewBitIsRefused)
{
    const int32_t file = make_inode(TBS_FTYPE_REG, 5);
    uint32_t cookie = 0;
    CaptureStderr();
    // Here the directory is valid and only the target lacks the bit. Unlike a bare directory
    // address given to db_link, this refusal is reported on stderr.
    EXPECT_EQ(db_dir_entry_create(dir_, "bare", db_dba_of(file), 0, &cookie), TBS_ST_LENSD_ERROR);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("Dir_entry_create of bare in dbid 0x"));
}

TEST_F(DbDir, WhiteoutsAndTheKeepNameUnlink)
{
    int32_t file = make_inode(TBS_FTYPE_REG, 5), other = make_inode(TBS_FTYPE_REG, 5);
    // "x" gets a neighbour on each side, so the listing further down can show that it keeps its
    // place when it is made again.
    link(dir_, "first", file);
    uint32_t cookie = link(dir_, "x", file);
    link(dir_, "last", file);
    int32_t was = 0, target = -1;
    uint32_t flags = 0;
    ASSERT_EQ(db_dir_entry_delete(dir_, "x", 1, &was), 0);
    EXPECT_EQ(was, file);
    ASSERT_EQ(db_dir_entry_lookup(dir_, "x", &target, &flags), 0);
    EXPECT_EQ(target, 0);
    // Nobody stored these two bits by hand: the lookup reports that the name comes from the view
    // database and that nothing is connected to it.
    EXPECT_EQ(flags, DB_NAME_IN_VIEW_DB | DB_NAME_NO_OBJECT);
    // 0x4 is passed along to show that it is dropped: the lookup after it returns only the two
    // white-out bits and the two it reported before.
    ASSERT_EQ(db_dir_entry_state_set(dir_, "x", DB_NAME_WHITEOUT | DB_NAME_WHITEOUT2 | 0x4), 0);
    ASSERT_EQ(db_dir_entry_lookup(dir_, "x", &target, &flags), 0);
    EXPECT_EQ(flags, DB_NAME_IN_VIEW_DB | DB_NAME_WHITEOUT | DB_NAME_WHITEOUT2 | DB_NAME_NO_OBJECT);

    // A name made over the white-out takes its place and keeps its bits.
    EXPECT_EQ(link(dir_, "x", other), cookie);
    ASSERT_EQ(db_dir_entry_lookup(dir_, "x", &target, &flags), 0);
    EXPECT_EQ(target, other);
    // The no-object bit follows the connection and goes once a target is there, while the
    // white-out bits stay until they are set anew.
    EXPECT_EQ(flags, DB_NAME_IN_VIEW_DB | DB_NAME_WHITEOUT | DB_NAME_WHITEOUT2);
    EXPECT_EQ(names(list_all(dir_)), (std::vector<std::string>{"first", "x", "last"}));
    // Three entries for three names: linking over "x" reused its entry and left no second one
    // behind.
    EXPECT_EQ(records_of(DB_DIR_ENT).size(), 3u);

    // Cutting a white-out from an inode it is not connected to fails.
    link(dir_, "ghost", 0, DB_NAME_WHITEOUT);
    CaptureStderr();
    // Keeping the name means only disconnecting the object, and "ghost" has none. The entry
    // survives the failure, as the plain delete after it still finds it.
    EXPECT_EQ(db_dir_entry_delete(dir_, "ghost", 1, &was), TBS_ST_LENSD_ERROR);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("Dir_entry_delete failed: "));
    ASSERT_EQ(db_dir_entry_delete(dir_, "ghost", 0, &was), 0);
    EXPECT_EQ(was, 0);
    CaptureStderr();
    EXPECT_EQ(db_dir_entry_delete(dir_, "ghost", 0, &was), TBS_ST_NOT_FOUND);
    EXPECT_EQ(db_dir_entry_lookup(dir_, "ghost", &target, nullptr), TBS_ST_NOT_FOUND);
    EXPECT_EQ(GetCapturedStderr(), "") << "an absent name is an ordinary answer";
    CaptureStderr();
    // Setting the state of an absent name is reported, unlike deleting it or looking it up: the
    // caller is expected to know that the name exists.
    EXPECT_EQ(db_dir_entry_state_set(dir_, "ghost", 0), TBS_ST_NOT_FOUND);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("Dir_entry_state_set of ghost from dbid 0x"));
}

TEST_F(DbDir, NamesSharingAHash)
{
    // Short names (inline only) and long ones (told apart in the overflow).
    for (std::string first : {std::string("ab"), std::string(40, 'L') + "ab"}) {
        std::string second = same_hash_as(first);
        // An empty answer means no partner was found. The test must stop there, as without a real
        // collision the checks below would prove nothing.
        ASSERT_FALSE(second.empty()) << first;
        ASSERT_EQ(db_hash_name(first.c_str()), db_hash_name(second.c_str()));
        // Two different inodes, so the target of a lookup tells which of the two entries was
        // matched.
        int32_t f1 = make_inode(TBS_FTYPE_REG, 5), f2 = make_inode(TBS_FTYPE_REG, 6);
        link(dir_, first, f1);
        link(dir_, second, f2);
        int32_t target = 0;
        ASSERT_EQ(db_dir_entry_lookup(dir_, first.c_str(), &target, nullptr), 0);
        EXPECT_EQ(target, f1);
        ASSERT_EQ(db_dir_entry_lookup(dir_, second.c_str(), &target, nullptr), 0);
        EXPECT_EQ(target, f2);
        int32_t was = 0;
        ASSERT_EQ(db_dir_entry_delete(dir_, first.c_str(), 0, &was), 0);
        EXPECT_EQ(was, f1);
        // With the first name gone, its hash still leads to the second entry. The lookup must
        // compare the name itself and miss.
        EXPECT_EQ(db_dir_entry_lookup(dir_, first.c_str(), &target, nullptr), TBS_ST_NOT_FOUND);
        ASSERT_EQ(db_dir_entry_lookup(dir_, second.c_str(), &target, nullptr), 0);
        EXPECT_EQ(target, f2);
    }
}

TEST_F(DbDir, LongNamesAndParents)
{
    int32_t file = make_inode(TBS_FTYPE_REG, 5);
    // Room for 253 characters and the NUL, the longest name db_find_parent returns. Names of 254
    // and 255 can be linked and looked up, but it refuses them.
    char name[254];
    int32_t parent = 0;
    CaptureStderr();
    EXPECT_EQ(db_find_parent(file, &parent, name), TBS_ST_NOT_FOUND) << "no name yet";
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("Find parent from dbid 0x"));
    // (name length, find_parent's answer)
    const std::tuple<size_t, tbs_status_t> cases[] = {{1, 0}, {26, 0}, {27, 0}, {253, 0}, {254, TBS_ST_ENAMETOOLONG}, {255, TBS_ST_ENAMETOOLONG}};
    for (auto [len, parent_st] : cases) {
        // A new object for each length, because db_find_parent answers with an object's first name
        // and would return the earlier one for a shared object.
        int32_t obj = make_inode(TBS_FTYPE_REG, 5);
        std::string n(len, 'a');
        // The last character depends on the length (27 ends in '7', 253 in '3'), so a name cut
        // short or joined wrongly from its parts cannot compare equal.
        n.back() = (char)('0' + len % 10);
        link(dir_, n, obj);
        int32_t target = 0;
        ASSERT_EQ(db_dir_entry_lookup(dir_, n.c_str(), &target, nullptr), 0) << len;
        EXPECT_EQ(target, obj);
        CaptureStderr();
        EXPECT_EQ(db_find_parent(obj, &parent, name), parent_st) << len;
        GetCapturedStderr();
        if (parent_st == 0) {
            EXPECT_EQ(parent, dir_);
            EXPECT_EQ(std::string(name), n);
        }
    }
    auto l = list_all(dir_);
    // Just the six names of the table: "file" has not been linked yet.
    ASSERT_EQ(l.size(), 6u);
    EXPECT_EQ(l.back().name.size(), 255u);
    // The first name counts: a second one in another directory does not change it.
    int32_t other_dir = make_inode(TBS_FTYPE_DIR, 2);
    link(other_dir, "again", file);
    link(dir_, "later", file);
    ASSERT_EQ(db_find_parent(file, &parent, name), 0);
    EXPECT_EQ(parent, other_dir);
    EXPECT_STREQ(name, "again");
}

TEST(DbDirTime, ModificationTimeRule)
{
    // (view time, repository time or none, directory mtime before, after)
    struct row {
        tbs_timeval_t now;
        bool has_vob;
        tbs_timeval_t vob, before, after;
    };
    // With no repository time, or one not later than the view's, the result is the view time. A
    // later one wins: the result is one microsecond after the later of repository time and old
    // mtime, so {101, 5} over {102, 3} gives {102, 4}. The microsecond carries: {100, 999999}
    // gives {101, 0}. The last row shows that seconds compare as unsigned: 0x80000000 comes after
    // 0x7FFFFFFF instead of being negative.
    const row rows[] = {
        {{100, 5}, false, {}, {50, 0}, {100, 5}},
        {{100, 5}, true, {100, 5}, {50, 0}, {100, 5}},
        {{100, 5}, true, {99, 999999}, {50, 0}, {100, 5}},
        {{100, 5}, true, {101, 5}, {50, 0}, {101, 6}},
        {{100, 5}, true, {100, 999999}, {50, 0}, {101, 0}},
        {{100, 5}, true, {101, 5}, {102, 3}, {102, 4}},
        {{100, 5}, true, {100, 6}, {100, 6}, {100, 7}},
        {{0x7FFFFFFF, 0}, true, {(int32_t)0x80000000, 0}, {0, 0}, {(int32_t)0x80000000, 1}},
    };
    for (const row &r : rows) {
        view_time = r.now;
        tbs_timeval_t mtime = r.before;
        // A null pointer stands for "no repository time", which is different from a time of zero.
        db_fix_dir_modtime(r.has_vob ? &r.vob : nullptr, &mtime);
        EXPECT_EQ(mtime.tv_sec, r.after.tv_sec) << r.vob.tv_sec << "." << r.vob.tv_usec;
        EXPECT_EQ(mtime.tv_usec, r.after.tv_usec) << r.vob.tv_sec << "." << r.vob.tv_usec;
    }
}

TEST(DbDirTime, FuturisticRepositoryIsTraced)
{
    // In this style the child runs the test program anew instead of going on from a fork, so trace
    // switches already read in this process do not carry over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The trace switches are read once per process: a child reads them.
    auto traced = [] {
        setenv("TRACE_VERBOSITY", "1", 1);
        setenv("TRACE_SUBSYS", "view", 1);
        view_time = tbs_timeval_t{100, 0};
        tbs_timeval_t vob{101, 0}, mtime{0, 0};
        db_fix_dir_modtime(&vob, &mtime);
        // The exit status carries the result out of the child: a repository time of {101, 0}
        // against a view time of 100 must give {101, 1}. The trace text is matched separately on
        // the child's stderr, so both must be right.
        exit(mtime.tv_sec == 101 && mtime.tv_usec == 1 ? 0 : 1);
    };
    EXPECT_EXIT(traced(), ::testing::ExitedWithCode(0), "fixing up mtime due to futuristic VOB");
}

} // namespace
