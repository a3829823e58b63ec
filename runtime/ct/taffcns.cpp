// The transaction activity file: the names of the overflow logs of committed
// transactions whose pages may not all have reached the database files yet,
// and the automatic recovery that replays such a log.
//
// Layout (little-endian): int16 version (0x3EAF; 0x2EAF once written with the
// journal on; 0x1EAF an older layout without the stamp), int32 creation time,
// then five entries of {int16 checksum, char[1025] name, 1 pad byte}. The
// checksum is 0xBEEF plus the name's bytes, so a torn entry reads as free.
#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/ct/dbxtrn.h"
#include "runtime/ct/guards.h"

char taf_files[TAF_ENTRIES][FILENMLEN];
int taf_delay = 5;

namespace {

constexpr int16_t TAF_OLD = 0x1EAF;
constexpr int16_t TAF_JOURNAL = 0x2EAF;
constexpr int16_t TAF_CURRENT = 0x3EAF;
constexpr int ENTRY_SIZE = 2 + FILENMLEN + 1;
constexpr int ENTRIES_SIZE = TAF_ENTRIES * ENTRY_SIZE;
constexpr int TAF_SIZE = 6 + ENTRIES_SIZE;
constexpr off_t LOCK_LEN = ENTRIES_SIZE;
static_assert(ENTRY_SIZE == 1028 && TAF_SIZE == 5146);

// 0xBEEF plus the name's bytes up to its NUL (at most 1025), kept to 16 bits.
uint16_t name_sum(const char *name)
{
    uint32_t sum = 0xBEEF;
    for (int i = 0; i < FILENMLEN && name[i]; ++i)
        sum += static_cast<unsigned char>(name[i]);
    return static_cast<uint16_t>(sum);
}

// Only tasks that work through the lock manager share the file with others.
bool locking() { return db_global.db_lockmgr != 0; }

// The task and descriptor whose file taf_files mirrors byte for byte (header
// as last read or written, every entry in its written form). Set by a read
// that found the file so and by every write of the whole file; a failed
// write or a close forgets it. Without the lock manager nobody else writes
// the file, so while the mirror holds, an entry can be written alone at its
// offset with the same bytes on disk as a rewrite of the whole file.
struct Mirror {
    const TASK *task = nullptr;
    int fd = -1;
} mirror;

void mirror_set(bool ok)
{
    mirror.task = ok ? Quarrytask.v : nullptr;
    mirror.fd = ok ? db_global.taf_fd : -1;
}

// True when this task may write single entries: one-user mode, a writable
// task, the file mirrored in memory, and no version change pending (the
// journal turns 0x3EAF into 0x2EAF at the next whole write).
bool entry_writes()
{
    const TASK &t = db_global;
    return !locking() && t.taf_fd >= 0 && !(t.db_opts & READONLY) && mirror.task == Quarrytask.v &&
           mirror.fd == t.taf_fd && !(t.taf_version == TAF_CURRENT && (t.db_opts & TRJOURNAL));
}

// The written form of an entry holding name (empty: a free entry).
void encode_entry(char *e, const char *name)
{
    std::memset(e, 0, ENTRY_SIZE);
    std::memcpy(e + 2, name, strnlen(name, FILENMLEN - 1));
    put16(e, static_cast<int16_t>(name_sum(e + 2)));
}

// Writes taf_files[slot] alone at its offset and commits the file: 0, or
// -907 (site 278) on a short write, or the commit's failure; on a failure
// the mirror is forgotten, as the entry's bytes are then unknown. `was` is
// the name the entry held before. While the mirror holds, the entry's bytes
// past both names are zeros in the file already, and only the checksum and
// the longer name's bytes are written.
int write_entry(int slot, const char *was)
{
    TASK &t = db_global;
    // taf_files changes here; if it mirrored another task's file, no longer.
    const bool mirrored = mirror.task == Quarrytask.v && mirror.fd == t.taf_fd;
    if (!mirrored)
        mirror_set(false);
    char e[ENTRY_SIZE];
    encode_entry(e, taf_files[slot]);
    ssize_t len = ENTRY_SIZE;
    if (mirrored)
        len = static_cast<ssize_t>(2 + std::max(strnlen(was, FILENMLEN - 1), strnlen(e + 2, FILENMLEN - 1)));
    if (pwrite_full(t.taf_fd, e, static_cast<size_t>(len), 6 + static_cast<off_t>(ENTRY_SIZE) * slot) != len) {
        mirror_set(false);
        return dberr_code(S_TAFSYNC, 278);
    }
    if (commit_file(-1, t.taf_fd) != S_OKAY) {
        mirror_set(false);
        return db_status;
    }
    return db_status = S_OKAY;
}

// Record lock on the entries, retried at the task's pause up to its attempts.
int taf_lock()
{
    TASK &t = db_global;
    if (!locking())
        return S_OKAY;
    for (int tries = 0; tries < (t.taf_tries > 0 ? t.taf_tries : 1); ++tries) {
        if (::lseek(t.taf_fd, 0, SEEK_SET) < 0)
            return dberr_code(S_BADSEEK, 291);
        if (::lockf(t.taf_fd, F_LOCK, LOCK_LEN) == 0)
            return S_OKAY;
        quarry_sleep(0, static_cast<long>(t.taf_delay_ms) * 1000);
    }
    taf_close();
    return dberr_code(S_DBLACCESS, 292, "taf lock failed");
}

void taf_unlock()
{
    if (!locking() || db_global.taf_fd < 0)
        return;
    int saved = errno;
    if (::lseek(db_global.taf_fd, 0, SEEK_SET) >= 0)
        ::lockf(db_global.taf_fd, F_ULOCK, LOCK_LEN);
    errno = saved;
}

bool all_taken()
{
    for (auto &name : taf_files)
        if (name[0] == '\0')
            return false;
    return true;
}

// A fresh file: version, creation time and five free entries.
int taf_fresh()
{
    TASK &t = db_global;
    t.taf_version = TAF_CURRENT;
    t.taf_stamp = static_cast<int32_t>(std::time(nullptr));
    for (auto &name : taf_files)
        name[0] = '\0';
    return write_files();
}

} // namespace

