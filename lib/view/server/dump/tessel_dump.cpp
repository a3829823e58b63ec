// lensexport_12, lensexport_11 and lensexport_10: write a view database,
// record kind by record kind, as the text dump files that db_load_db reads
// back. They only read: read transactions, no record and no state change.
//
// Lines: Ver, every Vob, every Inode, every Name, every Cr (each after the
// config records of its sub-objects), FreezeState, then by schema: 12 and
// 11 FreezeGN, every LoadScope and every ExtWso; 10 every Wso. Eof ends
// the dump. A file that has reached 1 GiB after a Vob, Inode, Name, Cr,
// LoadScope, ExtWso or Wso line is closed and the dump goes on in the next
// numbered file, which starts with its own Ver line. Each file is written
// under its name plus ".tmp" and renamed once the whole dump is synced, so a
// dumper that fails or is stopped leaves no file that passes for a dump.
// A record the engine cannot read ends the dump. The schemas differ only
// in the freeze records' layouts (and the config-record file's offsets,
// which the database layer reads by the schema it opened).
#include "lib/view/server/dump/tessel_dump.h"

#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/proc/ks_product.h"
#include "lib/ks/proc/pfm.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/db/tessel_int.h"
#include "lib/view/server/db/tessel_schema_10.h"
#include "lib/view/server/db/tessel_schema_11.h"

namespace {

constexpr int EXIT_DUMPED = 0;
constexpr int EXIT_FAILED = 2;
constexpr size_t PATH_SIZE = 1024;
constexpr uint32_t CR_BUCKETS = 4097;
constexpr size_t STREAM_BUFFER = 1 << 20;
// Test hook: the size at which a dump file is split, in place of 1 GiB.
constexpr const char *SPLIT_SIZE_EV = "VLM_TEST_DUMP_SPLIT_BYTES";

const char *const dump_texts[] = {
    "usage:%s <view directory>\n",
    "Dumping DB %s\n",
    "Unknown option %s\n",
    "No view storage directory given\n",
    "Unexpected argument after the view storage directory: %s\n",
};
const uint16_t dump_numbers[] = {1, 2, 3, 4, 5};
enum { DUMP_MSG_USAGE, DUMP_MSG_DUMPING, DUMP_MSG_BAD_OPTION, DUMP_MSG_NO_DIR, DUMP_MSG_STRAY_ARG };
const imsg_msg_table_t _tessel_dump_view_msg_table =
    imsg_catalogue("view_lib", "view/dump", 3, dump_texts, dump_numbers);

void sys_msg(int index, const char *name, int err)
{
    imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, index, name, imsg_strerror(err));
}

// The source internal errors name: each program names its own.
const char *error_source = __FILE__;

void no_memory()
{
    tbs_log_int_error("view", &_tessel_db_view_msg_table, TESSEL_MSG_NO_MEMORY, error_source, __LINE__, nullptr);
}

// The dump version of a database's schema: the loader reads the load-scope
// oid and trailing generation of a loaded object from version 6 on.
constexpr int dump_version(int schema)
{
    return schema >= DB_SCHEMA_VERSION ? DB_DUMP_VERSION : schema == db11::DB_SCHEMA_VERSION ? 6 : 5;
}
static_assert(dump_version(12) == 7 && dump_version(11) == 6 && dump_version(10) == 5);

// A failure that ends the dump with exit status 2 (reported before it is
// thrown). unreadable: a record of the database could not be read, so the
// database itself is damaged (not only this dump).
struct dump_failed {
    bool unreadable = false;
};

// --- Line formatting ---------------------------------------------------------------------

// The two hexadecimal digits of every byte value.
struct hex_pairs_t {
    char d[512];
    constexpr hex_pairs_t() : d()
    {
        for (int i = 0; i < 256; ++i) {
            d[2 * i] = "0123456789abcdef"[i >> 4];
            d[2 * i + 1] = "0123456789abcdef"[i & 15];
        }
    }
};
constexpr hex_pairs_t HEX_PAIRS{};

// One line of a dump, formatted in place.
class line_t {
public:
    line_t() { s_.reserve(512); }
    void clear() { s_.clear(); }
    const std::string &str() const { return s_; }

