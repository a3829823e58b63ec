// Dump and reload: running the dumper of the database's schema and moving
// the old "db" aside (db_dump_db), and rebuilding a schema-12 database from
// the dump files (db_load_db).
//
// A dump is text: records of tokens separated by white space, each ended by
// a newline. Numbers are hexadecimal without "0x" (decimal for the version,
// the file number and the lengths), ids are in their dotted text form, and a
// counted text is its length in decimal, a colon and exactly that many raw
// bytes. It is split into "view_db.dump_file", ".1", ".2", ... each starting
// with its own "Ver" line; "Eof" ends the whole dump (from version 5 on).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/proc/ks_product.h"
#include "lib/ks/proc/sysutl_invoke.h"
#include "lib/platform/fileutl_rm.h"
#include "lib/platform/tbs_cr.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/db/tessel_int.h"
#include "lib/view/server/db/view_privileged.h"
#include "lib/vob/vob_types.h"

namespace {

constexpr size_t PATH_SIZE = 1024;
constexpr int KEYWORD_MAX = 19;
constexpr int ID_TEXT_MAX = 50;
constexpr int SID_TEXT_MAX = 100;
constexpr size_t VOB_NAME_LIMIT = 1024;
constexpr size_t INODE_TEXT_LIMIT = 1024;
constexpr size_t NAME_LIMIT = 256;
constexpr size_t SCOPE_NAME_LIMIT = 1024;
constexpr size_t PNAME_LIMIT = 1024;
constexpr size_t ITEM_NAME_LIMIT = 256;
constexpr uint32_t NO_MODE = 0xFFFFFFFFu;
constexpr uint32_t MODE_INVALID_BITS = 0x7FFFF000u;
constexpr uint32_t MODE_SETUID = 0x800;
constexpr uint32_t MODE_SETGID = 0x400;
// Size of a view-private directory before its names.
constexpr uint64_t PRIVATE_DIR_SIZE = DB_DIR_SIZE_INITIAL;

// Results of a record handler.
enum : int { LOADED = 0, SKIPPED = 1, FATAL = 2 };

void tbs_msg(int type, int index, const char *name, int err)
{
    imsg_print(type, &_tbs_cmsg_tbs_msg_table, index, name, imsg_strerror(err));
}

void warn(int index, auto... args) { imsg_print(IMSG_WARNING, &_tessel_db_view_msg_table, index, args...); }
// A skipped record's message is a warning, a fatal one's an error.
void report(int result, int index, auto... args)
{
    imsg_print(result == SKIPPED ? IMSG_WARNING : IMSG_ERROR, &_tessel_db_view_msg_table, index, args...);
}

// Logs "Unable to malloc storage." as an internal error of this file.
void no_memory(int line)
{
    tbs_log_int_error(TESSEL_SUBSYS, &_tessel_db_view_msg_table, TESSEL_MSG_NO_MEMORY, __FILE__, line, nullptr);
}

// The name of dump file number n into buf (PATH_SIZE bytes).
void dump_file_name(int n, char *buf)
{
    if (n == 0)
        snprintf(buf, PATH_SIZE, "%s", DB_DUMP_FILE);
    else
        snprintf(buf, PATH_SIZE, "%s.%d", DB_DUMP_FILE, n);
}

// --- Reading tokens --------------------------------------------------------------------

// A hexadecimal digit's value, -1 for anything else.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Buffered reads of one dump file with the token rules of the format.
class dump_reader {
public:
    ~dump_reader() { close(); }

    // 0, or the errno of the failed open.
    int open(const char *path)
    {
        close();
        fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            return errno;
        pos_ = len_ = 0;
        eof_ = false;
        err_ = 0;
        return 0;
    }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    bool is_open() const { return fd_ >= 0; }
    // The errno of a failed read, 0 when none.
    int error() const { return err_; }

    // Skips white space; false at the end of the file (or a read error).
    bool skip_space()
    {
        for (;;) {
            int c = peek();
            if (c < 0)
                return false;
            if (!is_space(c))
                return true;
            ++pos_;
        }
    }

    // A token of at most max characters into out (max + 1 bytes); false at
    // the end, and for a longer token.
    bool token(char *out, size_t max)
    {
        if (!skip_space())
            return false;
        size_t n = 0;
        for (int c; (c = peek()) >= 0 && !is_space(c); ++pos_) {
            if (n == max)
                return false;
            out[n++] = (char)c;
        }
        out[n] = '\0';
        return err_ == 0;
    }

    // A hexadecimal number, as wide as it is written; a sign and a "0x"
    // prefix are taken as scanf takes them.
    bool hex(uint64_t *v)
    {
        bool neg = false;
        if (!sign(&neg))
            return false;
        if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X') && digit_of(peek(2)) < 16)
            pos_ += 2;
        int d = digit_of(peek());
        if (d >= 16)
            return false;
        uint64_t r = 0;
        for (; (d = digit_of(peek())) < 16; ++pos_)
            r = r << 4 | (uint64_t)d;
        *v = neg ? (uint64_t)0 - r : r;
        return true;
    }
    bool hex32(uint32_t *v)
    {
        uint64_t w = 0;
        if (!hex(&w))
            return false;
        *v = (uint32_t)w;
        return true;
    }
    bool hex32(int32_t *v)
    {
        uint32_t w = 0;
        bool ok = hex32(&w);
        *v = (int32_t)w;
        return ok;
    }

    // A decimal number.
    bool dec(int64_t *v)
    {
        bool neg = false;
        if (!sign(&neg) || digit_of(peek()) >= 10)
            return false;
        int64_t r = 0;
        for (int d; (d = digit_of(peek())) < 10; ++pos_)
            r = r * 10 + d;
        *v = neg ? -r : r;
        return true;
    }