// Reads the whole file into taf_files; a corrupt entry counts as free.
int read_files()
{
    TASK &t = db_global;
    mirror_set(false);
    char buf[TAF_SIZE];
    ssize_t n = pread_full(t.taf_fd, buf, sizeof buf, 0);
    if (n < 0)
        return dberr_code(S_BADSEEK, 282);
    if (n < 2)
        return dberr_code(S_TAFSYNC, 283);
    int16_t version = get16(buf);
    int base;
    if (version == TAF_OLD) {
        t.taf_stamp = 1;
        t.taf_version = TAF_CURRENT;
        base = 2;
    } else if (version == TAF_JOURNAL || version == TAF_CURRENT) {
        if (n < 6)
            return dberr_code(S_TAFSYNC, 284);
        t.taf_stamp = get32(buf + 2);
        t.taf_version = version;
        base = 6;
    } else {
        return dberr_code(S_TAFSYNC, 286);
    }
    if (n < base + ENTRIES_SIZE)
        return dberr_code(S_TAFSYNC, 287);
    // The older layout is rewritten whole at the next write.
    bool exact = base == 6;
    for (int i = 0; i < TAF_ENTRIES; ++i) {
        const char *e = buf + base + ENTRY_SIZE * i;
        if (name_sum(e + 2) == static_cast<uint16_t>(get16(e))) {
            std::memcpy(taf_files[i], e + 2, FILENMLEN - 1);
            taf_files[i][FILENMLEN - 1] = '\0';
            char written[ENTRY_SIZE];
            encode_entry(written, taf_files[i]);
            exact = exact && std::memcmp(written, e, ENTRY_SIZE) == 0;
        } else {
            exact = false;
            taf_files[i][0] = '\0';
            dbout_code(534, 1, "Note:  TAF entry #%d is corrupt, skipping", i);
        }
    }
    mirror_set(exact);
    return db_status = S_OKAY;
}