    line_t &word(const char *w)
    {
        s_ += w;
        return *this;
    }
    // Lower-case hexadecimal without leading zeros, after a blank unless first.
    line_t &hex(uint64_t v, bool blank = true)
    {
        char b[18], *e = b + sizeof b, *p = e;
        for (; v >= 16; v >>= 8)
            p = byte_back(p, (uint32_t)v);
        // The last one or two digits; a leading zero of a pair goes.
        if (v != 0 || p == e)
            *--p = "0123456789abcdef"[v];
        else if (*p == '0')
            ++p;
        if (blank)
            *--p = ' ';
        s_.append(p, (size_t)(e - p));
        return *this;
    }
    // A 32-bit field: its unsigned value.
    line_t &hex32(uint32_t v) { return hex(v); }
    line_t &hex32(int32_t v) { return hex((uint32_t)v); }
    line_t &dec(uint64_t v)
    {
        char b[21];
        int n = 0;
        do {
            b[20 - n++] = (char)('0' + v % 10);
            v /= 10;
        } while (v != 0);
        s_.append(b + 21 - n, (size_t)n);
        return *this;
    }
    // " " + the dotted text form of a uuid or oid.
    line_t &id(const tbs_uuid_t &u)
    {
        return id_fields(u.time_low, u.time_mid, u.time_hi_and_version, &u.clock_seq_hi);
    }
    line_t &id(const tbs_oid_t &o)
    {
        return id_fields(o.time_low, o.time_mid, o.time_hi_and_version, &o.clock_seq_hi);
    }
    // " <len>:" and the bytes.
    line_t &counted(const char *bytes, size_t len)
    {
        s_ += ' ';
        dec(len);
        s_ += ':';
        s_.append(bytes, len);
        return *this;
    }
    // " " + the raw text form of a SID: "SID:", its type as a signed
    // decimal, ".", its data bytes in hexadecimal.
    line_t &sid(const credutl_sid_t &sid)
    {
        s_ += " SID:";
        int type = (int8_t)sid.type;
        if (type < 0)
            s_ += '-';
        dec((uint64_t)(type < 0 ? -type : type));
        s_ += '.';
        int n = sid.length > CREDUTL_SID_LEN ? CREDUTL_SID_DATA_LEN : sid.length < 2 ? 0 : sid.length - 2;
        char b[2 * CREDUTL_SID_DATA_LEN], *p = b;
        for (int i = 0; i < n; ++i)
            p = byte(p, sid.data[i]);
        s_.append(b, (size_t)(p - b));
        return *this;
    }
    line_t &nl()
    {
        s_ += '\n';
        return *this;
    }

private:
    // Writes the two digits of a byte before p; returns where they start.
    static char *byte_back(char *p, uint32_t b)
    {
        memcpy(p - 2, HEX_PAIRS.d + 2 * (b & 0xFF), 2);
        return p - 2;
    }
    static char *byte(char *p, uint32_t b)
    {
        memcpy(p, HEX_PAIRS.d + 2 * (b & 0xFF), 2);
        return p + 2;
    }
    // "%08x.%04hx%04hx.%02x%02x.%02x:%02x:%02x:%02x:%02x:%02x"; tail points
    // at the clock sequence bytes and the six node bytes.
    line_t &id_fields(uint32_t low, uint16_t mid, uint16_t hi, const uint8_t *tail)
    {
        char b[41], *p = b;
        *p++ = ' ';
        for (int shift = 24; shift >= 0; shift -= 8)
            p = byte(p, low >> shift);
        *p++ = '.';
        p = byte(byte(p, mid >> 8), mid);
        p = byte(byte(p, hi >> 8), hi);
        *p++ = '.';
        p = byte(byte(p, tail[0]), tail[1]);
        *p++ = '.';
        for (int i = 0; i < 6; ++i) {
            if (i > 0)
                *p++ = ':';
            p = byte(p, tail[2 + i]);
        }
        s_.append(b, (size_t)(p - b));
        return *this;
    }

    std::string s_;
};

// --- Dump files ----------------------------------------------------------------------------

// The name of dump file number n into buf (PATH_SIZE bytes); with the
// suffix of the name it is written under until the dump is whole.
void dump_file_name(int n, bool temporary, char *buf)
{
    const char *suffix = temporary ? DB_DUMP_TEMP_SUFFIX : "";
    if (n == 0)
        snprintf(buf, PATH_SIZE, "%s%s", DB_DUMP_FILE, suffix);
    else
        snprintf(buf, PATH_SIZE, "%s.%d%s", DB_DUMP_FILE, n, suffix);
}

// The dump files, each written under its temporary name and given its own
// name only once the whole dump is written and synced: no dumper that fails
// or is stopped leaves a file under a dump file's name.
class dump_out {
public:
    dump_out(int version, uint32_t start_time, long split) : version_(version), start_(start_time), split_(split) {}
    ~dump_out()
    {
        if (f_ != nullptr)
            fclose(f_);
    }

    // Removes what a dumper stopped earlier left under the temporary names.
    static void remove_stale()
    {
        char name[PATH_SIZE];
        for (int n = 0;; ++n) {
            dump_file_name(n, true, name);
            if (unlink(name) != 0 && n > 0)
                return;
        }
    }

    // Opens file number n and writes its Ver line.
    void open(int n)
    {
        number_ = n;
        dump_file_name(n, true, name_);
        // Every private name and mode is in it: the owner's alone, whatever
        // a file left under the name had.
        const int fd = ::open(name_, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 || fchmod(fd, 0600) != 0 || (f_ = fdopen(fd, "w")) == nullptr) {
            const int err = errno;
            if (fd >= 0)
                ::close(fd);
            sys_msg(TBS_MSG_OPEN_FILE, name_, err);
            throw dump_failed{};
        }
        buf_.reset(new (std::nothrow) char[STREAM_BUFFER]);
        if (buf_)
            setvbuf(f_, buf_.get(), _IOFBF, STREAM_BUFFER);
        size_ = 0;
        line_t l;
        l.word("Ver ").dec((uint64_t)version_).word(" ").dec((uint64_t)n).hex(start_).nl();
        write(l, false);
    }

    // Writes a line; a splitting one that brings the file to the split size
    // moves the dump on to the next file.
    void write(const line_t &l, bool splitting)
    {
        const std::string &s = l.str();
        if (fwrite(s.data(), 1, s.size(), f_) != s.size()) {
            sys_msg(TBS_MSG_WRITE_FILE, name_, errno);
            throw dump_failed{};
        }
        // The file is new, so its size is what was written to it.
        size_ += (long)s.size();
        if (splitting && size_ >= split_) {
            close();
            open(number_ + 1);
        }
    }

    // Flushes, syncs and closes the current file.
    void close()
    {
        FILE *f = f_;
        f_ = nullptr;
        bool ok = fflush(f) == 0 && fsync(fileno(f)) == 0;
        int err = errno;
        if (fclose(f) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (!ok) {
            sys_msg(TBS_MSG_CLOSE_FILE, name_, err);
            throw dump_failed{};
        }
    }

    // After close: gives every file its own name, the first file last (its
    // name is what makes a dump), and syncs the directory.
    void publish()
    {
        for (int n = number_; n >= 0; --n) {
            char to[PATH_SIZE];
            dump_file_name(n, true, name_);
            dump_file_name(n, false, to);
            if (rename(name_, to) != 0) {
                imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_RENAME, name_, to, imsg_strerror(errno));
                throw dump_failed{};
            }
        }
        if (int err = db_sync_cwd(); err != 0) {
            sys_msg(TBS_MSG_WRITE_FILE, ".", err);
            throw dump_failed{};
        }
    }

