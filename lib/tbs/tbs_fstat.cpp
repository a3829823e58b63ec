// File-status records: stat of a path, conversions, debug texts, access test.
#include "lib/tbs/tbs_fstat.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/cred/sysutl.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/pfm.h"

// File-type names and the product-information texts. Places that nothing
// prints are kept empty so that every index and number stays where it is.
static const char *const tbs_tbs_texts[] = {
    /*  0 */ "",
    /*  1 */ "",
    /*  2 */ "",
    /*  3 */ "",
    /*  4 */ "",
    /*  5 */ "block device",
    /*  6 */ "character device",
    /*  7 */ "directory",
    /*  8 */ "named pipe",
    /*  9 */ "symbolic link",
    /* 10 */ "null",
    /* 11 */ "file",
    /* 12 */ "type %u",
    /* 13 */ "", "", "", "", "", "", "", "", "", "",
    /* 23 */ "", "", "", "", "", "", "", "", "", "", "", "",
    /* 35 */ "Testfixes detected:\n",
};
// Runs parallel to tbs_tbs_texts, one number for each of its 36 places. An index's number is the
// index plus one (7, "directory", has 8), except the last, where index 35 has 39. Adding or
// removing a text needs the same change here.
static const uint16_t tbs_tbs_numbers[] = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18,
    19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 39,
};
// Callers pass this table an index into the texts, as tbs_ftype_to_str does, not a message number.
const imsg_msg_table_t _tbs_tbs_msg_table =
    imsg_catalogue("tbs_lib", "tbs", TBS_TBS_MSG_SET, tbs_tbs_texts, tbs_tbs_numbers);

namespace {

// Size of the scratch text in the formatters that build their result locally before copying it
// out; snprintf cuts longer text at 2047 characters.
constexpr size_t FMT_SIZE = 2048;

tbs_ftype_t ftype_of(mode_t m)
{
    // The type is a code within the S_IFMT bits, not a set of flags, so it is compared whole. A
    // type without a case, such as a socket, becomes TBS_FTYPE_NULL.
    switch (m & S_IFMT) {
    case S_IFREG: return TBS_FTYPE_REG;
    case S_IFDIR: return TBS_FTYPE_DIR;
    case S_IFIFO: return TBS_FTYPE_FIFO;
    case S_IFLNK: return TBS_FTYPE_LNK;
    case S_IFBLK: return TBS_FTYPE_BLK;
    case S_IFCHR: return TBS_FTYPE_CHR;
    default: return TBS_FTYPE_NULL;
    }
}

// The later of a and b by seconds, then microseconds; b when equal.
tbs_timeval_t later(tbs_timeval_t a, tbs_timeval_t b)
{
    // Microseconds count only when the seconds are equal: 10.5 beats 9.900000 on seconds alone.
    if (a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec > b.tv_usec)) return a;
    return b;
}

// ctime text of a time's seconds (with its line end).
struct ctext_t {
    // ctime_r needs at least 26 bytes. Holding the array in a struct lets ctext return it by
    // value, so several times can be formatted for one print call.
    char s[64];
};
ctext_t ctext(const tbs_timeval_t &t)
{
    ctext_t c;
    time_t secs = t.tv_sec;
    // ctime_r fails when the year cannot be represented. The substitute also ends in a newline,
    // because the formats rely on that to separate the times.
    if (ctime_r(&secs, c.s) == nullptr) strcpy(c.s, "?\n");
    return c;
}
// The last time printed loses its line end.
void chop(ctext_t &c)
{
    size_t n = strlen(c.s);
    // The length test keeps an empty text from being indexed before its start.
    if (n > 0 && c.s[n - 1] == '\n') c.s[n - 1] = '\0';
}

} // namespace