    // A counted text shorter than limit into out (limit bytes); NUL-terminated.
    bool counted(char *out, size_t limit, size_t *len = nullptr)
    {
        int64_t n = 0;
        if (!count(&n) || (uint64_t)n >= limit || !bytes(out, (size_t)n))
            return false;
        out[n] = '\0';
        if (len != nullptr)
            *len = (size_t)n;
        return true;
    }
    // The length of a counted text and its colon; the bytes follow.
    bool count(int64_t *n) { return dec(n) && *n >= 0 && get() == ':'; }
    // Exactly n raw bytes.
    bool bytes(char *out, size_t n)
    {
        while (n > 0) {
            if (pos_ == len_ && !fill())
                return false;
            size_t k = len_ - pos_ < n ? len_ - pos_ : n;
            memcpy(out, buf_.get() + pos_, k);
            out += k;
            pos_ += k;
            n -= k;
        }
        return true;
    }

private:
    static constexpr size_t BUF_SIZE = 256 * 1024;
    static bool is_space(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
    // A digit's value, 99 for anything else, so one comparison checks the base.
    static int digit_of(int c)
    {
        int d = hex_digit((char)c);
        return d < 0 ? 99 : d;
    }
    bool sign(bool *neg)
    {
        if (!skip_space())
            return false;
        if (peek() == '-' || peek() == '+') {
            *neg = peek() == '-';
            ++pos_;
        }
        return true;
    }
    // Refills the buffer keeping the bytes not yet read; false at the end.
    bool fill()
    {
        if (eof_ || err_ != 0)
            return false;
        if (!buf_)
            buf_.reset(new (std::nothrow) char[BUF_SIZE]);
        if (!buf_) {
            err_ = ENOMEM;
            return false;
        }
        memmove(buf_.get(), buf_.get() + pos_, len_ - pos_);
        len_ -= pos_;
        pos_ = 0;
        while (len_ < BUF_SIZE) {
            ssize_t r = ::read(fd_, buf_.get() + len_, BUF_SIZE - len_);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0) {
                err_ = errno;
                break;
            }
            if (r == 0) {
                eof_ = true;
                break;
            }
            len_ += (size_t)r;
            break;
        }
        return len_ > 0;
    }
    int peek(size_t ahead = 0)
    {
        while (pos_ + ahead >= len_)
            if (!fill() || (pos_ + ahead >= len_ && eof_))
                return -1;
        return (unsigned char)buf_[pos_ + ahead];
    }
    int get()
    {
        int c = peek();
        if (c >= 0)
            ++pos_;
        return c;
    }

    int fd_ = -1;
    std::unique_ptr<char[]> buf_;
    size_t pos_ = 0, len_ = 0;
    bool eof_ = false;
    int err_ = 0;
};

// --- Ids and SIDs as a dumper writes them ---------------------------------------------------


// n hexadecimal digits at t; false when one is not.
bool hex_field(const char *t, int n, uint32_t *v)
{
    uint32_t r = 0;
    for (int i = 0; i < n; ++i) {
        int d = hex_digit(t[i]);
        if (d < 0)
            return false;
        r = r << 4 | (uint32_t)d;
    }
    *v = r;
    return true;
}

// The dotted form exactly as written ("%08x.%04x%04x.%02x%02x.%02x:...");
// false for anything else, which the general parser then reads.
template <typename Id> bool parse_dotted(const char *t, Id *id)
{
    uint32_t low, mid, hi, seq_hi, seq_low, node;
    if (strlen(t) != 40 || t[8] != '.' || t[17] != '.' || t[22] != '.' || !hex_field(t, 8, &low) ||
        !hex_field(t + 9, 4, &mid) || !hex_field(t + 13, 4, &hi) || !hex_field(t + 18, 2, &seq_hi) ||
        !hex_field(t + 20, 2, &seq_low))
        return false;
    for (int i = 0; i < 6; ++i) {
        if ((i > 0 && t[22 + 3 * i] != ':') || !hex_field(t + 23 + 3 * i, 2, &node))
            return false;
        id->node[i] = (uint8_t)node;
    }
    id->time_low = low;
    id->time_mid = (uint16_t)mid;
    id->time_hi_and_version = (uint16_t)hi;
    id->clock_seq_hi = (uint8_t)seq_hi;
    id->clock_seq_low = (uint8_t)seq_low;
    return true;
}

// "SID:<type>.<hex bytes>" as written; false for anything else, which the
// general parser then reads.
bool parse_raw_sid(const char *t, credutl_sid_t *sid)
{
    if (strncmp(t, "SID:", 4) != 0)
        return false;
    const char *p = t + 4;
    bool neg = *p == '-';
    p += neg;
    int type = 0;
    if (*p < '0' || *p > '9')
        return false;
    for (; *p >= '0' && *p <= '9' && type < 1000; ++p)
        type = type * 10 + (*p - '0');
    if (*p++ != '.' || type > (neg ? 128 : 127))
        return false;
    size_t n = strlen(p);
    if (n % 2 != 0 || n / 2 > CREDUTL_SID_DATA_LEN)
        return false;
    credutl_sid_t r{};
    for (size_t i = 0; i < n / 2; ++i) {
        uint32_t b;
        if (!hex_field(p + 2 * i, 2, &b))
            return false;
        r.data[i] = (uint8_t)b;
    }
    r.type = (uint8_t)(neg ? -type : type);
    r.length = (uint8_t)(2 + n / 2);
    *sid = r;
    return true;
}

// --- Loader state ------------------------------------------------------------------------

struct id_hash {
    size_t operator()(const tbs_uuid_t &u) const { return tbs_uuid_to_hash32(&u); }
};
struct id_eq {
    bool operator()(const tbs_uuid_t &a, const tbs_uuid_t &b) const { return tbs_uuid_eq(&a, &b) != 0; }
};

// A loaded directory: its oid and repository, and what the new database has.
struct dir_key_t {
    tbs_oid_t oid;
    tbs_uuid_t replica_uuid;
};
struct dir_key_hash {
    size_t operator()(const dir_key_t &k) const
    {
        return tbs_oid_to_hash32(&k.oid) * 31u + tbs_uuid_to_hash32(&k.replica_uuid);
    }
};
struct dir_key_eq {
    bool operator()(const dir_key_t &a, const dir_key_t &b) const
    {
        return tbs_oid_eq(&a.oid, &b.oid) && tbs_uuid_eq(&a.replica_uuid, &b.replica_uuid);
    }
};
struct dir_node_t {
    int32_t dbid;
    int32_t vob_dbid;
};

struct load_ctx_t {
    dump_reader in;
    char path[PATH_SIZE] = {};
    int file_number = 0;
    int line = 1;
    int version = 0;
    uint32_t start_time = 0;
    bool eof_seen = false;
    char keyword[KEYWORD_MAX + 1] = {};
    int skipped = 0;

    credutl_whole_credentials_t creds{};
    // The repositories loaded so far by replica uuid, and the directories.
    std::unordered_map<tbs_uuid_t, int32_t, id_hash, id_eq> vob_root;
    std::unordered_map<dir_key_t, dir_node_t, dir_key_hash, dir_key_eq> dir_root;
    // The highest generation the databases this load replaces can have
    // given out, and whether any of them could be read; said once when a
    // repository record is made without it.
    int32_t gen_floor = INT32_MIN;
    bool gen_known = false;
    bool gen_unknown_told = false;

