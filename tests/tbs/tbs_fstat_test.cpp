// File-status records: stat of a path, layout, conversions, texts, access.
#include "lib/tbs/tbs_fstat.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/cred/sysutl.h"
#include "tests/support/testutil.h"

namespace {

// The fields that stat(1) reports for a path.
struct stat1_t {
    // perm takes the permission bits together with the set-id and sticky bits, the same set a
    // record's mode is compared with.
    unsigned mode_raw = 0, perm = 0;
    unsigned long nlink = 0, uid = 0, gid = 0, size = 0, ino = 0;
    long atime = 0, mtime = 0, ctime = 0;
};

// Asks the stat command instead of calling stat(2) here, so the expected values come from outside
// the library under test. A failed run is recorded as a non-fatal failure; with no output to
// parse, the fields keep their zeros and the caller's comparisons go on.
stat1_t stat1(const std::string &path, bool follow)
{
    std::vector<std::string> argv = {"/usr/bin/stat"};
    if (follow) argv.push_back("-L");
    // The order of the format letters must match the order of the extractions below, and so must
    // the bases: %f prints hexadecimal, %a octal, the rest decimal. A mode of 04751 is printed as
    // 4751 and read back in octal as 04751.
    argv.insert(argv.end(), {"-c", "%f %a %h %u %g %s %i %X %Y %Z", path});
    auto r = vlmtest::run_program(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    stat1_t s;
    in >> std::hex >> s.mode_raw >> std::oct >> s.perm >> std::dec >> s.nlink >> s.uid >> s.gid >> s.size >> s.ino >>
        s.atime >> s.mtime >> s.ctime;
    return s;
}

// Checks one path's record field by field against the stat command. The fatal assertion inside
// ends only this helper, so the calling test still goes on to its next path.
void expect_matches_stat1(const std::string &path, bool follow, tbs_ftype_t type)
{
    SCOPED_TRACE(path + (follow ? " (followed)" : ""));
    stat1_t want = stat1(path, follow);
    tbs_fstat_db_t rec;
    // The fill makes a field the call leaves unset show up as 0x5a bytes; with a zeroed record the
    // check of spare, which must be 0, would pass unwritten.
    memset(&rec, 0x5a, sizeof rec);
    int err = -1;
    ASSERT_EQ(tbs_get_fstat_db(path.c_str(), follow, &rec, &err), 0);
    EXPECT_EQ(rec.type, type);
    EXPECT_EQ(rec.mode, want.perm);
    EXPECT_EQ(rec.nlink, want.nlink);
    EXPECT_EQ(rec.spare, 0u);
    // A record holds owner and group as sids, so the numeric ids from the command are converted
    // before they are compared.
    credutl_sid_t us = credutl_uid_to_sid((int)want.uid), gs = credutl_gid_to_sid((int)want.gid);
    EXPECT_TRUE(credutl_sid_eq(&rec.usid, &us));
    EXPECT_TRUE(credutl_sid_eq(&rec.gsid, &gs));
    EXPECT_EQ((unsigned long)rec.size, want.size);
    // The record keeps 32 bits of the inode number, so the command's value is cut the same way:
    // 0x100000005 would compare as 5.
    EXPECT_EQ(rec.ino, (uint32_t)want.ino);
    EXPECT_EQ(rec.atime.tv_sec, want.atime);
    EXPECT_EQ(rec.mtime.tv_sec, want.mtime);
    EXPECT_EQ(rec.ctime.tv_sec, want.ctime);
    EXPECT_EQ(rec.atime.tv_usec, 0);
    // xtime is the later of the modification and change times: with mtime 20 and ctime 30 it must
    // be 30.
    EXPECT_EQ(rec.xtime.tv_sec, want.mtime > want.ctime ? want.mtime : want.ctime);
}

TEST(TbsFstat, AgainstStatCommand)
{
    vlmtest::TempDir d;
    std::string file = d / "file", dir = d / "dir", link = d / "link", fifo = d / "fifo";
    vlmtest::write_file(file, "twelve bytes");
    // chmod is not subject to the umask, so the file really has the set-user-ID bit that the
    // record's mode must show. The umask may trim the modes given to mkdir and mkfifo below, which
    // does no harm because the expected values are read back from the file system.
    ASSERT_EQ(chmod(file.c_str(), 04751), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 01755), 0);
    // The relative target is resolved from the link's own directory, so it names the file above.
    // The link itself has size 4, the length of "file"; followed, it has the file's 12 bytes.
    ASSERT_EQ(symlink("file", link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0640), 0);
    expect_matches_stat1(file, true, TBS_FTYPE_REG);
    expect_matches_stat1(dir, false, TBS_FTYPE_DIR);
    expect_matches_stat1(link, false, TBS_FTYPE_LNK);
    expect_matches_stat1(link, true, TBS_FTYPE_REG);
    expect_matches_stat1(fifo, false, TBS_FTYPE_FIFO);
    expect_matches_stat1("/dev/null", true, TBS_FTYPE_CHR);
    // A block device, when the host shows one.
    for (const auto &e : std::filesystem::directory_iterator("/dev")) {
        // is_block_file() follows links, so a link to a block device has to be ruled out apart:
        // its unfollowed record would have the link type.
        if (e.is_block_file() && !e.is_symlink()) {
            expect_matches_stat1(e.path().string(), false, TBS_FTYPE_BLK);
            break;
        }
    }
    tbs_fstat_db_t rec;
    int err = 0;
    // A path that cannot be read gives the return value 1, with the errno handed back through the
    // last argument.
    EXPECT_EQ(tbs_get_fstat_db((d / "missing").c_str(), 1, &rec, &err), 1);
    EXPECT_EQ(err, ENOENT);
}

// The stored and wire layout, byte for byte (little-endian host).
TEST(TbsFstat, DbRecordLayout)
{
    tbs_fstat_db_t r;
    memset(&r, 0, sizeof r);
    r.type = 1;
    r.mode = 0644;
    r.nlink = 3;
    r.spare = 0xdeadbeef;
    r.usid = credutl_uid_to_sid(1000);
    r.gsid = credutl_gid_to_sid(100);
    r.size = 0x0102030405060708ull;
    r.ino = 0x11223344;
    r.xtime = {0x21, 0x22};
    r.atime = {0x31, 0x32};
    r.mtime = {0x41, 0x42};
    r.ctime = {0x51, 0x52};
    unsigned char b[128];
    // The fields fill 128 bytes with no padding, so an added or widened field stops the build here
    // before the offsets below are compared.
    static_assert(sizeof r == sizeof b);
    memcpy(b, &r, sizeof b);
    // Four 32-bit words, low byte first: type 1, mode 0644 (0x1a4, hence a4 01), nlink 3, then
    // spare.
    const unsigned char head[] = {1, 0, 0, 0, 0xa4, 1, 0, 0, 3, 0, 0, 0, 0xef, 0xbe, 0xad, 0xde};
    EXPECT_EQ(memcmp(b, head, sizeof head), 0);
    // Each sid takes 34 bytes with nothing between them: 16 + 34 = 50 for the group, 50 + 34 = 84
    // for the size, which is therefore not aligned to 8.
    EXPECT_EQ(memcmp(b + 16, &r.usid, 34), 0);
    EXPECT_EQ(memcmp(b + 50, &r.gsid, 34), 0);
    // Twenty bytes from offset 84: the 64-bit size, ino at 92, then the seconds and microseconds
    // of xtime at 96 and 100.
    const unsigned char size[] = {8, 7, 6, 5, 4, 3, 2, 1, 0x44, 0x33, 0x22, 0x11, 0x21, 0, 0, 0, 0x22, 0, 0, 0};
    EXPECT_EQ(memcmp(b + 84, size, sizeof size), 0);
    EXPECT_EQ(b[104], 0x31);
    EXPECT_EQ(b[112], 0x41);
    EXPECT_EQ(b[120], 0x51);
    EXPECT_EQ(b[124], 0x52);
}

TEST(TbsFstat, Conversions)
{
    tbs_fstat_t plain;
    memset(&plain, 0, sizeof plain);
    plain.type = 1;
    plain.mode = 0640;
    plain.nlink = 2;
    plain.uid = 1000;
    plain.gid = 100;
    plain.size = 4096;
    plain.ino = 77;
    // mtime and ctime share the second 20 and differ only in microseconds, 5 against 4, so a
    // comparison by seconds alone could not choose between them.
    plain.atime = {10, 1};
    plain.mtime = {20, 5};
    plain.ctime = {20, 4};
    tbs_fstat_db_t db;
    ASSERT_EQ(tbs_fstat_cvt_to_db(&plain, 1, &db), 0);
    EXPECT_EQ(db.xtime.tv_usec, 5) << "the later time by microseconds";
    EXPECT_EQ(db.size, 4096u);
    EXPECT_EQ(credutl_sid_to_uid(&db.usid), 1000);
    plain.ctime = {20, 5};
    // With the flag at 0 the ids are not converted: both sids become the nobody sid, whatever uid
    // and gid hold.
    ASSERT_EQ(tbs_fstat_cvt_to_db(&plain, 0, &db), 0);
    EXPECT_TRUE(credutl_sid_eq(&db.usid, &CREDUTL_SID_NOBODY));
    EXPECT_TRUE(credutl_sid_eq(&db.gsid, &CREDUTL_SID_NOBODY));

    tbs_fstat_t back;
    // The fill shows that blsz and rdev, which have no counterpart in the stored record, are set
    // by the conversion itself.
    memset(&back, 0x77, sizeof back);
    db.usid = credutl_uid_to_sid(1000);
    db.gsid = credutl_gid_to_sid(100);
    ASSERT_EQ(tbs_fstat_cvt_from_db(&db, 1, &back), 0);
    EXPECT_EQ(back.uid, 1000);
    EXPECT_EQ(back.gid, 100);
    EXPECT_EQ(back.blsz, 1024u);
    EXPECT_EQ(back.rdev, 0u);
    // With the flag at 0 both ids come back as -2, although the record holds convertible sids.
    ASSERT_EQ(tbs_fstat_cvt_from_db(&db, 0, &back), 0);
    EXPECT_EQ(back.uid, -2);
    EXPECT_EQ(back.gid, -2);
    // The plain record takes sizes up to 2147483647 (2^31 - 1). One byte more is refused before
    // any field is written, so the 0x77 fill survives in ino.
    db.size = 2147483647u;
    EXPECT_EQ(tbs_fstat_cvt_from_db(&db, 0, &back), 0);
    db.size = 2147483648u;
    memset(&back, 0x77, sizeof back);
    EXPECT_EQ(tbs_fstat_cvt_from_db(&db, 0, &back), TBS_ST_EFBIG);
    EXPECT_EQ(back.ino, 0x77777777u) << "nothing written";

    // The full form must carry everything the stored record has, spare and the size 2147483648
    // just refused above included, so the way there and back is compared over the whole record.
    // Only rolemap_dbid is new, and it starts at 0.
    db.spare = 0xabcd;
    tbs_fstat_full_t full;
    memset(&full, 0x11, sizeof full);
    ASSERT_EQ(tbs_fstat_cvt_to_full(&db, &full), 0);
    EXPECT_EQ(full.rolemap_dbid, 0u);
    tbs_fstat_db_t again;
    memset(&again, 0, sizeof again);
    ASSERT_EQ(tbs_fstat_cvt_from_full(&full, &again), 0);
    EXPECT_EQ(memcmp(&again, &db, sizeof db), 0);
}

TEST(TbsFstat, TypeNamesAndTexts)
{
    char buf[64];
    const char *names[] = {"null", "file", "directory", "block device", "character device", "symbolic link",
                           "named pipe"};
    // The array index is the type number, so the order of the names matters. A number without a
    // name, such as 9, is spelled out into the caller's buffer.
    for (unsigned t = 0; t < 7; t++) EXPECT_STREQ(tbs_ftype_to_str(t, buf), names[t]);
    EXPECT_STREQ(tbs_ftype_to_str(9, buf), "type 9");

    // The texts show local time; fixing the zone makes second 0 read as midnight on 1 January 1970
    // on any host.
    setenv("TZ", "UTC", 1);
    tzset();
    tbs_fstat_db_t db;
    memset(&db, 0, sizeof db);
    db.type = 2;
    db.mode = 0755;
    db.nlink = 4;
    db.ino = 12;
    // More than 32 bits can hold, so a size cut short on its way into the text would show.
    db.size = 5000000000ull;
    db.usid = CREDUTL_SID_NOBODY;
    db.gsid = CREDUTL_SID_NOBODY;
    db.atime = {0, 0};
    db.mtime = {86400, 7};
    db.ctime = {86400 * 2, 0};
    char usid[CREDUTL_SID_STR_LEN];
    credutl_sid_to_str(&db.usid, usid);
    char text[1024];
    ASSERT_EQ(tbs_format_fstat_db(&db, sizeof text, text), 0);
    std::string want = std::string("ino: 12; type: 2; mode: 0755\nusid: ") + usid + "\ngsid: " + usid +
                       "\nnlink: 4; size: 5000000000\natime: Thu Jan  1 00:00:00 1970\nmtime: Fri Jan  2 00:00:00 "
                       "1970\nctime: Sat Jan  3 00:00:00 1970";
    EXPECT_EQ(std::string(text), want);
    // With the flag set, a time is followed by its raw value as seconds, a dot and microseconds.
    // The microseconds are not padded: 7 appears as 86400.7.
    ASSERT_EQ(tbs_format_fstat_db_new(&db, sizeof text, 1, text), 0);
    EXPECT_NE(std::string(text).find("mtime: Fri Jan  2 00:00:00 1970\n       (86400.7)\nctime: Sat Jan  3 00:00:00 "
                                     "1970\n       (172800.0)"),
              std::string::npos)
        << text;
    // Ten bytes hold nine characters and the terminator. The text is cut there, still terminated,
    // and the return value 1 reports the cut.
    char small[10];
    EXPECT_EQ(tbs_format_fstat_db(&db, sizeof small, small), 1);
    EXPECT_STREQ(small, "ino: 12; ");

    tbs_fstat_full_t full;
    tbs_fstat_cvt_to_full(&db, &full);
    full.rolemap_dbid = 0x2a;
    ASSERT_EQ(tbs_format_fstat_full(&full, sizeof text, text), 0);
    EXPECT_EQ(std::string(text).rfind("ino: 12; type: 2; mode: 0755; rolemap dbid: 0x2a\n", 0), 0u) << text;
    // The terminator needs a byte of its own: a buffer of n bytes is too small for n characters, n
    // + 1 is enough.
    size_t n = strlen(text);
    std::vector<char> exact(n);
    EXPECT_EQ(tbs_format_fstat_full(&full, n, exact.data()), 1) << "exactly as long as the buffer";
    std::vector<char> fits(n + 1);
    EXPECT_EQ(tbs_format_fstat_full(&full, n + 1, fits.data()), 0);

    tbs_fstat_t plain;
    tbs_fstat_cvt_from_db(&db, 0, &plain); // too large: untouched below
    memset(&plain, 0, sizeof plain);
    plain.ino = 1;
    plain.blsz = 1024;
    ASSERT_EQ(tbs_format_fstat(&plain, sizeof text, text), 0);
    EXPECT_EQ(std::string(text).rfind("ino: 1; type: 0; mode: 00; uid: 0; gid: 0\nnlink: 0; size: 0; blsz: 1024; "
                                      "blks: 0 fsid: 0; rdev 0\natime: ",
                                      0),
              0u)
        << text;
}

TEST(TbsFstat, AccessAndModes)
{
    credutl_sid_credentials_t me;
    ASSERT_EQ(credutl_get_sid_credentials(&me), 0);
    tbs_fstat_db_t db;
    memset(&db, 0, sizeof db);
    db.usid = me.user;
    db.gsid = me.group;
    // Owner, group and others get different bits, 4, 5 and 7, so the result tells which class was
    // applied. The steps below take the process out of the owner class, then out of the group
    // class.
    db.mode = 0457;
    int access = -1, err = 0;
    ASSERT_EQ(tbs_access_fstat(&db, &access, &err), 0);
    EXPECT_EQ(access, 4) << "the owner's bits even when others grant more";
    db.usid = credutl_uid_to_sid(54321);
    ASSERT_EQ(tbs_access_fstat(&db, &access, &err), 0);
    EXPECT_EQ(access, 5);
    db.gsid = credutl_gid_to_sid(54321);
    ASSERT_EQ(tbs_access_fstat(&db, &access, &err), 0);
    EXPECT_EQ(access, 7);

    // The sticky bit 01000 is dropped while the set-id bits stay. The value -1 passes through
    // whole instead of being masked like a mode.
    EXPECT_EQ(tbs_fmode_t_to_mode_t(07777), 06777);
    EXPECT_EQ(tbs_fmode_t_to_mode_t(-1), -1);
    EXPECT_EQ(tbs_mode_t_to_fmode_t(S_IFREG | 04755), 04755);

    sysutl_umask_init();
    int mask = 0;
    ASSERT_EQ(sysutl_get_umask(&mask), 0);
    // The expected value is worked out from the mask just read, so the check holds under any
    // umask: with 022, 0777 becomes 0755.
    EXPECT_EQ(tbs_umask_fmode(0777), 0777u & ~(unsigned)mask);
}

} // namespace