    // After a failure: removes the files still under their temporary names.
    void discard()
    {
        if (f_ != nullptr) {
            fclose(f_);
            f_ = nullptr;
        }
        for (int n = 0; n <= number_; ++n) {
            char name[PATH_SIZE];
            dump_file_name(n, true, name);
            if (unlink(name) != 0 && errno != ENOENT)
                sys_msg(TBS_MSG_UNLINK_FILE, name, errno);
        }
    }

private:
    FILE *f_ = nullptr;
    std::unique_ptr<char[]> buf_;
    char name_[PATH_SIZE] = {};
    int number_ = 0;
    long size_ = 0;
    int version_;
    uint32_t start_;
    long split_;
};

// --- Reading the database -----------------------------------------------------------------

struct dumper_t {
    dump_out out;
    line_t line;
    int skipped = 0;
    // Repository records by address; directory inodes by address; inode oids by address.
    std::unordered_map<int32_t, tbs_uuid_t> vobs;
    struct dir_t {
        tbs_oid_t oid;
        tbs_uuid_t replica_uuid;
    };
    std::unordered_map<int32_t, dir_t> dirs;
    // The inodes dumped, in address order (the order of the scan).
    struct inode_t {
        int32_t dba;
        tbs_oid_t oid;
    };
    std::vector<inode_t> inodes;
    std::vector<char> text;

    dumper_t(int version, uint32_t start, long split) : out(version, start, split) {}

    // A record that cannot be read: reported and passed over.
    void skip(const char *op, const char *object, int engine_status)
    {
        tessel_err(op, object, engine_status);
        ++skipped;
    }
    // A text kept inline and in a chain owned by owner, into `text`; false
    // (reported, the record is passed over) when it cannot be read.
    bool read_text(int32_t owner, const char *area, int size, size_t len, int32_t head)
    {
        text.resize(len + 1);
        if (db_text_read(owner, area, size, len, head, text.data()) != 0) {
            ++skipped;
            return false;
        }
        return true;
    }
    // The oid of a dumped inode; false when it was not dumped.
    bool inode_oid(int32_t dba, tbs_oid_t *oid) const
    {
        auto at = std::lower_bound(inodes.begin(), inodes.end(), dba,
                                   [](const inode_t &i, int32_t a) { return (uint32_t)i.dba < (uint32_t)a; });
        if (at == inodes.end() || at->dba != dba)
            return false;
        *oid = at->oid;
        return true;
    }
    const tbs_uuid_t &vob_uuid(int32_t vob_dba) const
    {
        auto v = vobs.find(vob_dba);
        return v == vobs.end() ? TBS_UUID_NULL : v->second;
    }
};

// Starts a read transaction; a failure ends the dump.
void read_begin()
{
    if (db_trans_start(0) != 0)
        throw dump_failed{};
}

// Scans every record of a type, calling fn with its address; a scan that
// fails ends the dump.
template <typename Fn> void scan(int rectype, const char *name, Fn fn)
{
    int found = dt_recfrst(rectype, &view_db_task, VDB);
    for (; found == S_OKAY; found = dt_recnext(&view_db_task, VDB)) {
        int32_t dba = 0;
        if (int st = dt_crget(&dba, &view_db_task, VDB); st != S_OKAY) {
            tessel_err("D_CRGET", name, st);
            throw dump_failed{true};
        }
        fn(dba);
    }
    if (found != S_NOTFOUND) {
        tessel_err("D_RECNEXT", name, found);
        throw dump_failed{true};
    }
}

// Reads the current record. A record the engine cannot read ends the dump:
// its page is damaged, and every record after it would fail the same way
// (the engine's report names the file and the page).
template <typename Rec> bool read_rec(dumper_t &, Rec *rec, const char *name)
{
    int st = dt_recread(rec, &view_db_task, VDB);
    if (st != S_OKAY) {
        tessel_err("D_RECREAD", name, st);
        throw dump_failed{true};
    }
    return true;
}

void dump_vobs(dumper_t &d)
{
    scan(DB_VOB, "DB_VOB", [&](int32_t dba) {
        db_vob_t rec;
        if (!read_rec(d, &rec, "DB_VOB") ||
            !d.read_text(dba, rec.name, DB_VOB_NAME_INLINE, rec.name_len, rec.bytes_dba))
            return;
        d.vobs[dba] = rec.replica_uuid;
        d.line.clear();
        d.line.word("Vob").id(rec.replica_uuid).counted(d.text.data(), rec.name_len);
        const int16_t marks = db_vob_marks(rec.flags);
        d.line.hex((marks & DB_VOB_FLAG_SETWORK) ? 1 : 0).hex((marks & DB_VOB_FLAG_HLINK) ? 1 : 0).nl();
        d.out.write(d.line, true);
    });
}