    // Every handler's scan failure.
    int decode_failed() const
    {
        imsg_print(IMSG_ERROR, &_tessel_db_view_msg_table, TESSEL_MSG_DECODE, line);
        return FATAL;
    }
    bool id(tbs_uuid_t *u)
    {
        char t[ID_TEXT_MAX + 1];
        return in.token(t, ID_TEXT_MAX) && (parse_dotted(t, u) || tbs_str_to_uuid(t, u) == 0);
    }
    bool id(tbs_oid_t *o)
    {
        char t[ID_TEXT_MAX + 1];
        return in.token(t, ID_TEXT_MAX) && (parse_dotted(t, o) || tbs_str_to_oid(t, o) == 0);
    }
    bool sid(credutl_sid_t *s)
    {
        char t[SID_TEXT_MAX + 1];
        return in.token(t, SID_TEXT_MAX) && (parse_raw_sid(t, s) || credutl_str_to_sid(t, s) == 0);
    }
};

// Makes the record of a repository, its generation above every one the
// databases this load replaces can have given out; the status of
// db_vob_create.
tbs_status_t vob_create(load_ctx_t &c, const tbs_uuid_t *uuid, const char *name, int32_t *dbid)
{
    if (!c.gen_known && !c.gen_unknown_told) {
        c.gen_unknown_told = true;
        char cwd[PATH_SIZE];
        warn(TESSEL_MSG_GEN_UNKNOWN, getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".");
    }
    return db_vob_create(uuid, name, dbid, c.gen_floor);
}

// Enters a repository or directory into one of the loader's tables;
// TBS_ST_LENSD_ERROR (logged) when memory runs out.
template <typename Map, typename Key, typename Value>
tbs_status_t remember(Map &map, const Key &key, const Value &value)
{
    try {
        map.emplace(key, value);
        return 0;
    } catch (const std::bad_alloc &) {
        no_memory(__LINE__);
        return TBS_ST_LENSD_ERROR;
    }
}

// "Ver" inside a dump: the version, and from version 5 the file number and
// start time, which must be those expected.
int load_version(load_ctx_t &c)
{
    int64_t version = 0, number = 0;
    uint64_t time = 0;
    if (!c.in.dec(&version))
        return c.decode_failed();
    c.version = (int)version;
    if (c.version < 5)
        return LOADED;
    if (!c.in.dec(&number) || !c.in.hex(&time))
        return c.decode_failed();
    if (c.file_number == 0)
        c.start_time = (uint32_t)time;
    if (number != c.file_number || (uint32_t)time != c.start_time) {
        imsg_print(IMSG_ERROR, &_tessel_db_view_msg_table, TESSEL_MSG_FILE_MISMATCH, c.file_number,
                   (unsigned)c.start_time, (int)number, (unsigned)time);
        return c.decode_failed();
    }
    return LOADED;
}

int load_vob(load_ctx_t &c)
{
    tbs_uuid_t uuid;
    char name[VOB_NAME_LIMIT];
    uint32_t setwork = 0, hlink = 0;
    if (!c.id(&uuid) || !c.in.counted(name, sizeof name) || !c.in.hex32(&setwork) || !c.in.hex32(&hlink))
        return c.decode_failed();
    if (tbs_uuid_eq(&uuid, &TBS_UUID_NULL))
        return SKIPPED;
    int32_t dbid = 0;
    tbs_status_t st = vob_create(c, &uuid, name, &dbid);
    int result = st == 0 ? LOADED : st == TBS_ST_EEXIST ? SKIPPED : FATAL;
    // Both flags are bits of their own.
    if (st == 0 && setwork != 0)
        st = db_vob_set_setwork_flag(dbid, 1);
    if (st == 0 && hlink != 0)
        st = db_vob_set_hlink_flag(dbid, 1);
    if (st == 0)
        st = remember(c.vob_root, uuid, dbid);
    if (st != 0 && result == LOADED)
        result = FATAL;
    if (result != LOADED)
        report(result, TESSEL_MSG_LOAD_VOB, db_uuid_text(&uuid).s, name);
    return result;
}

// What an inode's meta type asks of its file type.
enum class inode_kind { bad_mtype, directory, file, slink, private_obj };
inode_kind kind_of(int32_t mtype)
{
    switch (mtype) {
    case VOB_MTYPE_DIR_ELEM:
    case VOB_MTYPE_TREE_ELEM:
        return inode_kind::directory;
    case VOB_MTYPE_FILE_ELEM:
        return inode_kind::file;
    case VOB_MTYPE_SLINK:
        return inode_kind::slink;
    case VOB_MTYPE_VIEW_PRIVATE:
    case VOB_MTYPE_VIEW_DO:
    case VOB_MTYPE_VIEW_SHARED_DO:
    case VOB_MTYPE_VIEW_BUILT:
    case VOB_MTYPE_VIEW_UNSHAREABLE_DO:
        return inode_kind::private_obj;
    default:
        return inode_kind::bad_mtype;
    }
}

// Reads an Inode line's fields into the arguments; false on a scan failure.
bool read_inode(load_ctx_t &c, tbs_uuid_t *uuid, tbs_oid_t *oid, int32_t *mtype, tbs_fstat_db_t *fs, char *text)
{
    uint32_t ftype = 0, mode = 0;
    if (!c.id(uuid) || !c.id(oid) || !c.in.hex32(mtype) || !c.in.hex32(&ftype) || !c.in.hex32(&mode))
        return false;
    *fs = tbs_fstat_db_t{};
    fs->type = (tbs_ftype_t)ftype;
    fs->mode = (tbs_fmode_t)mode;
    if (c.version >= 5) {
        if (!c.sid(&fs->usid) || !c.sid(&fs->gsid))
            return false;
    } else {
        uint32_t uid = 0, gid = 0;
        if (!c.in.hex32(&uid) || !c.in.hex32(&gid))
            return false;
        fs->usid = credutl_uid_to_sid((int)uid);
        fs->gsid = credutl_gid_to_sid((int)gid);
    }
    uint64_t size = 0;
    int32_t t[6];
    if (!c.in.hex(&size))
        return false;
    for (int32_t &v : t)
        if (!c.in.hex32(&v))
            return false;
    fs->size = size;
    fs->atime = {t[0], t[1]};
    fs->mtime = {t[2], t[3]};
    fs->ctime = {t[4], t[5]};
    if (c.version >= 5) {
        if (!c.in.hex32(&fs->xtime.tv_sec) || !c.in.hex32(&fs->xtime.tv_usec))
            return false;
    } else {
        // Older dumps have no event time: the later of the two changes.
        bool m_later = fs->mtime.tv_sec > fs->ctime.tv_sec ||
                       (fs->mtime.tv_sec == fs->ctime.tv_sec && fs->mtime.tv_usec > fs->ctime.tv_usec);
        fs->xtime = m_later ? fs->mtime : fs->ctime;
    }
    return c.in.counted(text, INODE_TEXT_LIMIT);
}

// The checks of a loaded inode; LOADED when it may be made (its mode and
// file status adjusted), else SKIPPED after the message.
int inode_checks(load_ctx_t &c, const tbs_oid_t *oid, int32_t mtype, tbs_fstat_db_t *fs, bool *is_dir)
{
    uint32_t mode = (uint32_t)fs->mode;
    if (mode != NO_MODE) {
        if (mode & MODE_INVALID_BITS) {
            warn(TESSEL_MSG_INVALID_MODE, (long)mode);
            return SKIPPED;
        }
        bool privileged = acl_is_privileged_creds(&c.creds) != 0;
        if ((mode & MODE_SETUID) && !privileged && !credutl_sid_eq(&c.creds.user, &fs->usid)) {
            warn(TESSEL_MSG_SETUID_STRIPPED, db_oid_text(oid).s);
            mode &= ~MODE_SETUID;
        }
        if ((mode & MODE_SETGID) && !privileged && !credutl_has_group_whole(&fs->gsid, &c.creds)) {
            warn(TESSEL_MSG_SETGID_STRIPPED, db_oid_text(oid).s);
            mode &= ~MODE_SETGID;
        }
        fs->mode = (tbs_fmode_t)mode;
    }
    int ftype = (int)fs->type;
    bool ftype_ok = false;
    *is_dir = false;
    switch (kind_of(mtype)) {
    case inode_kind::bad_mtype:
        warn(TESSEL_MSG_INVALID_MTYPE, (long)mtype);
        return SKIPPED;
    case inode_kind::directory:
        ftype_ok = ftype == 2;
        *is_dir = true;
        fs->size = 0;
        break;
    case inode_kind::file:
        ftype_ok = ftype == 1;
        break;
    case inode_kind::slink:
        ftype_ok = ftype == 5;
        break;
    case inode_kind::private_obj:
        ftype_ok = ftype >= 1 && ftype <= 6;
        if (ftype == 2) {
            if (mode == NO_MODE) {
                warn(TESSEL_MSG_INVALID_MODE, -1L);
                return SKIPPED;
            }
            *is_dir = true;
            fs->nlink = 1;
            fs->size = PRIVATE_DIR_SIZE;
        }
        break;
    }
    if (!ftype_ok) {
        warn(TESSEL_MSG_INVALID_FTYPE, ftype);
        return SKIPPED;
    }
    return LOADED;
}

int load_inode(load_ctx_t &c)
{
    tbs_uuid_t uuid;
    tbs_oid_t oid;
    int32_t mtype = 0;
    tbs_fstat_db_t fs;
    char text[INODE_TEXT_LIMIT];
    if (!read_inode(c, &uuid, &oid, &mtype, &fs, text))
        return c.decode_failed();
    if (tbs_oid_eq(&oid, &TBS_OID_NULL))
        return SKIPPED;
    bool is_dir = false;
    int result = inode_checks(c, &oid, mtype, &fs, &is_dir);
    int32_t vob_dbid = 0, dbid = 0;
    if (result == LOADED) {
        auto vob = c.vob_root.find(uuid);
        if (vob == c.vob_root.end()) {
            warn(TESSEL_MSG_NO_VOB, db_uuid_text(&uuid).s);
            result = SKIPPED;
        } else {
            vob_dbid = vob->second;
        }
    }
    if (result == LOADED) {
        tbs_status_t st = db_inode_create(vob_dbid, &oid, &fs, mtype, &dbid, nullptr);
        if (st == TBS_ST_EEXIST)
            result = SKIPPED;
        else if (st != 0)
            result = FATAL;
        if (st == 0 && is_dir)
            st = db_dir_create(dbid);
        if (st == 0 && text[0] != '\0')
            st = db_inode_write_text(dbid, text);
        if (st == 0 && is_dir)
            st = remember(c.dir_root, dir_key_t{oid, uuid}, dir_node_t{dbid, vob_dbid});
        if (st != 0 && result == LOADED)
            result = FATAL;
    }
    if (result != LOADED)
        report(result, TESSEL_MSG_LOAD_INODE, db_oid_text(&oid).s);
    return result;
}

int load_name(load_ctx_t &c)
{
    tbs_uuid_t uuid;
    tbs_oid_t dir_oid, target_oid;
    char name[NAME_LIMIT];
    uint32_t bit0 = 0, bit1 = 0;
    if (!c.id(&uuid) || !c.id(&dir_oid) || !c.in.counted(name, sizeof name) || !c.id(&target_oid) ||
        !c.in.hex32(&bit0) || !c.in.hex32(&bit1))
        return c.decode_failed();
    uint32_t state = (bit0 != 0 ? DB_NAME_WHITEOUT : 0) | (bit1 != 0 ? DB_NAME_WHITEOUT2 : 0);
    int result = LOADED;
    auto dir = c.dir_root.find(dir_key_t{dir_oid, uuid});
    int32_t target = 0;
    if (dir == c.dir_root.end()) {
        warn(TESSEL_MSG_NO_DIR, db_oid_text(&dir_oid).s);
        result = SKIPPED;
    } else if (!tbs_oid_eq(&target_oid, &TBS_OID_NULL)) {
        tbs_status_t st = db_inode_lookup(dir->second.vob_dbid, &target_oid, &target);
        if (st != 0) {
            report(st == TBS_ST_NOT_FOUND ? SKIPPED : FATAL, TESSEL_MSG_NO_OBJECT, db_oid_text(&target_oid).s);
            result = st == TBS_ST_NOT_FOUND ? SKIPPED : FATAL;
        }
    }
    if (result == LOADED) {
        tbs_fstat_db_t dir_fs, fs;
        tbs_status_t st = db_link(dir->second.dbid, name, target, state, &dir_fs, &fs, 1, nullptr, nullptr);
        if (st == TBS_ST_EEXIST || st == TBS_ST_EINVAL || st == TBS_ST_ENAMETOOLONG)
            result = SKIPPED;
        else if (st != 0)
            result = FATAL;
    }
    if (result != LOADED)
        report(result, TESSEL_MSG_LOAD_NAME, db_oid_text(&dir_oid).s, name);
    return result;
}

// A config record read from a Cr line.
struct cr_line_t {
    tbs_cr_compressed_t *cr = nullptr;
    std::vector<tbs_uuid_t> do_uuids;
    std::vector<tbs_oid_t> do_oids;
    std::vector<tbs_oid_t> sub_oids;
    std::vector<tbs_uuid_t> refs;
    ~cr_line_t() { tbs_cr_free_compressed_stg(cr); }
};

// Reads the rest of a Cr line; FATAL after the message on any failure.
int read_cr(load_ctx_t &c, cr_line_t *l)
{
    uint32_t type = 0;
    int64_t len = 0;
    if (!c.in.hex32(&type) || !c.in.count(&len) || len > INT32_MAX)
        return c.decode_failed();
    char *bytes = static_cast<char *>(stg_malloc(len > 0 ? (size_t)len : 1));
    if (bytes == nullptr) {
        no_memory(__LINE__);
        return FATAL;
    }
    bool ok = c.in.bytes(bytes, (size_t)len) &&
              tbs_cr_vx_to_cr_compressed((int32_t)type, (uint32_t)len, bytes, &l->cr) == 0;
    stg_free(bytes);
    if (!ok)
        return c.decode_failed();
    // A count, then that many items.
    auto counted_list = [&](auto read_one) {
        uint32_t n = 0;
        if (!c.in.hex32(&n))
            return false;
        for (uint32_t i = 0; i < n; ++i)
            if (!read_one())
                return false;
        return true;
    };
    try {
        bool ok = counted_list([&] {
            tbs_uuid_t u;
            tbs_oid_t o;
            if (!c.id(&u) || !c.id(&o))
                return false;
            l->do_uuids.push_back(u);
            l->do_oids.push_back(o);
            return true;
        });
        // Reads one id onto the end of list.
        auto id_onto = [&](auto &list) {
            return [&c, &list] {
                typename std::remove_reference_t<decltype(list)>::value_type id;
                bool read = c.id(&id);
                if (read)
                    list.push_back(id);
                return read;
            };
        };
        ok = ok && counted_list(id_onto(l->sub_oids)) && counted_list(id_onto(l->refs));
        if (!ok)
            return c.decode_failed();
    } catch (const std::bad_alloc &) {
        no_memory(__LINE__);
        return FATAL;
    }
    return LOADED;
}

int load_cr(load_ctx_t &c)
{
    cr_line_t l;
    if (int r = read_cr(c, &l); r != LOADED)
        return r;
    int n = (int)l.do_oids.size();
    tbs_status_t st = db_cr_create(l.do_oids.data(), l.do_uuids.data(), n, l.sub_oids.data(),
                                   (int)l.sub_oids.size(), l.cr, 0, 1);
    int result = st == 0 ? LOADED : (st == TBS_ST_EINVAL || st == TBS_ST_NOT_FOUND || st == TBS_ST_EEXIST) ? SKIPPED : FATAL;
    for (size_t i = 0; result == LOADED && i < l.refs.size(); ++i) {
        st = db_cr_add_vob_ref(l.do_oids.data(), n, &l.refs[i]);
        if (st != 0)
            result = st == TBS_ST_EEXIST ? SKIPPED : FATAL;
    }
    if (result != LOADED)
        report(result, TESSEL_MSG_LOAD_CR, n > 0 ? db_oid_text(&l.do_oids[0]).s : db_oid_text(&TBS_OID_NULL).s);
    return result;
}

int load_setwork(load_ctx_t &c)
{
    uint32_t n = 0;
    if (!c.in.hex32(&n))
        return c.decode_failed();
    for (uint32_t i = 0; i < n; ++i) {
        tbs_uuid_t uuid;
        if (!c.id(&uuid))
            return c.decode_failed();
        int32_t dbid = 0;
        tbs_status_t st = db_vob_lookup(&uuid, &dbid);
        if (st == TBS_ST_NOT_FOUND)
            st = vob_create(c, &uuid, "Unknown:created_by_reformat", &dbid);
        if (st == 0)
            st = db_vob_set_setwork_flag(dbid, 1);
        if (st != 0) {
            imsg_print(IMSG_ERROR, &_tessel_db_view_msg_table, TESSEL_MSG_LOAD_SETWORK);
            return FATAL;
        }
    }
    return LOADED;
}

int load_frz_state(load_ctx_t &c)
{
    int32_t state = 0;
    uint32_t counter = 0;
    if (!c.in.hex32(&state) || !c.in.hex32(&counter))
        return c.decode_failed();
    int32_t old = 0;
    if (db_frz_ws_set_state(state, counter, &old) != 0) {
        imsg_print(IMSG_ERROR, &_tessel_db_view_msg_table, TESSEL_MSG_LOAD_FRZ_STATE);
        return FATAL;
    }
    return LOADED;
}

int load_frz_gn(load_ctx_t &c)
{
    uint32_t number = 0;
    tbs_timeval_t time{};
    int32_t kind = 0;
    if (!c.in.hex32(&number) || !c.in.hex32(&time.tv_sec) || !c.in.hex32(&time.tv_usec) || !c.in.hex32(&kind))
        return c.decode_failed();
    if (db_frz_ws_set_gen(number, &time, kind) != 0) {
        imsg_print(IMSG_ERROR, &_tessel_db_view_msg_table, TESSEL_MSG_LOAD_FRZ_GN);
        return FATAL;
    }
    return LOADED;
}

int load_load_scope(load_ctx_t &c)
{
    view_frz_load_scope_info_t info{};
    if (!c.id(&info.load_scope_oid) || !c.in.counted(info.name, SCOPE_NAME_LIMIT) || !c.id(&info.uuid) ||
        !c.in.hex32(&info.word) || !c.in.hex32(&info.flags))
        return c.decode_failed();
    if (db_frz_ws_set_load_scope_info(&info.load_scope_oid, info.name, &info.uuid, &info) != 0) {
        imsg_print(IMSG_ERROR, &_tessel_db_view_msg_table, TESSEL_MSG_LOAD_SCOPE);
        return FATAL;
    }
    return LOADED;
}

int load_wso(load_ctx_t &c)
{
    auto info = std::make_unique<db_frz_wso_info_t>();
    db_frz_wso_info_t &w = *info;
    if (!c.id(&w.replica_uuid) || !c.id(&w.dir_elem_oid) || !c.in.counted(w.dir_pname, PNAME_LIMIT) ||
        !c.id(&w.elem_oid) || !c.id(&w.ver_oid) || !c.in.counted(w.item_name, ITEM_NAME_LIMIT))
        return c.decode_failed();
    if (c.version >= 6 && !c.id(&w.load_scope_oid))
        return c.decode_failed();
    if (!c.id(&w.slink_replica_uuid) || !c.id(&w.slink_elem_oid) || !c.id(&w.slink_ver_oid) || !c.in.hex(&w.size) ||
        !c.in.hex32(&w.ftype) || !c.in.hex32(&w.mtime) || !c.in.hex32(&w.attr) || !c.in.hex32(&w.flags) ||
        !c.in.hex32(&w.rule) || !c.in.hex32(&w.last_visited))
        return c.decode_failed();
    if (c.version >= 6 && !c.in.hex32(&w.last_modified_gn))
        return c.decode_failed();
    // Each line is a record of its own: a name may hold a visible and a hidden one.
    tbs_status_t st = db_frz_ws_add_info(w.dir_pname, w.item_name, &w);
    if (st == 0)
        return LOADED;
    int result = st == TBS_ST_EINVAL || st == TBS_ST_ENAMETOOLONG ? SKIPPED : FATAL;
    report(result, TESSEL_MSG_LOAD_WSO, w.dir_pname, w.item_name);
    return result;
}

int load_eof(load_ctx_t &c)
{
    c.eof_seen = true;
    return LOADED;
}

struct load_entry_t {
    const char *keyword;
    int (*handler)(load_ctx_t &);
};
constexpr load_entry_t view_db_load_table[] = {
    {"Ver", load_version},         {"Vob", load_vob},
    {"Inode", load_inode},         {"Name", load_name},
    {"Cr", load_cr},               {"Setwork", load_setwork},
    {"FreezeState", load_frz_state}, {"FreezeGN", load_frz_gn},
    {"LoadScope", load_load_scope}, {"Wso", load_wso},
    {"ExtWso", load_wso},          {"Eof", load_eof},
    {nullptr, nullptr},
};

// The header of the first file: version, and from version 5 file number 0
// and the start time. 0, or TBS_ST_ERROR after the messages.
tbs_status_t read_header(load_ctx_t &c)
{
    char word[KEYWORD_MAX + 1];
    int64_t version = 0, number = 0;
    uint64_t time = 0;
    bool ok = c.in.token(word, KEYWORD_MAX) && c.in.dec(&version);
    c.version = (int)version;
    if (ok && c.version >= 5) {
        ok = c.in.dec(&number) && c.in.hex(&time);
        c.start_time = (uint32_t)time;
        if (ok && number != 0) {
            imsg_print(IMSG_ERROR, &_tessel_db_view_msg_table, TESSEL_MSG_FILE_MISMATCH, 0, (unsigned)c.start_time,
                       (int)number, (unsigned)time);
            ok = false;
        }
    }
    if (!ok) {
        c.decode_failed();
        return TBS_ST_ERROR;
    }
    return 0;
}

// Runs the records of every dump file through their handlers: 0 when the
// dump was read to its end, else the failure's status (TBS_ST_LENSD_ERROR when
// it had none).
tbs_status_t load_records(load_ctx_t &c)
{
    for (;;) {
        if (!c.in.token(c.keyword, KEYWORD_MAX)) {
            if (c.in.error() != 0) {
                tbs_msg(IMSG_ERROR, TBS_MSG_READ_FILE, c.path, c.in.error());
                return TBS_ST_LENSD_ERROR;
            }
            if (c.in.skip_space()) {
                // A word too long for any keyword.
                c.decode_failed();
                return TBS_ST_LENSD_ERROR;
            }
            if (c.version < 5 || c.eof_seen)
                return 0;
            c.in.close();
            char ended[PATH_SIZE];
            memcpy(ended, c.path, sizeof ended);
            dump_file_name(++c.file_number, c.path);
            if (int err = c.in.open(c.path); err != 0) {
                tbs_msg(IMSG_ERROR, TBS_MSG_OPEN_FILE, c.path, err);
                // No file follows one that did not end the dump: it was cut.
                if (err == ENOENT)
                    imsg_print(IMSG_ERROR, &_tessel_db_view_msg_table, TESSEL_MSG_DUMP_CUT, ended, c.path);
                return TBS_ST_LENSD_ERROR;
            }
            continue;
        }
        const load_entry_t *e = view_db_load_table;
        while (e->keyword != nullptr && strcmp(e->keyword, c.keyword) != 0)
            ++e;
        if (e->keyword == nullptr) {
            c.decode_failed();
            return TBS_ST_LENSD_ERROR;
        }
        int r = e->handler(c);
        if (r == FATAL)
            return TBS_ST_LENSD_ERROR;
        if (r == SKIPPED)
            ++c.skipped;
        ++c.line;
    }
}

// Syncs the database files and the config-record file after a load.
tbs_status_t load_sync()
{
    tbs_status_t st = db_chk(dt_syncfiles(&view_db_task), "D_SYNCFILES", DB_NAME);
    if (db_cr_file_fd >= 0 && fsync(db_cr_file_fd) != 0) {
        tbs_msg(IMSG_ERROR, TBS_MSG_WRITE_FILE, DB_STG_DIR "/" DB_CR_FILE, errno);
        st = TBS_ST_LENSD_ERROR;
    }
    return st;
}

// Whether a directory of the storage directory holds a database that a
// reload replaces or a dump keeps: DB_REPLACED_DIR, "db.dumped" or
// "db.dumped.<n>" (the names db_dump_db gives).
bool kept_db_name(std::string_view name)
{
    constexpr std::string_view dumped = DB_DIR_NAME ".dumped";
    if (name == DB_REPLACED_DIR || name == dumped)
        return true;
    if (!name.starts_with(dumped) || name.size() < dumped.size() + 2 || name[dumped.size()] != '.')
        return false;
    return std::all_of(name.begin() + (ptrdiff_t)dumped.size() + 1, name.end(),
                       [](char ch) { return ch >= '0' && ch <= '9'; });
}

// The highest generation that the databases this load replaces can have
// given out: read from "db" and from every database kept beside it (the one
// a reload replaces, those requested dumps keep), so that the counters
// never go back. One that
// cannot be read is said, but for a "db" a cut-off load left (`partial`),
// which gave out nothing; none read leaves gen_known false.
void read_gen_floor(load_ctx_t &c, bool partial)
{
    DIR *d = opendir(".");
    if (d == nullptr) {
        tbs_msg(IMSG_WARNING, TBS_MSG_OPEN_DIR, ".", errno);
        return;
    }
    std::vector<std::string> kept;
    while (const struct dirent *e = readdir(d))
        if (strcmp(e->d_name, DB_DIR_NAME) == 0 || kept_db_name(e->d_name))
            kept.emplace_back(e->d_name);
    closedir(d);
    std::sort(kept.begin(), kept.end());
    for (const std::string &name : kept) {
        // A directory of its own: a link could lead anywhere.
        struct stat64 sb;
        if (lstat64(name.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
            continue;
        int32_t high = INT32_MIN;
        if (db_gen_high(name.c_str(), &high) != 0) {
            if (!partial || name != DB_DIR_NAME)
                warn(TESSEL_MSG_GEN_UNREADABLE, name.c_str());
            continue;
        }
        c.gen_known = true;
        c.gen_floor = std::max(c.gen_floor, high);
    }
}

// Removes what a load that was cut off left in "db": the new database is
// made afresh.
tbs_status_t remove_partial_db()
{
    std::error_code ec;
    if (!std::filesystem::exists(DB_DIR_NAME, ec) && !ec)
        return 0;
    std::filesystem::remove_all(DB_DIR_NAME, ec);
    if (ec) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_REMOVE, DB_DIR_NAME, imsg_strerror(ec.value()));
        return TBS_ST_LENSD_ERROR;
    }
    return 0;
}


tbs_status_t load(load_ctx_t &c)
{
    if (credutl_get_whole_credentials(&c.creds) != 0) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OP_FAILED, "credutl_get_sid_credentials",
                   "the server's credentials cannot be read");
        return TBS_ST_LENSD_ERROR;
    }
    dump_file_name(0, c.path);
    if (int err = c.in.open(c.path); err != 0) {
        if (err == ENOENT)
            return TBS_ST_ENOENT;
        tbs_msg(IMSG_ERROR, TBS_MSG_OPEN_FILE, c.path, err);
        return TBS_ST_LENSD_ERROR;
    }
    (void)db_close_db(); // a failed sync was reported; the rebuild follows
    if (tbs_status_t st = db_state_file_open(); st != 0)
        return st;
    if (tbs_status_t st = read_header(c); st != 0)
        return st;
    c.line = 2;
    // A "db" there before the mark is a whole database that this load
    // replaces (one asked for with force): kept aside until the load is
    // done, as a cut-off load would lose its generations. After the mark,
    // "db" is what a cut-off load left (or the whole one, when the load was
    // cut off before it was set aside: read all the same).
    const bool partial = db_marker_present(DB_LOADING_FILE);
    // From here until the new database is synced "db" is not whole: the
    // mark keeps any later dump from being written over the dump files.
    tbs_status_t st = db_marker_make(DB_LOADING_FILE);
    if (st == 0) {
        read_gen_floor(c, partial);
        st = partial ? remove_partial_db() : db_set_aside(DB_DIR_NAME);
    }
    if (st == 0)
        st = db_init_schema(DB_SCHEMA_VERSION);
    if (st == 0)
        st = db_open_db(1, 512);
    if (st == 0)
        st = db_init_db();
    if (st != 0)
        return st;
    char cwd[PATH_SIZE];
    warn(TESSEL_MSG_LOADING, getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".");
    PFM_ASSERT(tessel_db_trans_state == DB_TRANS_NULL);
    // No engine transaction: the records go straight into the new files.
    tessel_db_trans_state = DB_TRANS_WRITE;
    st = load_records(c);
    c.in.close();
    tessel_db_trans_state = DB_TRANS_NULL;
    tbs_status_t sync_st = load_sync();
    if (st != 0)
        return st;
    if (sync_st != 0)
        return sync_st;
    if ((st = db_marker_remove(DB_LOADING_FILE)) != 0 || (st = db_state_change(db_state_t::idle)) != 0)
        return st;
    // The new database holds the generations the replaced one bounded.
    if (fileutl_rm(DB_REPLACED_DIR, FILEUTL_RM_TREE) != 0 && errno != ENOENT)
        tbs_msg(IMSG_WARNING, TBS_MSG_REMOVE, DB_REPLACED_DIR, errno);
    if (c.skipped == 0) {
        // The dump has served; a crash from here on finds the database idle.
        for (int n = 0; n <= c.file_number; ++n) {
            char name[PATH_SIZE];
            dump_file_name(n, name);
            if (unlink(name) != 0)
                tbs_msg(IMSG_WARNING, TBS_MSG_UNLINK_FILE, name, errno);
        }
        if (unlink(DB_DUMP_SKIPPED_FILE) != 0 && errno != ENOENT)
            tbs_msg(IMSG_WARNING, TBS_MSG_UNLINK_FILE, DB_DUMP_SKIPPED_FILE, errno);
    }
    return 0;
}