namespace {

void fill_fstat_db(const struct stat64 &st, tbs_fstat_db_t *out)
{
    // Clearing the whole record first also gives a known value to bytes that no assignment below
    // reaches.
    memset(out, 0, sizeof *out);
    out->type = ftype_of(st.st_mode);
    // Keeps the permission, set-id and sticky bits and drops the file type, which is held in type:
    // 0100644 becomes 0644.
    out->mode = st.st_mode & 07777;
    out->nlink = (uint32_t)st.st_nlink;
    out->spare = 0;
    out->usid = credutl_uid_to_sid((int)st.st_uid);
    out->gsid = credutl_gid_to_sid((int)st.st_gid);
    out->size = (uint64_t)st.st_size;
    out->ino = (uint32_t)st.st_ino;
    out->atime = {(int32_t)st.st_atime, 0};
    out->mtime = {(int32_t)st.st_mtime, 0};
    out->ctime = {(int32_t)st.st_ctime, 0};
    // Comparing seconds is enough, since the microseconds were just set to 0. On a tie ctime is
    // taken, as later() would do.
    out->xtime = out->mtime.tv_sec > out->ctime.tv_sec ? out->mtime : out->ctime;
}

} // namespace

// Returns 0 with the record filled, or 1 with the errno value in *err and *out left untouched.
int tbs_get_fstat_db(const char *path, int follow, tbs_fstat_db_t *out, int *err)
{
    struct stat64 st;
    if (fileutl_stat(path, follow, &st) != 0) {
        *err = errno;
        return 1;
    }
    fill_fstat_db(st, out);
    return 0;
}