// Every directory record gives the oid and repository of the inode that owns it.
void list_dirs(dumper_t &d)
{
    scan(DB_DIR, "DB_DIR", [&](int32_t) {
        int32_t inode = 0, vob_dba = 0;
        tbs_oid_t oid;
        int st = dt_setmr(INODE_OID_SET, &view_db_task, VDB);
        const char *op = "D_SETMR";
        if (st == S_OKAY && (st = dt_csoget(INODE_OID_SET, &inode, &view_db_task, VDB)) != S_OKAY)
            op = "D_CSOGET";
        if (st == S_OKAY && (st = dt_crset(&inode, &view_db_task, VDB)) != S_OKAY)
            op = "D_CRSET";
        if (st == S_OKAY && (st = dt_crread(INODE_OID, &oid, &view_db_task, VDB)) != S_OKAY)
            op = "D_CRREAD";
        if (st == S_OKAY && (st = dt_crread(INODE_VOB_DBA, &vob_dba, &view_db_task, VDB)) != S_OKAY)
            op = "D_CRREAD";
        if (st != S_OKAY) {
            d.skip(op, "DB_DIR", st);
            return;
        }
        d.dirs[inode] = dumper_t::dir_t{oid, d.vob_uuid(vob_dba)};
    });
}

// The bytes of a SID kept as its length, 30 inline bytes and a chain.
bool read_sid(dumper_t &d, int32_t dba, uint16_t len, const char (&area)[DB_INODE_SID_INLINE], int32_t head,
              credutl_sid_t *sid)
{
    if (len > sizeof *sid) {
        // A damaged record: no SID is that long.
        errno = 0;
        d.skip("D_RECREAD", "INODE_FSTAT", S_OKAY);
        return false;
    }
    if (!d.read_text(dba, area, DB_INODE_SID_INLINE, len, head))
        return false;
    memset(sid, 0, sizeof *sid);
    memcpy(sid, d.text.data(), len);
    return true;
}

void dump_inodes(dumper_t &d)
{
    scan(DB_INODE, "DB_INODE", [&](int32_t dba) {
        db_inode_t rec;
        credutl_sid_t usid, gsid;
        const db_inode_fstat_t &f = rec.fstat;
        if (!read_rec(d, &rec, "DB_INODE") || !read_sid(d, dba, f.usid_len, f.usid, f.usid_bytes_dba, &usid) ||
            !read_sid(d, dba, f.gsid_len, f.gsid, f.gsid_bytes_dba, &gsid) ||
            !d.read_text(dba, rec.text, DB_INODE_TEXT_INLINE, rec.text_len, rec.text_bytes_dba))
            return;
        line_t &l = d.line;
        l.clear();
        l.word("Inode").id(d.vob_uuid(rec.vob_dba)).id(rec.oid).hex32(rec.mtype).hex32(f.type).hex32(f.mode);
        l.sid(usid).sid(gsid).hex((uint64_t)f.size_high << 32 | f.size_low);
        l.hex32(f.atime_sec).hex32(f.atime_usec).hex32(f.mtime_sec).hex32(f.mtime_usec);
        l.hex32(f.ctime_sec).hex32(f.ctime_usec).hex32(f.evtime_sec).hex32(f.evtime_usec);
        l.counted(d.text.data(), rec.text_len).nl();
        d.out.write(l, true);
        d.inodes.push_back(dumper_t::inode_t{dba, rec.oid});
    });
}

// The oid of the inode the directory entry at dba names (its owner in
// INODE_OID_SET), the null oid when it names none.
bool entry_target(dumper_t &d, int32_t dba, tbs_oid_t *oid)
{
    *oid = TBS_OID_NULL;
    const char *op = "D_CRSET";
    int st = dt_crset(&dba, &view_db_task, VDB);
    if (st == S_OKAY) {
        op = "D_ISMEMBER";
        st = dt_ismember(INODE_OID_SET, &view_db_task, VDB);
        if (st == S_EOS)
            return true;
    }
    int32_t inode = 0;
    if (st == S_OKAY && (st = dt_setmr(INODE_OID_SET, &view_db_task, VDB)) != S_OKAY)
        op = "D_SETMR";
    if (st == S_OKAY && (st = dt_csoget(INODE_OID_SET, &inode, &view_db_task, VDB)) != S_OKAY)
        op = "D_CSOGET";
    if (st == S_OKAY && d.inode_oid(inode, oid))
        return true;
    if (st == S_OKAY && (st = dt_crset(&inode, &view_db_task, VDB)) != S_OKAY)
        op = "D_CRSET";
    if (st == S_OKAY && (st = dt_crread(INODE_OID, oid, &view_db_task, VDB)) != S_OKAY)
        op = "D_CRREAD";
    if (st != S_OKAY) {
        d.skip(op, "DB_DIR_ENT", st);
        return false;
    }
    return true;
}

void dump_names(dumper_t &d)
{
    scan(DB_DIR_ENT, "DB_DIR_ENT", [&](int32_t dba) {
        db_dir_ent_t rec;
        tbs_oid_t target;
        if (!read_rec(d, &rec, "DB_DIR_ENT") ||
            !d.read_text(dba, rec.name, DB_DIR_ENT_NAME_INLINE, rec.name_len, rec.bytes_dba) ||
            !entry_target(d, dba, &target))
            return;
        auto dir = d.dirs.find(rec.dir_dba);
        line_t &l = d.line;
        l.clear();
        l.word("Name");
        if (dir != d.dirs.end())
            l.id(dir->second.replica_uuid).id(dir->second.oid);
        else
            l.id(TBS_UUID_NULL).id(TBS_OID_NULL);
        l.counted(d.text.data(), rec.name_len).id(target);
        l.hex((rec.name_state & 1) ? 1 : 0).hex((rec.name_state & 2) ? 1 : 0).nl();
        d.out.write(l, true);
    });
}

// --- Config records ------------------------------------------------------------------------

struct cr_entry_t {
    int32_t dba;
    tbs_oid_t first_do;
    bool dumped;
    int32_t next; // in its bucket, -1 at the end
};

struct cr_table_t {
    std::vector<cr_entry_t> entries;
    std::vector<int32_t> buckets = std::vector<int32_t>(CR_BUCKETS, -1);

