// File-status records: the product's own forms of a file's attributes, in
// which owners travel as security ids and sizes as 64-bit numbers.
//
// tbs_fstat_db_t is a stored and wire record (view database inodes, view
// protocol attributes): fixed-width fields, 32-bit seconds and microseconds,
// 128 bytes with the 64-bit size on a 4-byte boundary.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lib/ks/cred/credutl.h"
#include "lib/tbs/tbs_status.h"

struct imsg_msg_table_t;

// Object-type codes.
typedef uint32_t tbs_ftype_t;
#define TBS_FTYPE_NULL 0
#define TBS_FTYPE_REG 1
#define TBS_FTYPE_DIR 2
#define TBS_FTYPE_BLK 3
#define TBS_FTYPE_CHR 4
#define TBS_FTYPE_LNK 5
#define TBS_FTYPE_FIFO 6

// Permission bits in the classic octal values.
typedef uint32_t tbs_fmode_t;
#define TBS_FMODE_SUID 04000
#define TBS_FMODE_SGID 02000
#define TBS_FMODE_SVTX 01000
#define TBS_FMODE_RUSR 0400
#define TBS_FMODE_WUSR 0200
#define TBS_FMODE_XUSR 0100
#define TBS_FMODE_RGRP 040
#define TBS_FMODE_WGRP 020
#define TBS_FMODE_XGRP 010
#define TBS_FMODE_ROTH 04
#define TBS_FMODE_WOTH 02
#define TBS_FMODE_XOTH 01

// Seconds and microseconds, 32 bits each.
struct tbs_timeval_t {
    int32_t tv_sec;
    int32_t tv_usec;
};

// Whether a is later than b (seconds, then microseconds).
inline bool tbs_timeval_later(const tbs_timeval_t &a, const tbs_timeval_t &b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec > b.tv_usec);
}

// The 64-bit size lies on a 4-byte boundary, as the stored layout has it. The
// member is packed so that binding a reference to it (which would assume 8-byte
// alignment) fails to compile; read it by value.
#define TBS_FSIZE_FIELD(name) uint64_t name __attribute__((packed, aligned(4)))

struct tbs_fstat_db_t {
    tbs_ftype_t type;
    tbs_fmode_t mode;
    uint32_t nlink;
    uint32_t spare; // written as 0 here; carried unchanged to and from the full form
    credutl_sid_t usid;
    credutl_sid_t gsid;
    TBS_FSIZE_FIELD(size);
    uint32_t ino;
    tbs_timeval_t xtime; // the later of mtime and ctime
    tbs_timeval_t atime;
    tbs_timeval_t mtime;
    tbs_timeval_t ctime;
};
static_assert(sizeof(tbs_fstat_db_t) == 128, "tbs_fstat_db_t is 128 bytes");
static_assert(offsetof(tbs_fstat_db_t, usid) == 16 && offsetof(tbs_fstat_db_t, gsid) == 50 &&
                  offsetof(tbs_fstat_db_t, size) == 84 && offsetof(tbs_fstat_db_t, ino) == 92 &&
                  offsetof(tbs_fstat_db_t, xtime) == 96 && offsetof(tbs_fstat_db_t, ctime) == 120,
              "tbs_fstat_db_t field offsets");

// Plain form with numeric ids.
struct tbs_fstat_t {
    tbs_ftype_t type;
    tbs_fmode_t mode;
    uint32_t nlink;
    int32_t uid;
    int32_t gid;
    uint32_t size;
    uint32_t blsz;
    uint32_t rdev;
    uint32_t blks;
    uint32_t fsid;
    uint32_t ino;
    tbs_timeval_t atime;
    tbs_timeval_t mtime;
    tbs_timeval_t ctime;
};
static_assert(sizeof(tbs_fstat_t) == 68, "tbs_fstat_t is 68 bytes");

// Full form: the db form with the role-map id after the mode.
struct tbs_fstat_full_t {
    tbs_ftype_t type;
    tbs_fmode_t mode;
    uint32_t rolemap_dbid;
    uint32_t nlink;
    uint32_t spare;
    credutl_sid_t usid;
    credutl_sid_t gsid;
    TBS_FSIZE_FIELD(size);
    uint32_t ino;
    tbs_timeval_t xtime;
    tbs_timeval_t atime;
    tbs_timeval_t mtime;
    tbs_timeval_t ctime;
};
static_assert(sizeof(tbs_fstat_full_t) == 132, "tbs_fstat_full_t is 132 bytes");

// Status of path (follow: stat, else lstat): 0, or 1 with the errno in *err.
int tbs_get_fstat_db(const char *path, int follow, tbs_fstat_db_t *out, int *err);
// The same for name in the directory dirfd (as fstatat looks it up).
int tbs_get_fstat_db_at(int dirfd, const char *name, int follow, tbs_fstat_db_t *out, int *err);
// Db to plain: 0, or TBS_ST_EFBIG (nothing written) for a size of 2 GiB or
// more. map 0 gives -2 for both ids.
tbs_status_t tbs_fstat_cvt_from_db(const tbs_fstat_db_t *in, int map, tbs_fstat_t *out);
// Plain to db: 0. map 0 gives CREDUTL_SID_NOBODY for both SIDs.
tbs_status_t tbs_fstat_cvt_to_db(const tbs_fstat_t *in, int map, tbs_fstat_db_t *out);
tbs_status_t tbs_fstat_cvt_from_full(const tbs_fstat_full_t *in, tbs_fstat_db_t *out);
tbs_status_t tbs_fstat_cvt_to_full(const tbs_fstat_db_t *in, tbs_fstat_full_t *out);
// Name of a type code into buf (at least 32 bytes); returns buf.
char *tbs_ftype_to_str(tbs_ftype_t type, char *buf);
// Debug texts: 0, or 1 when the text was cut.
int tbs_format_fstat(const tbs_fstat_t *st, size_t size, char *buf);
int tbs_format_fstat_db(const tbs_fstat_db_t *st, size_t size, char *buf);
int tbs_format_fstat_db_new(const tbs_fstat_db_t *st, size_t size, int detail, char *buf);
int tbs_format_fstat_full(const tbs_fstat_full_t *st, size_t size, char *buf);
// Access bits (4 read, 2 write, 1 execute) the calling process has: 0, or 1 with EINVAL in *err.
int tbs_access_fstat(const tbs_fstat_db_t *st, int *access, int *err);
// mode without the bits of the process umask recorded at start.
tbs_fmode_t tbs_umask_fmode(tbs_fmode_t mode);
// Permission bits, set-user-id and set-group-id, bit by bit; -1 stays -1.
int tbs_fmode_t_to_mode_t(int fmode);
int tbs_mode_t_to_fmode_t(int mode);

// The tbs catalogue of file-type names and product-information texts
// (library "tbs_lib", set TBS_TBS_MSG_SET).
extern const imsg_msg_table_t _tbs_tbs_msg_table;