// Whether the dumper that db_dump_db ran last failed at a record it could
// not read.
bool last_dump_unreadable = false;

// The number of records the last dumper passed over: 0 without its file.
int dump_skips()
{
    FILE *f = fopen(DB_DUMP_SKIPPED_FILE, "re");
    if (f == nullptr)
        return 0;
    int n = 0;
    // Present but unreadable still means records are missing.
    if (fscanf(f, "%d", &n) != 1 || n <= 0)
        n = 1;
    fclose(f);
    return n;
}

bool exists(const char *path)
{
    struct stat64 st;
    return fileutl_stat(path, 0, &st) == 0;
}

// The version, file number and start time of a dump file's Ver line; false
// when the file cannot be read or does not start with one.
bool dump_file_header(int fd, int *version, int *number, unsigned *start)
{
    char head[64];
    const ssize_t n = pread(fd, head, sizeof head - 1, 0);
    if (n <= 0)
        return false;
    head[n] = '\0';
    *number = 0;
    *start = 0;
    const int fields = sscanf(head, "Ver %d %d %x", version, number, start);
    return fields == 3 || (fields >= 1 && *version < 5);
}

// Whether a dump file's last token is "Eof".
bool dump_file_ends(int fd)
{
    struct stat64 sb;
    if (fstat64(fd, &sb) != 0)
        return false;
    char tail[64];
    const off_t at = sb.st_size > (off_t)sizeof tail ? sb.st_size - (off_t)sizeof tail : 0;
    const ssize_t n = pread(fd, tail, (size_t)(sb.st_size - at), at);
    if (n <= 0)
        return false;
    ssize_t end = n;
    while (end > 0 && (tail[end - 1] == '\n' || tail[end - 1] == ' ' || tail[end - 1] == '\t' || tail[end - 1] == '\r'))
        --end;
    return end >= 3 && memcmp(tail + end - 3, "Eof", 3) == 0 &&
           (end == 3 || tail[end - 4] == '\n' || tail[end - 4] == ' ' || tail[end - 4] == '\t');
}