    static uint32_t bucket_of(const tbs_oid_t &oid) { return tbs_oid_to_hash32(&oid) % CR_BUCKETS; }
    void add(int32_t dba, const tbs_oid_t &first)
    {
        uint32_t b = bucket_of(first);
        entries.push_back(cr_entry_t{dba, first, false, buckets[b]});
        buckets[b] = (int32_t)entries.size() - 1;
    }
};

// Reads every member of one of the current config record's sets as Rec.
template <typename Rec, typename Fn> int members(int set, Fn fn)
{
    int st = dt_findfm(set, &view_db_task, VDB);
    for (; st == S_OKAY; st = dt_findnm(set, &view_db_task, VDB)) {
        Rec rec;
        if (int r = dt_recread(&rec, &view_db_task, VDB); r != S_OKAY)
            return r;
        fn(rec);
    }
    return st == S_EOS ? S_OKAY : st;
}

void dump_cr(dumper_t &d, cr_table_t &t, int32_t index);

// Dumps the not yet dumped config records whose first derived object is oid.
void dump_subobject(dumper_t &d, cr_table_t &t, const tbs_oid_t &oid)
{
    for (int32_t i = t.buckets[cr_table_t::bucket_of(oid)]; i >= 0; i = t.entries[(size_t)i].next)
        if (!t.entries[(size_t)i].dumped && tbs_oid_eq(&t.entries[(size_t)i].first_do, &oid))
            dump_cr(d, t, i);
}

void dump_cr(dumper_t &d, cr_table_t &t, int32_t index)
{
    t.entries[(size_t)index].dumped = true;
    int32_t dba = t.entries[(size_t)index].dba;
    tbs_cr_compressed_t *cr = nullptr;
    std::vector<tbs_oid_t> subs;
    std::vector<db_do_t> dos;
    std::vector<tbs_uuid_t> refs;
    int st = dt_crset(&dba, &view_db_task, VDB);
    const char *op = "D_CRSET";
    if (st == S_OKAY && db_cr_read(&cr) != 0) {
        ++d.skipped;
        return;
    }
    std::unique_ptr<tbs_cr_compressed_t, void (*)(tbs_cr_compressed_t *)> cr_hold(cr, db_cr_free);
    for (int set : {SUB_DO_SET, DO_OID_SET, UNELEVATED_CR_SET})
        if (st == S_OKAY && (st = dt_setor(set, &view_db_task, VDB)) != S_OKAY)
            op = "D_SETOR";
    if (st == S_OKAY && (st = members<db_sub_do_t>(SUB_DO_SET, [&](const db_sub_do_t &b) {
                             for (const tbs_oid_t &o : b.oids)
                                 if (!tbs_oid_eq(&o, &TBS_OID_NULL))
                                     subs.push_back(o);
                         })) != S_OKAY)
        op = "D_FINDNM";
    if (st == S_OKAY && (st = members<db_do_t>(DO_OID_SET, [&](const db_do_t &r) { dos.push_back(r); })) != S_OKAY)
        op = "D_FINDNM";
    if (st == S_OKAY && (st = members<db_unelevated_ref_t>(UNELEVATED_CR_SET, [&](const db_unelevated_ref_t &r) {
                             refs.push_back(r.replica_uuid);
                         })) != S_OKAY)
        op = "D_FINDNM";
    if (st != S_OKAY) {
        d.skip(op, "DB_CR", st);
        return;
    }
    // A config record follows those of its sub-objects.
    for (const tbs_oid_t &o : subs)
        dump_subobject(d, t, o);
    line_t l;
    l.word("Cr").hex32(cr->cr_type).counted(cr->cr_bytes, cr->cr_len).hex(dos.size());
    for (const db_do_t &r : dos)
        l.id(r.replica_uuid).id(r.oid);
    l.hex(subs.size());
    for (const tbs_oid_t &o : subs)
        l.id(o);
    l.hex(refs.size());
    for (const tbs_uuid_t &u : refs)
        l.id(u);
    d.out.write(l.nl(), true);
}

void dump_crs(dumper_t &d)
{
    cr_table_t t;
    scan(DB_CR, "DB_CR", [&](int32_t dba) {
        tbs_oid_t first;
        int st = dt_setor(DO_OID_SET, &view_db_task, VDB);
        if (st == S_OKAY)
            st = dt_findfm(DO_OID_SET, &view_db_task, VDB);
        if (st == S_OKAY)
            st = dt_crread(DO_OID, &first, &view_db_task, VDB);
        if (st == S_EOS) {
            // Without derived objects the record belongs to nothing: left out.
            errno = 0;
            tessel_err("D_FINDFM", "DB_CR", st);
            return;
        }
        if (st != S_OKAY) {
            // Unreadable: a record the dump lacks, counted as such.
            d.skip("D_CRREAD", "DB_CR", st);
            return;
        }
        t.add(dba, first);
    });
    for (uint32_t b = 0; b < CR_BUCKETS; ++b)
        for (int32_t i = t.buckets[b]; i >= 0; i = t.entries[(size_t)i].next)
            if (!t.entries[(size_t)i].dumped)
                dump_cr(d, t, i);
}

// --- Freeze records ------------------------------------------------------------------------

// A loaded object as each schema's record gives it to the one line writer.
struct wso_fields_t {
    const tbs_uuid_t *replica_uuid;
    const tbs_oid_t *dir_elem_oid;
    const tbs_oid_t *elem_oid;
    const tbs_oid_t *ver_oid;
    const char *item_name; // inline area
    int item_name_inline;
    size_t item_name_len;
    int32_t item_name_ovfl;
    int32_t slink_dba;
    int32_t dir_dba;
    uint64_t size;
    uint32_t ftype, mtime, cksum, flags, rule, last_visited;
    // Null for schema 10: a Wso line, with neither it nor the generation.
    const tbs_oid_t *load_scope_oid;
    uint32_t last_modified_gn;
};