// Writes the whole file from taf_files and commits it.
int write_files()
{
    TASK &t = db_global;
    if (t.taf_version == TAF_CURRENT && (t.db_opts & TRJOURNAL))
        t.taf_version = TAF_JOURNAL;
    mirror_set(false);
    char buf[TAF_SIZE];
    put16(buf, t.taf_version);
    put32(buf + 2, t.taf_stamp);
    for (int i = 0; i < TAF_ENTRIES; ++i)
        encode_entry(buf + 6 + ENTRY_SIZE * i, taf_files[i]);
    if (pwrite_full(t.taf_fd, buf, sizeof buf, 0) != TAF_SIZE)
        return dberr_code(S_TAFSYNC, 278);
    if (commit_file(-1, t.taf_fd) != S_OKAY)
        return db_status;
    mirror_set(true);
    return db_status = S_OKAY;
}

// Opens the file of the working directory's activity-file name, creating it
// when missing; reads it.
int taf_open()
{
    TASK &t = db_global;
    if (t.taf_fd >= 0)
        return db_status = S_OKAY;
    char path[FILENMLEN];
    std::strcpy(path, t.dbtaf);
    if (prefix_dbwdir(path) != S_OKAY)
        return db_status;
    int fd = open_b(path, O_RDWR);
    if (fd < 0) {
        if (errno != ENOENT)
            return dberr_code(S_TAFSYNC, 289, "%s", path);
        fd = open_b(path, O_RDWR | O_CREAT);
        if (fd < 0)
            return dberr_code(S_TAFSYNC, 288, "%s", path);
        t.taf_fd = fd;
        return taf_fresh();
    }
    t.taf_fd = fd;
    // A process killed between creating the file and writing it left it empty.
    struct stat sb;
    if (::fstat(fd, &sb) == 0 && sb.st_size == 0 && !(t.db_opts & READONLY))
        return taf_fresh();
    if (taf_lock() != S_OKAY)
        return db_status;
    int st = read_files();
    taf_unlock();
    return db_status = st;
}

int taf_close()
{
    TASK &t = db_global;
    if (t.taf_fd >= 0) {
        if (mirror.task == Quarrytask.v)
            mirror_set(false);
        ::close(t.taf_fd);
        t.taf_fd = -1;
    }
    return db_status = S_OKAY;
}

// Opens, locks and reads the file; with wait, waits until an entry is free.
// Returns with the lock held on success.
int taf_access(int wait)
{
    if (taf_open() != S_OKAY)
        return db_status;
    for (;;) {
        if (taf_lock() != S_OKAY)
            return db_status;
        if (read_files() != S_OKAY) {
            taf_unlock();
            return db_status;
        }
        if (!wait || !all_taken())
            return db_status = S_OKAY;
        taf_unlock();
        quarry_sleep(taf_delay, 0);
    }
}

// Writes taf_files back (not for a read-only task) and unlocks.
int taf_release()
{
    int st = S_OKAY;
    if (!(db_global.db_opts & READONLY))
        st = write_files();
    taf_unlock();
    return db_status = st;
}

// Enters a log name in the first free entry, waiting for one. In one-user
// mode, with the file as this task last read or wrote it, only that entry is
// written; otherwise the file is locked, read again and written whole.
int taf_add(const char *name)
{
    if (entry_writes()) {
        for (int i = 0; i < TAF_ENTRIES; ++i)
            if (taf_files[i][0] == '\0') {
                vpathcpy(taf_files[i], name, FILENMLEN);
                int st = write_entry(i, "");
                db_global.taf_slot = st == S_OKAY ? i : -1;
                return st;
            }
    }
    if (taf_access(1) != S_OKAY)
        return db_status;
    int slot = -1;
    for (int i = 0; i < TAF_ENTRIES; ++i)
        if (taf_files[i][0] == '\0') {
            vpathcpy(taf_files[i], name, FILENMLEN);
            slot = i;
            break;
        }
    int st = taf_release();
    db_global.taf_slot = st == S_OKAY ? slot : -1;
    return st;
}