// Whether the dump files make a whole dump: from version 5 on, files of one
// dump (their Ver lines' numbers and start time) up to one that ends with
// "Eof"; an older dump is one file, whose end is the dump's. A dumper writes
// under temporary names, so only a dump cut afterwards, or one an older
// dumper left when it failed, is found cut.
bool dump_whole()
{
    int version = 0, first_number = 0;
    unsigned start = 0;
    for (int n = 0;; ++n) {
        char name[PATH_SIZE];
        dump_file_name(n, name);
        const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        int v = 0, number = 0;
        unsigned time = 0;
        bool ok = dump_file_header(fd, &v, &number, &time);
        if (ok && n == 0) {
            version = v;
            first_number = number;
            start = time;
        }
        bool ends = false;
        if (ok && version < 5)
            ends = true;
        else if (ok)
            ok = v == version && number == n && first_number == 0 && time == start;
        if (ok && !ends)
            ends = dump_file_ends(fd);
        ::close(fd);
        if (!ok)
            return false;
        if (ends)
            return true;
    }
}

} // namespace

int db_sync_cwd(void)
{
    const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int err = fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

tbs_status_t db_marker_make(const char *name)
{
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) {
        if (fsync(fd) != 0)
            err = errno;
        if (::close(fd) != 0 && err == 0)
            err = errno;
    }
    if (err == 0)
        err = db_sync_cwd();
    if (err != 0) {
        tbs_msg(IMSG_ERROR, TBS_MSG_WRITE_FILE, name, err);
        return TBS_ST_LENSD_ERROR;
    }
    return 0;
}