wso_fields_t wso_of(const db_wso_t &w)
{
    return wso_fields_t{
        .replica_uuid = &w.replica_uuid,
        .dir_elem_oid = &w.dir_elem_oid,
        .elem_oid = &w.elem_oid,
        .ver_oid = &w.ver_oid,
        .item_name = w.item_name,
        .item_name_inline = DB_WSO_ITEM_NAME_INLINE,
        .item_name_len = w.item_name_len,
        .item_name_ovfl = w.item_name_ovfl,
        .slink_dba = w.slink_dba,
        .dir_dba = w.dir_dba,
        .size = (uint64_t)(w.size_high_and_flags >> 8) << 32 | w.size_low,
        .ftype = (uint32_t)w.ftype,
        .mtime = (uint32_t)w.mtime,
        .cksum = w.attr_word,
        .flags = w.size_high_and_flags & 0xFF,
        .rule = (uint32_t)w.rule_word,
        .last_visited = w.last_visited,
        .load_scope_oid = &w.load_scope_oid,
        .last_modified_gn = w.last_modified_gn,
    };
}

// Schema 11: a 32-bit size, its high half written as 0.
wso_fields_t wso_of(const db11::db_wso_ext_t &w)
{
    return wso_fields_t{
        .replica_uuid = &w.replica_uuid,
        .dir_elem_oid = &w.dir_elem_oid,
        .elem_oid = &w.elem_oid,
        .ver_oid = &w.ver_oid,
        .item_name = w.item_name,
        .item_name_inline = db11::DB_WSO_ITEM_NAME_INLINE,
        .item_name_len = w.item_name_len,
        .item_name_ovfl = w.item_name_ovfl,
        .slink_dba = w.slink_dba,
        .dir_dba = w.dir_dba,
        .size = w.size,
        .ftype = (uint32_t)w.ftype,
        .mtime = (uint32_t)w.mtime,
        .cksum = w.cksum,
        .flags = w.flags_word & db11::DB_WSO_FLAGS_MASK,
        .rule = (uint32_t)w.rule,
        .last_visited = w.last_visited,
        .load_scope_oid = &w.load_scope_oid,
        .last_modified_gn = w.last_modified_gn,
    };
}

// Schema 10: size bits 32 to 55 above the flags.
wso_fields_t wso_of(const db10::db_wso_t &w)
{
    return wso_fields_t{
        .replica_uuid = &w.replica_uuid,
        .dir_elem_oid = &w.dir_elem_oid,
        .elem_oid = &w.elem_oid,
        .ver_oid = &w.ver_oid,
        .item_name = w.item_name,
        .item_name_inline = db10::DB_WSO_ITEM_NAME_INLINE,
        .item_name_len = w.item_name_len,
        .item_name_ovfl = w.item_name_ovfl,
        .slink_dba = w.slink_dba,
        .dir_dba = w.dir_dba,
        .size = db10::db_wso_size(w.size_low, w.size_high_and_flags),
        .ftype = (uint32_t)w.ftype,
        .mtime = (uint32_t)w.mtime,
        .cksum = w.cksum,
        .flags = w.size_high_and_flags & db10::DB_WSO_FLAGS_MASK,
        .rule = (uint32_t)w.rule,
        .last_visited = w.last_visited,
        .load_scope_oid = nullptr,
        .last_modified_gn = 0,
    };
}

// One ExtWso (or, without a load scope, Wso) line from the loaded object at
// dba, its directory record and its optional symbolic-link record.
template <typename Rec> void dump_wso(dumper_t &d, int32_t dba, const char *rec_name)
{
    Rec rec;
    db_wso_dir_t dir;
    db_wso_slink_t link{};
    int type = 0;
    if (!read_rec(d, &rec, rec_name))
        return;
    const wso_fields_t w = wso_of(rec);
    int32_t dir_dba = w.dir_dba;
    int st = dt_crset(&dir_dba, &view_db_task, VDB);
    if (st == S_OKAY)
        st = dt_crtype(&type, &view_db_task, VDB);
    if (st == S_OKAY && type != DB_WSO_DIR) {
        db_unexpected_type(type, db_dbid_of(dir_dba), 0);
        ++d.skipped;
        return;
    }
    if (st != S_OKAY) {
        d.skip("D_CRSET", "DB_WSO_DIR", st);
        return;
    }
    if (!read_rec(d, &dir, "DB_WSO_DIR") ||
        !d.read_text(dir_dba, dir.pname, DB_WSO_DIR_PNAME_INLINE, dir.pname_len, dir.pname_ovfl))
        return;
    std::string pname(d.text.data(), dir.pname_len);
    if (!d.read_text(dba, w.item_name, w.item_name_inline, w.item_name_len, w.item_name_ovfl))
        return;
    if (w.slink_dba != 0) {
        int32_t s = w.slink_dba;
        if ((st = dt_crset(&s, &view_db_task, VDB)) != S_OKAY) {
            d.skip("D_CRSET", "DB_WSO_SLINK", st);
            return;
        }
        if (!read_rec(d, &link, "DB_WSO_SLINK"))
            return;
    }
    line_t &l = d.line;
    l.clear();
    l.word(w.load_scope_oid != nullptr ? "ExtWso" : "Wso").id(*w.replica_uuid).id(*w.dir_elem_oid);
    l.counted(pname.data(), pname.size()).id(*w.elem_oid).id(*w.ver_oid).counted(d.text.data(), w.item_name_len);
    if (w.load_scope_oid != nullptr)
        l.id(*w.load_scope_oid);
    l.id(link.replica_uuid).id(link.elem_oid).id(link.ver_oid);
    l.hex(w.size).hex32(w.ftype).hex32(w.mtime).hex32(w.cksum).hex(w.flags).hex32(w.rule).hex32(w.last_visited);
    if (w.load_scope_oid != nullptr)
        l.hex32(w.last_modified_gn);
    d.out.write(l.nl(), true);
}