// Empties the first entry holding exactly this name. The entry this task's
// own commit filled is written back empty alone (one-user mode), leaving the
// others as whoever shares the file left them.
int taf_del(const char *name)
{
    TASK &t = db_global;
    int slot = t.taf_slot;
    t.taf_slot = -1;
    if (slot >= 0 && !locking() && t.taf_fd >= 0 && !(t.db_opts & READONLY) &&
        !(t.taf_version == TAF_CURRENT && (t.db_opts & TRJOURNAL)) && std::strcmp(taf_files[slot], name) == 0) {
        taf_files[slot][0] = '\0';
        return write_entry(slot, name);
    }
    if (taf_access(0) != S_OKAY)
        return db_status;
    for (auto &entry : taf_files)
        if (std::strcmp(entry, name) == 0) {
            entry[0] = '\0';
            break;
        }
    return taf_release();
}

int taf_syncfiles()
{
    if (taf_open() != S_OKAY)
        return db_status;
    return sync_file(db_global.taf_fd);
}

namespace {

// An overflow log read for replay: its file list, descriptors and bitmaps.
struct LogImage {
    int fd = -1;
    int16_t count = 0;
    int32_t tid = 0;
    struct File {
        int16_t page_size;
        char name[FILENMLEN];
        int32_t pages, region, pz_saved;
        char *bitmap;
    } *files = nullptr;

    ~LogImage()
    {
        for (int i = 0; files && i < count; ++i)
            std::free(files[i].bitmap);
        std::free(files);
        if (fd >= 0)
            ::close(fd);
    }
};

int32_t ix_count(int32_t pages) { return (pages + 255) / 256; }
int32_t bitmap_bytes(int32_t pages) { return ((ix_count(pages) + 31) / 32) * 4; }

int read_at(int fd, void *buf, size_t n, off_t pos)
{
    if (pread_full(fd, static_cast<char *>(buf), n, pos) != static_cast<ssize_t>(n))
        return dberr_code(S_BADREAD, 336);
    return S_OKAY;
}

int load_log(LogImage &log, const char *path)
{
    log.fd = open_b(path, O_RDONLY);
    if (log.fd < 0)
        return dberr_code(S_NOFILE, 328, "%s", path);
    char head[6];
    if (read_at(log.fd, head, sizeof head, 0) != S_OKAY)
        return db_status;
    log.count = get16(head);
    log.tid = get32(head + 2);
    if (log.count < 0)
        return dberr_code(S_BADREAD, 336);
    log.files = static_cast<LogImage::File *>(d_calloc(static_cast<size_t>(log.count), sizeof(LogImage::File)));
    if (!log.files)
        return dberr_code(S_NOMEMORY, 334);
    off_t pos = 6;
    for (int i = 0; i < log.count; ++i, pos += 2 + FILENMLEN) {
        char e[2 + FILENMLEN];
        if (read_at(log.fd, e, sizeof e, pos) != S_OKAY)
            return db_status;
        LogImage::File &f = log.files[i];
        f.page_size = get16(e);
        std::memcpy(f.name, e + 2, FILENMLEN);
        f.name[FILENMLEN - 1] = '\0';
        if (prefix_dbwdir(f.name) != S_OKAY)
            return db_status;
    }
    for (int i = 0; i < log.count; ++i, pos += 16) {
        char d[16];
        if (read_at(log.fd, d, sizeof d, pos) != S_OKAY)
            return db_status;
        LogImage::File &f = log.files[i];
        f.pages = get32(d);
        f.region = get32(d + 4);
        f.pz_saved = get32(d + 8);
        if (!f.region)
            continue;
        if (f.pages < 0 || f.page_size <= 0)
            return dberr_code(S_BADREAD, 336);
        int32_t b = bitmap_bytes(f.pages);
        f.bitmap = static_cast<char *>(d_calloc(1, static_cast<size_t>(b > 0 ? b : 4)));
        if (!f.bitmap)
            return dberr_code(S_NOMEMORY, 334);
        if (b > 0 && read_at(log.fd, f.bitmap, static_cast<size_t>(b), f.region) != S_OKAY)
            return db_status;
    }
    return S_OKAY;
}

// Writes one file's logged pages and page-zero header, unchanged, and syncs it.
int replay_file(const LogImage &log, const LogImage::File &f, char *page)
{
    FdGuard fd(open_b(f.name, O_RDWR));
    if (fd.get() < 0)
        return dberr_code(S_NOFILE, 331, "%s", f.name);
    int st = S_OKAY;
    int32_t b = bitmap_bytes(f.pages);
    for (int32_t j = 0; j < ix_count(f.pages) && st == S_OKAY; ++j) {
        uint32_t word = static_cast<uint32_t>(get32(f.bitmap + 4 * (j / 32)));
        if (!((word >> (31 - j % 32)) & 1u))
            continue;
        char ix[1024];
        if ((st = read_at(log.fd, ix, sizeof ix, f.region + b + 1024 * static_cast<off_t>(j))) != S_OKAY)
            break;
        for (int k = 0; k < 256; ++k) {
            int32_t off = get32(ix + 4 * k);
            if (off == 0)
                continue;
            if ((st = read_at(log.fd, page, static_cast<size_t>(f.page_size), off)) != S_OKAY)
                break;
            off_t pos = (256 * static_cast<off_t>(j) + k + 1) * f.page_size;
            if (ssize_t w = pwrite_full(fd.get(), page, static_cast<size_t>(f.page_size), pos); w != f.page_size) {
                st = dberr_write(332, f.name, w >= 0);
                break;
            }
        }
    }
    if (st == S_OKAY && f.pz_saved == 1) {
        char pz[PGZEROSZ];
        off_t at = f.region + b + 1024 * static_cast<off_t>(ix_count(f.pages));
        if ((st = read_at(log.fd, pz, sizeof pz, at)) == S_OKAY) {
            if (ssize_t w = pwrite_full(fd.get(), pz, sizeof pz, 0); w != PGZEROSZ)
                st = dberr_write(333, f.name, w >= 0);
        }
    }
    if (st == S_OKAY && sync_file(fd.get()) != S_OKAY) {
        std::fprintf(stderr, "Auto-recovery: sync_file of %s failed: %d\n", f.name, errno);
        st = db_status;
    }
    if (fd.close() != 0 && st == S_OKAY) {
        std::fprintf(stderr, "Auto-recovery: DB_CLOSE of %s failed: %d\n", f.name, errno);
        st = dberr_code(S_BADWRITE, 333);
    }
    return st;
}

} // namespace