tbs_status_t db_marker_remove(const char *name)
{
    int err = unlink(name) == 0 || errno == ENOENT ? 0 : errno;
    if (err == 0)
        err = db_sync_cwd();
    if (err != 0) {
        tbs_msg(IMSG_ERROR, TBS_MSG_UNLINK_FILE, name, err);
        return TBS_ST_LENSD_ERROR;
    }
    return 0;
}

bool db_marker_present(const char *name) { return access(name, F_OK) == 0; }

void db_keep_private(void)
{
    DIR *d = opendir(".");
    if (d == nullptr)
        return;
    constexpr std::string_view dump = DB_DUMP_FILE;
    std::vector<std::string> names;
    while (const struct dirent *e = readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == DB_DIR_NAME || kept_db_name(name) || name.starts_with(dump) || name == DB_DUMP_SKIPPED_FILE)
            names.emplace_back(name);
    }
    closedir(d);
    for (const std::string &name : names) {
        // The entry itself, never what a link in its place names; a fifo
        // is not waited on.
        const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st;
        const bool mine = fstat(fd, &st) == 0 && st.st_uid == geteuid() && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
        if (mine && (st.st_mode & 077) != 0 && fchmod(fd, st.st_mode & 07700) != 0)
            tbs_msg(IMSG_WARNING, TBS_MSG_CHMOD, name.c_str(), errno);
        ::close(fd);
    }
}