void write_load_scope(dumper_t &d, const tbs_oid_t &oid, size_t name_len, const tbs_uuid_t &uuid, uint32_t word,
                      uint32_t flags)
{
    line_t &l = d.line;
    l.clear();
    l.word("LoadScope").id(oid).counted(d.text.data(), name_len).id(uuid).hex32(word).hex32(flags).nl();
    d.out.write(l, true);
}

void dump_load_scopes(dumper_t &d)
{
    scan(DB_LOAD_SCOPE, "DB_LOAD_SCOPE", [&](int32_t dba) {
        db_load_scope_t s;
        if (read_rec(d, &s, "DB_LOAD_SCOPE") &&
            d.read_text(dba, s.name, DB_LOAD_SCOPE_NAME_INLINE, s.name_len, s.name_ovfl))
            write_load_scope(d, s.oid, s.name_len, s.uuid, s.word, s.flags);
    });
}

// Schema 11's load scopes: their own layout, a 32-bit name length.
void dump_load_scopes_11(dumper_t &d)
{
    scan(db11::DB_LOAD_SCOPE, "DB_LOAD_SCOPE", [&](int32_t dba) {
        db11::db_load_scope_t s;
        if (!read_rec(d, &s, "DB_LOAD_SCOPE"))
            return;
        // No scope name is that long (a 16-bit length in schema 12): damaged.
        if (s.name_len > UINT16_MAX) {
            errno = 0;
            d.skip("D_RECREAD", "LOAD_SCOPE_NAME_LEN", S_OKAY);
            return;
        }
        if (d.read_text(dba, s.name, db11::DB_LOAD_SCOPE_NAME_INLINE, s.name_len, s.name_ovfl))
            write_load_scope(d, s.oid, s.name_len, s.uuid, s.ulong_word, s.uint_word);
    });
}

void dump_frz(dumper_t &d, int schema)
{
    db_ws_frz_state_t state;
    int st = dt_findfm(WS_FRZ_STATES, &view_db_task, VDB);
    if (st == S_EOS)
        return;
    // A set that cannot be read is no empty one: the freeze records would be lost.
    if (st != S_OKAY) {
        tessel_err("D_FINDFM", "WS_FRZ_STATES", st);
        throw dump_failed{true};
    }
    if ((st = dt_recread(&state, &view_db_task, VDB)) != S_OKAY) {
        tessel_err("D_RECREAD", "DB_WS_FRZ_STATE", st);
        throw dump_failed{true};
    }
    line_t &l = d.line;
    l.clear();
    d.out.write(l.word("FreezeState").hex32(state.value).hex32(state.last_visited).nl(), false);
    if (schema == db10::DB_SCHEMA_VERSION) {
        // Neither a generation record nor load scopes.
        scan(db10::DB_WSO, "DB_WSO", [&](int32_t dba) { dump_wso<db10::db_wso_t>(d, dba, "DB_WSO"); });
        return;
    }
    // The generation record: the same set and layout in schemas 11 and 12.
    static_assert((int)db11::WS_FRZ_GNS == (int)WS_FRZ_GNS);
    db_ws_frz_gn_t gn;
    if ((st = dt_findfm(WS_FRZ_GNS, &view_db_task, VDB)) != S_OKAY && st != S_EOS) {
        tessel_err("D_FINDFM", "WS_FRZ_GNS", st);
        throw dump_failed{true};
    }
    if (st == S_OKAY) {
        if ((st = dt_recread(&gn, &view_db_task, VDB)) != S_OKAY) {
            tessel_err("D_RECREAD", "DB_WS_FRZ_GN", st);
            throw dump_failed{true};
        }
        l.clear();
        l.word("FreezeGN").hex32(gn.number).hex32(gn.time[0]).hex32(gn.time[1]).hex32(gn.kind).nl();
        d.out.write(l, false);
    }
    if (schema == db11::DB_SCHEMA_VERSION) {
        dump_load_scopes_11(d);
        scan(db11::DB_WSO_EXT, "DB_WSO_EXT", [&](int32_t dba) { dump_wso<db11::db_wso_ext_t>(d, dba, "DB_WSO_EXT"); });
        return;
    }
    dump_load_scopes(d);
    scan(DB_WSO, "DB_WSO", [&](int32_t dba) { dump_wso<db_wso_t>(d, dba, "DB_WSO"); });
}

// Runs one pass in a read transaction of its own.
template <typename Fn> void pass(Fn fn)
{
    read_begin();
    try {
        fn();
    } catch (...) {
        (void)db_trans_end(0); // a read ends without fail
        throw;
    }
    (void)db_trans_end(0); // a read ends without fail
}

// Leaves the number of records passed over beside the dump (synced), or
// removes what an earlier dump left.
void record_skips(int skipped)
{
    if (skipped == 0) {
        if (unlink(DB_DUMP_SKIPPED_FILE) != 0 && errno != ENOENT) {
            sys_msg(TBS_MSG_UNLINK_FILE, DB_DUMP_SKIPPED_FILE, errno);
            throw dump_failed{};
        }
        return;
    }
    FILE *f = fopen(DB_DUMP_SKIPPED_FILE, "we");
    if (f == nullptr) {
        sys_msg(TBS_MSG_OPEN_FILE, DB_DUMP_SKIPPED_FILE, errno);
        throw dump_failed{};
    }
    bool ok = fprintf(f, "%d\n", skipped) > 0 && fflush(f) == 0 && fsync(fileno(f)) == 0;
    int err = errno;
    if (fclose(f) != 0 || !ok) {
        sys_msg(TBS_MSG_CLOSE_FILE, DB_DUMP_SKIPPED_FILE, ok ? errno : err);
        throw dump_failed{};
    }
}