// Replays a committed overflow log into the database files named in it and
// removes its entry. On failure the entry stays for the next open.
int recover(const char *name, DB_TASK *task)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    dbautorec();
    char path[FILENMLEN];
    if (vpathcpy(path, name, sizeof path))
        return dberr_code(S_NAMELEN, 350);
    if (prefix_dbwdir(path) != S_OKAY)
        return db_status;
    std::fprintf(stderr, "Auto-recovery of %s\n", path);
    LogImage log;
    if (load_log(log, path) != S_OKAY)
        return db_status;
    int c = tjf_recover_commit(log.tid);
    if (c == 2) {
        std::fprintf(stderr, "Auto-recovery of %s: tfj_tid %ld not commited\n", path, static_cast<long>(log.tid));
        int st = taf_del(name);
        if (st == S_OKAY)
            st = taf_syncfiles();
        return db_status = st;
    }
    if (c != S_OKAY)
        return db_status = c;
    int32_t largest = 0;
    for (int i = 0; i < log.count; ++i)
        if (log.files[i].region && log.files[i].page_size > largest)
            largest = log.files[i].page_size;
    char *page = static_cast<char *>(d_calloc(1, static_cast<size_t>(largest > 0 ? largest : 1)));
    if (!page)
        return dberr_code(S_NOMEMORY, 334);
    int st = S_OKAY;
    for (int i = 0; i < log.count && st == S_OKAY; ++i)
        if (log.files[i].region)
            st = replay_file(log, log.files[i], page);
    d_free(&page);
    if (st != S_OKAY)
        return db_status = st;
    ::close(log.fd);
    log.fd = -1;
    if ((st = taf_del(name)) == S_OKAY)
        st = taf_syncfiles();
    return db_status = st;
}

// Recovery that must not fail: a database left unrecovered is never used.
int dt_recover(const char *name, DB_TASK *task)
{
    int st = recover(name, task);
    if (st != S_OKAY) {
        dbout_code(535, 0, "*** db_QUARRY auto-recovery of '%s' failed, exiting", name);
        std::fflush(stdout);
        std::fflush(stderr);
        std::abort();
    }
    return st;
}