tbs_status_t db_set_aside(const char *moved)
{
    if (strcmp(moved, DB_REPLACED_DIR) == 0 || (access(moved, F_OK) != 0 && errno == ENOENT))
        return 0;
    // One an earlier reload left behind gave out no generation above where
    // the database that replaced it started its records, and `moved` is that
    // database or came after it.
    if (fileutl_rm(DB_REPLACED_DIR, FILEUTL_RM_TREE) != 0 && errno != ENOENT) {
        tbs_msg(IMSG_ERROR, TBS_MSG_REMOVE, DB_REPLACED_DIR, errno);
        return TBS_ST_LENSD_ERROR;
    }
    // Not synced: a crash that undoes the rename leaves the database under a
    // name a reload reads as well.
    if (rename(moved, DB_REPLACED_DIR) != 0) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_RENAME, moved, DB_REPLACED_DIR,
                   imsg_strerror(errno));
        return TBS_ST_LENSD_ERROR;
    }
    return 0;
}

bool db_dump_pending(void)
{
    if (db_marker_present(DB_LOADING_FILE))
        return true;
    return !exists(DB_DIR_NAME) && errno == ENOENT && exists(DB_DUMP_FILE) && dump_whole();
}

bool db_dump_unreadable(void) { return last_dump_unreadable; }