// Like tbs_get_fstat_db, but a relative name is looked up from dirfd; an absolute name ignores
// dirfd. With follow zero, a symbolic link is described itself instead of its target.
int tbs_get_fstat_db_at(int dirfd, const char *name, int follow, tbs_fstat_db_t *out, int *err)
{
    struct stat64 st;
    if (fstatat64(dirfd, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        *err = errno;
        return 1;
    }
    fill_fstat_db(st, out);
    return 0;
}

tbs_status_t tbs_fstat_cvt_from_db(const tbs_fstat_db_t *in, int map, tbs_fstat_t *out)
{
    // Checked before anything is written, so a refused record leaves *out as it was. The size is
    // narrowed to 32 bits further down.
    if (fileutl_chk_large_file_overflow((int64_t)in->size, nullptr) != 0) return TBS_ST_EFBIG;
    out->type = in->type;
    out->mode = in->mode;
    out->nlink = in->nlink;
    out->ino = in->ino;
    out->size = (uint32_t)in->size;
    out->atime = in->atime;
    out->mtime = in->mtime;
    out->ctime = in->ctime;
    // Without mapping no lookup is made and both ids become -2, which tbs_format_fstat prints as
    // 4294967294.
    out->uid = map ? credutl_sid_to_uid(&in->usid) : -2;
    out->gid = map ? credutl_sid_to_gid(&in->gsid) : -2;
    // The stored record has no source for these last four fields, so they get fixed values. In the
    // other direction, xtime is not carried over.
    out->blsz = 1024;
    out->rdev = 0;
    out->blks = 0;
    out->fsid = 0;
    return TBS_ST_OK;
}

tbs_status_t tbs_fstat_cvt_to_db(const tbs_fstat_t *in, int map, tbs_fstat_db_t *out)
{
    memset(out, 0, sizeof *out);
    out->type = in->type;
    out->mode = in->mode;
    out->nlink = in->nlink;
    out->spare = 0;
    out->ino = in->ino;
    out->atime = in->atime;
    out->mtime = in->mtime;
    out->ctime = in->ctime;
    out->size = (uint64_t)in->size;
    // The counterpart of the -2 ids in tbs_fstat_cvt_from_db: unmapped owners become the nobody
    // SID.
    out->usid = map ? credutl_uid_to_sid(in->uid) : CREDUTL_SID_NOBODY;
    out->gsid = map ? credutl_gid_to_sid(in->gid) : CREDUTL_SID_NOBODY;
    // The smaller record has no xtime, so it is derived again from the two change times, here with
    // their microseconds.
    out->xtime = later(in->mtime, in->ctime);
    return TBS_ST_OK;
}

namespace {

// Copies the fields the stored and the full record have in common.
template <class From, class To> void fstat_copy_common(const From *in, To *out)
{
    out->type = in->type;
    out->mode = in->mode;
    out->nlink = in->nlink;
    out->spare = in->spare;
    out->usid = in->usid;
    out->gsid = in->gsid;
    out->size = in->size;
    out->ino = in->ino;
    out->xtime = in->xtime;
    out->atime = in->atime;
    out->mtime = in->mtime;
    out->ctime = in->ctime;
}

} // namespace

// The full record's rolemap_dbid has no place in the stored form and is lost; converting back
// yields 0 for it.
tbs_status_t tbs_fstat_cvt_from_full(const tbs_fstat_full_t *in, tbs_fstat_db_t *out)
{
    fstat_copy_common(in, out);
    return TBS_ST_OK;
}

tbs_status_t tbs_fstat_cvt_to_full(const tbs_fstat_db_t *in, tbs_fstat_full_t *out)
{
    fstat_copy_common(in, out);
    out->rolemap_dbid = 0;
    return TBS_ST_OK;
}

// Writes into buf without knowing its size, so the caller must provide room for the longest name.
// Returns buf, so the call can stand as a print argument.
char *tbs_ftype_to_str(tbs_ftype_t type, char *buf)
{
    // The position is the type's number and the value an index into tbs_tbs_texts: type 2 gives
    // index 7, "directory". Numbers from 7 up use index 12, so 9 prints as "type 9". Keep the
    // order in step with tbs_ftype_t.
    static const int index_of[] = {10, 11, 7, 5, 6, 9, 8};
    if (type < sizeof index_of / sizeof index_of[0])
        imsg_sprintf(buf, &_tbs_tbs_msg_table, index_of[type]);
    else
        imsg_sprintf(buf, &_tbs_tbs_msg_table, 12, (unsigned)type);
    return buf;
}

int tbs_format_fstat(const tbs_fstat_t *st, size_t size, char *buf)
{
    // The first two times keep their newline, which is what separates them in the format; only the
    // last one is chopped.
    ctext_t a = ctext(st->atime), m = ctext(st->mtime), c = ctext(st->ctime);
    chop(c);
    char text[FMT_SIZE];
    snprintf(text, sizeof text,
             "ino: %lu; type: %lu; mode: 0%lo; uid: %lu; gid: %lu\nnlink: %lu; size: %lu; blsz: %lu; blks: %lu "
             "fsid: %lu; rdev %lu\natime: %smtime: %sctime: %s",
             (unsigned long)st->ino, (unsigned long)st->type, (unsigned long)st->mode, (unsigned long)(uint32_t)st->uid,
             (unsigned long)(uint32_t)st->gid, (unsigned long)st->nlink, (unsigned long)st->size,
             (unsigned long)st->blsz, (unsigned long)st->blks, (unsigned long)st->fsid, (unsigned long)st->rdev, a.s,
             m.s, c.s);
    return strutl_cpy_buf(buf, text, size);
}

int tbs_format_fstat_db(const tbs_fstat_db_t *st, size_t size, char *buf)
{
    return tbs_format_fstat_db_new(st, size, 0, buf);
}

int tbs_format_fstat_db_new(const tbs_fstat_db_t *st, size_t size, int detail, char *buf)
{
    char us[CREDUTL_SID_STR_LEN], gs[CREDUTL_SID_STR_LEN];
    credutl_sid_to_str(&st->usid, us);
    credutl_sid_to_str(&st->gsid, gs);
    ctext_t a = ctext(st->atime), m = ctext(st->mtime), c = ctext(st->ctime);
    chop(c);
    char text[FMT_SIZE];
    // Only the value 1 adds the raw seconds and microseconds. There the format itself supplies the
    // newline after ctime, whose own was chopped.
    if (detail == 1)
        snprintf(text, sizeof text,
                 "ino: %lu; type: %lu; mode: 0%lo\nusid: %s\ngsid: %s\nnlink: %lu; size: %lld\natime: %s       "
                 "(%ld.%ld)\nmtime: %s       (%ld.%ld)\nctime: %s\n       (%ld.%ld)",
                 (unsigned long)st->ino, (unsigned long)st->type, (unsigned long)st->mode, us, gs,
                 (unsigned long)st->nlink, (long long)st->size, a.s, (long)st->atime.tv_sec, (long)st->atime.tv_usec,
                 m.s, (long)st->mtime.tv_sec, (long)st->mtime.tv_usec, c.s, (long)st->ctime.tv_sec,
                 (long)st->ctime.tv_usec);
    else
        snprintf(text, sizeof text,
                 "ino: %lu; type: %lu; mode: 0%lo\nusid: %s\ngsid: %s\nnlink: %lu; size: %lld\natime: %smtime: "
                 "%sctime: %s",
                 (unsigned long)st->ino, (unsigned long)st->type, (unsigned long)st->mode, us, gs,
                 (unsigned long)st->nlink, (long long)st->size, a.s, m.s, c.s);
    return strutl_cpy_buf(buf, text, size);
}

int tbs_format_fstat_full(const tbs_fstat_full_t *st, size_t size, char *buf)
{
    char us[CREDUTL_SID_STR_LEN], gs[CREDUTL_SID_STR_LEN];
    credutl_sid_to_str(&st->usid, us);
    credutl_sid_to_str(&st->gsid, gs);
    ctext_t x = ctext(st->xtime), a = ctext(st->atime), m = ctext(st->mtime), c = ctext(st->ctime);
    chop(c);
    int n = strutl_snprintf(buf, size,
                            "ino: %lu; type: %lu; mode: 0%lo; rolemap dbid: %#lx\nusid: %s\ngsid: %s\nnlink: %lu; "
                            "size: %lld\nxtime: %satime: %smtime: %sctime: %s",
                            (unsigned long)st->ino, (unsigned long)st->type, (unsigned long)st->mode,
                            (unsigned long)st->rolemap_dbid, us, gs, (unsigned long)st->nlink, (long long)st->size,
                            x.s, a.s, m.s, c.s);
    // A count equal to size already means the text was cut, as the terminator needs a byte: with
    // size 100, 99 characters fit and 100 return 1.
    return n < 0 || (size_t)n >= size ? 1 : 0;
}

// Gives the calling credentials' permission bits (4 read, 2 write, 1 execute) from the stored mode
// alone. On failure *access is not set.
int tbs_access_fstat(const tbs_fstat_db_t *st, int *access, int *err)
{
    credutl_sid_credentials_t creds;
    if (credutl_get_sid_credentials(&creds) != 0) {
        *err = EINVAL;
        return 1;
    }
    // The first class that matches decides, and later ones are not added. With mode 0640 the owner
    // gets 6, a group member 4 and others 0; with 0077 the owner gets 0 although others have 7.
    unsigned shift;
    if (credutl_sid_eq(&creds.user, &st->usid))
        shift = 6;
    else if (credutl_sid_eq(&creds.group, &st->gsid) || credutl_has_group_sid(&st->gsid, &creds))
        shift = 3;
    else
        shift = 0;
    *access = (int)((st->mode >> shift) & 7);
    return 0;
}

tbs_fmode_t tbs_umask_fmode(tbs_fmode_t mode)
{
    int mask = 0;
    if (sysutl_get_umask(&mask) != 0)
        pfm_assert_fail("sysutl_get_umask(&mask) == KS_ST_OK", __FILE__, __LINE__);
    // Only the low twelve bits of the mask can clear anything, so higher bits in mode survive. A
    // mask of 022 turns 0666 into 0644.
    return mode & ~((tbs_fmode_t)mask & 07777);
}

namespace {

// Product and system bits with the same meaning (the classic octal values).
constexpr int MODE_CARRIED = 0777 | 04000 | 02000;

} // namespace

int tbs_fmode_t_to_mode_t(int fmode)
{
    // Passed through before masking, which would otherwise turn -1 into the ordinary-looking mode
    // 06777.
    if (fmode == -1) return -1;
    return fmode & MODE_CARRIED;
}

// Bits outside MODE_CARRIED are dropped, including the file type: 0100755 becomes 0755.
int tbs_mode_t_to_fmode_t(int mode) { return mode & MODE_CARRIED; }