long split_size()
{
    const char *ev = getenv(SPLIT_SIZE_EV);
    long n = ev != nullptr ? atol(ev) : 0;
    return n > 0 ? n : DB_DUMP_SPLIT_SIZE;
}

int dump(uint32_t start)
{
    const int schema = cur_db_schema_version;
    dumper_t d(dump_version(schema), start, split_size());
    try {
        d.out.open(0);
        pass([&] {
            dump_vobs(d);
            list_dirs(d);
        });
        pass([&] { dump_inodes(d); });
        pass([&] { dump_names(d); });
        pass([&] { dump_crs(d); });
        pass([&] { dump_frz(d, schema); });
        d.line.clear();
        d.out.write(d.line.word("Eof").nl(), false);
        (void)dt_off_opt(READONLY, &view_db_task); // fails only for IGNORECASE
        (void)db_close_db(); // read only: nothing to lose
        d.out.close();
        // Removed at the start, so a dumper stopped before here leaves none;
        // written before the dump gets its name, so no dump lacks it.
        record_skips(d.skipped);
        d.out.publish();
    } catch (const dump_failed &f) {
        d.out.discard();
        // The caller learns that the database, not only this dump, could not
        // be read whole: the record it stopped at counts as passed over.
        if (f.unreadable) {
            try {
                record_skips(d.skipped + 1);
            } catch (const dump_failed &) {
                // Reported; the exit status still says the dump failed.
            }
        }
        return EXIT_FAILED;
    } catch (const std::bad_alloc &) {
        d.out.discard();
        no_memory();
        return EXIT_FAILED;
    }
    return EXIT_DUMPED;
}

} // namespace

const dump_program_t LENSEXPORT_12{"lensexport_12", DB_SCHEMA_ACCEPT_12, __FILE__};
const dump_program_t LENSEXPORT_11{"lensexport_11", {10, 11, 11, -1}, "lib/view/tessel_dump.cpp"};
const dump_program_t LENSEXPORT_10{"lensexport_10", {10, 10, 10, 9}, "lib/view/tessel_dump.cpp"};

int lensexport_main(int argc, char **argv, const dump_program_t &program)
{
    const uint32_t start = (uint32_t)date_wall_seconds();
    ks_system_init();
    // Stopped at once: the dumper changes nothing, and a dump without its end
    // is never taken. Deferred, these signals would wait for a whole pass,
    // which runs in one read transaction.
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        (void)pfm_signal(sig, SIG_DFL);
    setlocale(LC_ALL, "");
    error_source = program.source;
    // Its own failures name it, not the server.
    tbs_set_own_error_name(program.name);
    const char *argv0 = argc > 0 ? argv[0] : program.name;
    char app[PATH_SIZE];
    snprintf(app, sizeof app, "%s(%d)", argv0, (int)getpid());
    imsg_set_app_name(app);
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        imsg_print(IMSG_OUT, &_tessel_dump_view_msg_table, DUMP_MSG_USAGE, argv0);
        return EXIT_DUMPED;
    }
    if (argc > 1 && (strcasecmp(argv[1], "-Ver") == 0 || strcasecmp(argv[1], "-Version") == 0 ||
                     strcasecmp(argv[1], "-VerAll") == 0 || strcmp(argv[1], "--version") == 0)) {
        tbs_print_verid(program.name, TBS_BUILD_STAMP);
        return EXIT_DUMPED;
    }
    if (argc != 2 || argv[1][0] == '-') {
        // What is wrong first, then the usage.
        if (argc < 2)
            imsg_print(IMSG_ERROR, &_tessel_dump_view_msg_table, DUMP_MSG_NO_DIR);
        else if (argv[1][0] == '-')
            imsg_print(IMSG_ERROR, &_tessel_dump_view_msg_table, DUMP_MSG_BAD_OPTION, argv[1]);
        else
            imsg_print(IMSG_ERROR, &_tessel_dump_view_msg_table, DUMP_MSG_STRAY_ARG, argv[2]);
        imsg_print(IMSG_ERROR, &_tessel_dump_view_msg_table, DUMP_MSG_USAGE, argv0);
        return EXIT_FAILED;
    }
    if (chdir(argv[1]) != 0) {
        sys_msg(TBS_MSG_OPEN_FILE, argv[1], errno);
        return EXIT_FAILED;
    }
    if (IMSG_TRACING("view", 1))
        imsg_print(IMSG_OUT, &_tessel_dump_view_msg_table, DUMP_MSG_DUMPING, ".");
    if (db_state_file_open() != 0 || db_open_db(0, 512, program.accept) != 0)
        return EXIT_FAILED;
    // The dumper only reads: a page past the end of a file is a failure here,
    // where a writer would add it.
    (void)dt_on_opt(READONLY, &view_db_task); // fails only for IGNORECASE
    // A skip count of an earlier dump must not outlive this one's start.
    if (unlink(DB_DUMP_SKIPPED_FILE) != 0 && errno != ENOENT) {
        sys_msg(TBS_MSG_UNLINK_FILE, DB_DUMP_SKIPPED_FILE, errno);
        return EXIT_FAILED;
    }
    dump_out::remove_stale();
    return dump(start);
}