tbs_status_t db_dump_db(char *name, size_t size)
{
    last_dump_unreadable = false;
    if (size > 0)
        name[0] = '\0';
    char cwd[PATH_SIZE];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        snprintf(cwd, sizeof cwd, ".");
    if (db_dump_pending()) {
        // A dump was made and "db" moved aside but the process stopped before
        // recording it, or a reload of the dump was cut off (and the state
        // changed by hand since): what is left is the state 'd' stands for.
        (void)db_close_db(); // a failed sync was reported; the rebuild follows
        tbs_status_t st = db_state_file_open();
        if (st == 0)
            st = db_state_change(db_state_t::dumped);
        if (st == 0 && dump_skips() > 0)
            st = TBS_ST_OK_WITH_EXCEPTION;
        return st;
    }
    int schema = 0;
    if (db_read_schema(&schema) != 0)
        return TBS_ST_LENSD_ERROR;
    char server_dir[PATH_SIZE], path[PATH_SIZE];
    tbs_product_server_dir(server_dir, nullptr);
    if ((size_t)snprintf(path, sizeof path, "%s/lensexport_%d", server_dir, schema) >= sizeof path) {
        tbs_log_int_error(TESSEL_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_SMALL, __FILE__, __LINE__, nullptr);
        return TBS_ST_LENSD_ERROR;
    }
    if (access(path, X_OK) != 0) {
        const int err = errno;
        tbs_msg(IMSG_ERROR, TBS_MSG_OPEN_FILE, path, err);
        if (err == ENOENT)
            ks_product_dir_explain();
        return TBS_ST_ERROR;
    }
    warn(TESSEL_MSG_DUMPING, cwd);
    // What a dumper that was stopped earlier said must not count for this one.
    if (unlink(DB_DUMP_SKIPPED_FILE) != 0 && errno != ENOENT) {
        tbs_msg(IMSG_ERROR, TBS_MSG_UNLINK_FILE, DB_DUMP_SKIPPED_FILE, errno);
        return TBS_ST_LENSD_ERROR;
    }
    char arg0[] = "lensexport";
    char *argv[] = {arg0, cwd, nullptr};
    int err = 0;
    int code = sysutl_invoke_capped(path, argv, DB_DUMPER_OUTPUT_MAX, &err);
    // A dumper that was killed or did not exit with 0 made no dump.
    if (code != 0 || err != 0) {
        imsg_print(IMSG_ERROR, &_tessel_db_view_msg_table, TESSEL_MSG_EXITED, path, code);
        // It counts the record it stopped at when it could not read one.
        if (code > 0 && err == 0) {
            if (const int skips = dump_skips(); skips > 0) {
                last_dump_unreadable = true;
                imsg_print(IMSG_ERROR, &_tessel_db_view_msg_table, TESSEL_MSG_DUMP_UNREADABLE, cwd, skips);
            }
        }
        return TBS_ST_LENSD_ERROR;
    }
    (void)db_close_db(); // a failed sync was reported; the rebuild follows
    if (tbs_status_t st = db_state_file_open(); st != 0)
        return st;
    int skips = dump_skips();
    if (fileutl_rename_unique(DB_DIR_NAME, ".dumped", size, name) != 0) {
        if (errno != ENOENT) {
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_RENAME, DB_DIR_NAME, DB_DIR_NAME ".dumped",
                       imsg_strerror(errno));
            return TBS_ST_LENSD_ERROR;
        }
        if (size > 0)
            name[0] = '\0';
    }
    if (tbs_status_t st = db_state_change(db_state_t::dumped); st != 0)
        return st;
    if (skips > 0) {
        warn(TESSEL_MSG_DUMP_SKIPPED, cwd, skips, name);
        return TBS_ST_OK_WITH_EXCEPTION;
    }
    return 0;
}

tbs_status_t db_load_db(void)
{
    load_ctx_t c;
    tbs_status_t st = load(c);
    credutl_free_whole_credentials(&c.creds);
    return st;
}
