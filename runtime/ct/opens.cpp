// Open-file table and file primitives. Database files are opened lazily and the
// least recently used one is closed by a second-chance clock when the task's
// open-file limit is reached.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include "runtime/ct/dbxtrn.h"
#include "runtime/ct/guards.h"

namespace {

int next_desc(int i) { return i >= db_global.max_desc ? 0 : i + 1; }

// Closes the file of descriptor-map entry i (known to name an open file).
// Returns the close/commit status; the file is closed in the table either way.
int close_entry(int fno)
{
    TASK &t = db_global;
    FILE_ENTRY &fe = t.file_table[fno];
    int desc = fe.ft_desc;
    int st = S_OKAY;
    fe.ft_desc = -1;
    fe.ft_status = CLOSED;
    --t.cnt_open_files;
    if (desc >= 0 && desc <= t.max_desc)
        t.desc_map[desc] = DESC_MAP{-1, 0};
    if (fe.ft_flags & NEEDS_COMMIT) {
        fe.ft_flags &= static_cast<uint16_t>(~NEEDS_COMMIT);
        st = commit_file(fno, desc);
    }
    if (::close(desc) != 0) {
        return dberr_write(9, fe.ft_name, false);
    }
    return st;
}

} // namespace

// Positioned transfer of n bytes at pos, resumed after short transfers and
// EINTR: the bytes moved (fewer when the file ends), or -1 when an error came
// before any byte.
template <typename Buf, typename Op> static ssize_t io_full(Op op, int fd, Buf buf, size_t n, off_t pos)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = op(fd, buf + done, n - done, pos + static_cast<off_t>(done));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return done ? static_cast<ssize_t>(done) : -1;
        }
        if (r == 0)
            break;
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

ssize_t pread_full(int fd, char *buf, size_t n, off_t pos) { return io_full(::pread, fd, buf, n, pos); }

ssize_t pwrite_full(int fd, const char *buf, size_t n, off_t pos) { return io_full(::pwrite, fd, buf, n, pos); }

int pwrite_pieces(int fd, const WPIECE *pieces, size_t n)
{
    iovec iov[IOV_MAX < 64 ? IOV_MAX : 64];
    constexpr size_t max_iov = sizeof iov / sizeof iov[0];
    for (size_t i = 0; i < n;) {
        off_t at = pieces[i].at, end = at;
        size_t total = 0, cnt = 0;
        for (; i < n && pieces[i].at == end && cnt < max_iov; ++i, ++cnt) {
            iov[cnt] = iovec{const_cast<char *>(pieces[i].bytes), pieces[i].len};
            end += static_cast<off_t>(pieces[i].len);
            total += pieces[i].len;
        }
        ssize_t w;
        do
            w = ::pwritev(fd, iov, static_cast<int>(cnt), at);
        while (w < 0 && errno == EINTR);
        if (w < 0)
            return -1;
        if (static_cast<size_t>(w) == total)
            continue;
        // A short gathered write: the rest piece by piece.
        for (size_t k = 0, done = static_cast<size_t>(w); k < cnt; ++k) {
            size_t skip = done < iov[k].iov_len ? done : iov[k].iov_len;
            done -= skip;
            if (skip < iov[k].iov_len) {
                size_t rest = iov[k].iov_len - skip;
                ssize_t r = pwrite_full(fd, static_cast<const char *>(iov[k].iov_base) + skip, rest,
                                        at + static_cast<off_t>(skip));
                if (r < 0)
                    return -1;
                if (static_cast<size_t>(r) != rest)
                    return 1;
            }
            at += static_cast<off_t>(iov[k].iov_len);
        }
    }
    return 0;
}

// Closes the least recently used open file; 1 when one was closed, 0 when none
// could be. A failure to close is reported and left in db_status.
int dio_closelru()
{
    TASK &t = db_global;
    if (t.desc_map == nullptr)
        return 0;
    int hand = t.last_file > t.max_desc ? 0 : t.last_file;
    int before = hand == 0 ? t.max_desc : hand - 1;
    bool met_open = false;
    while (t.desc_map[hand].file == -1 || t.desc_map[hand].used) {
        if (t.desc_map[hand].file != -1)
            met_open = true;
        t.desc_map[hand].used = 0;
        hand = next_desc(hand);
        if (hand == before && !met_open) {
            if (t.desc_map[hand].file != -1)
                break;
            t.last_file = hand;
            return 0;
        }
    }
    int fno = t.desc_map[hand].file;
    if (t.file_table[fno].ft_status == OPEN)
        close_entry(fno);
    t.desc_map[hand] = DESC_MAP{-1, 0};
    t.last_file = next_desc(hand);
    return 1;
}

namespace {

// One dio_closelru with the caller's db_status kept: S_OKAY and *closed (1 when
// a file was closed, 0 when none could be), or the close failure, left in db_status.
int close_lru_kept(int *closed)
{
    int saved = db_status;
    db_status = S_OKAY;
    *closed = dio_closelru();
    if (db_status != S_OKAY)
        return db_status;
    db_status = saved;
    return S_OKAY;
}

} // namespace

// Opens file fno (the file count itself is the overflow log) unless it is open.
int dio_open(int fno)
{
    TASK &t = db_global;
    if (fno < 0 || fno > t.size_ft)
        return dberr_code(S_SYSERR, 7);
    FILE_ENTRY &fe = t.file_table[fno];
    if (fe.ft_status != CLOSED)
        return S_OKAY;
    while (t.cnt_open_files >= t.max_open_files) {
        int closed;
        if (close_lru_kept(&closed) != S_OKAY)
            return db_status;
        if (!closed)
            break;
    }
    int desc;
    while ((desc = open_b(fe.ft_name, O_RDWR)) < 0) {
        int closed;
        if (close_lru_kept(&closed) != S_OKAY)
            return db_status;
        if (!closed)
            return dberr_code(S_NOFILE, 8, "%s", fe.ft_name);
    }
    if (desc > t.max_desc) {
        void *p = t.desc_map;
        if (alloc_table(&p, sizeof(DESC_MAP) * static_cast<size_t>(desc + 5),
                        sizeof(DESC_MAP) * static_cast<size_t>(t.max_desc + 1)) != S_OKAY) {
            ::close(desc);
            return db_status;
        }
        t.desc_map = static_cast<DESC_MAP *>(p);
        for (int i = t.max_desc + 1; i < desc + 5; ++i)
            t.desc_map[i] = DESC_MAP{-1, 0};
        t.max_desc = desc + 4;
    }
    t.desc_map[desc] = DESC_MAP{fno, 1};
    fe.ft_desc = static_cast<int16_t>(desc);
    fe.ft_status = OPEN;
    ++t.cnt_open_files;
    return S_OKAY;
}

// Closes file fno when it is open; the commit's status when only that failed.
int dio_close(int fno)
{
    if (fno < 0 || fno > db_global.size_ft || db_global.file_table[fno].ft_status != OPEN)
        return S_OKAY;
    return close_entry(fno);
}

// open(2) with mode 0666 and close-on-exec; read-only tasks lose write access.
int open_b(const char *path, int flags)
{
    if (db_global.db_opts & READONLY)
        flags = (flags & ~(O_RDWR | O_WRONLY)) | O_RDONLY;
    int fd = ::open(path, flags, 0666);
    if (fd < 0 && (flags & O_CREAT))
        fd = ::open(path, flags | O_CREAT, 0666);
    if (fd > 2) {
        int fl = ::fcntl(fd, F_GETFD);
        if (fl < 0 || ::fcntl(fd, F_SETFD, fl | FD_CLOEXEC) < 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

// Makes a file's writes durable when the sync-at-commit option is on.
int commit_file(int fno, int desc)
{
    db_status = S_OKAY;
    if ((db_global.db_opts & SYNCFILES) && ::fsync(desc) != 0)
        return dberr_write(383, db_global.file_table[fno].ft_name, false);
    return S_OKAY;
}

int sync_file(int desc, const char *name)
{
    if (::fsync(desc) != 0)
        return dberr_write(384, name, false);
    return db_status = S_OKAY;
}

// Normalises a reported block size: 512 or less is 512, a power of two is
// taken as it is, anything else is refused.
int fsblock_norm(long reported, int32_t *size)
{
    if (reported <= 512) {
        *size = 512;
        return S_OKAY;
    }
    if ((reported & (reported - 1)) != 0 || reported > (1L << 30))
        return dberr_code(S_TAFSYNC, 387, "filesystem blocksize (%ld) not supported\n", reported);
    *size = static_cast<int32_t>(reported);
    return S_OKAY;
}

int fsblock_size(int desc, int32_t *size)
{
    struct statvfs sv;
    if (::fstatvfs(desc, &sv) != 0)
        return dberr_code(S_TAFSYNC, 385);
    return fsblock_norm(static_cast<long>(sv.f_bsize), size);
}

int dt_setfiles(int n, DB_TASK *task)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    int st = db_global.dbopen ? dt_closeall(task) : S_OKAY;
    if (n >= 1 && n <= 255)
        db_global.max_open_files = n;
    return db_status = st;
}

int d_setpages(int dbpgs, int ixpgs)
{
    if (db_enter(-2, nullptr) != S_OKAY)
        return db_status;
    if (Dbpg_table != nullptr)
        return dberr_code(S_SETPAGES, 6);
    // Cache entries are numbered by int16 in the lookup and page tables.
    db_pgtab_sz = dbpgs < 8 ? 8 : dbpgs > 32767 ? 32767 : dbpgs;
    ix_pgtab_sz = ixpgs < 2 ? 2 : ixpgs > 32767 ? 32767 : ixpgs;
    return db_status = S_OKAY;
}

int dt_syncfiles(DB_TASK *task)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    if (!db_global.dbopen)
        return db_status = S_OKAY;
    return dt_isyncfiles(task, -1);
}

int dt_isyncfiles(DB_TASK *task, int dbn)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    if (!t.dbopen)
        return db_status = S_OKAY;
    if (t.db_txid[0])
        return dberr_code(S_TRACTIVE, 157);
    if (dio_flush() != S_OKAY)
        return db_status;
    int first = 0, last = t.size_ft;
    if (t.no_of_dbs > 1 && dbn >= 0) {
        if (dbn >= t.no_of_dbs)
            return dberr_code(S_INVDB, 497);
        first = t.db_table[dbn].ft_offset;
        last = first + t.db_table[dbn].Size_ft;
    }
    for (int f = first; f < last; ++f) {
        if (dio_open(f) != S_OKAY || sync_file(t.file_table[f].ft_desc, t.file_table[f].ft_name) != S_OKAY)
            return db_status;
        t.file_table[f].ft_flags &= static_cast<uint16_t>(~NEEDS_COMMIT);
    }
    if (taf_syncfiles() != S_OKAY)
        return db_status;
    return db_status = S_OKAY;
}

// Space statistics of one file of the current database, named by its leaf.
int dt_getdbfilestats(const char *name, DB_FILESTATS *stats, DB_TASK *task, int dbn)
{
    stats->name[0] = '\0';
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    if (!t.dbopen || t.curr_db_table == nullptr)
        return db_status = S_DBOPEN;
    if (t.no_of_dbs > 1 && dbn != t.curr_db)
        return db_status = S_INVDB;
    const char *leaf = std::strrchr(name, '/');
    leaf = leaf ? leaf + 1 : name;
    const DB_ENTRY &db = *t.curr_db_table;
    int fno = -1;
    for (int f = db.ft_offset; f < db.ft_offset + db.Size_ft; ++f) {
        const char *fl = std::strrchr(t.file_table[f].ft_name, '/');
        fl = fl ? fl + 1 : t.file_table[f].ft_name;
        if (std::strcmp(fl, leaf) == 0) {
            fno = f;
            break;
        }
    }
    if (fno < 0)
        return db_status = S_INVDB;
    vpathcpy(stats->name, leaf, sizeof stats->name);
    FILE_ENTRY &fe = t.file_table[fno];
    auto fail = [&](int st) {
        stats->name[0] = '\0';
        return db_status = st;
    };
    if (fe.ft_type != DATA && fe.ft_type != KEY)
        return fail(S_NOFILE);
    if (dio_open(fno) != S_OKAY || dio_pzread(fno) != S_OKAY)
        return fail(db_status);
    struct stat sb;
    if (dio_open(fno) != S_OKAY)
        return fail(db_status);
    if (::fstat(fe.ft_desc, &sb) != 0)
        return fail(dberr_code(S_TAFSYNC, fe.ft_type == DATA ? 159 : 160));
    const PGZERO &pz = t.pgzero[fno];
    int64_t pages = sb.st_size / fe.ft_pgsize;
    int32_t deleted = 0;
    if (fe.ft_type == DATA) {
        // A slot in use on the chain, or a chain longer than the file, is
        // damage: what follows it is no chain, so no count can be given.
        int32_t slot = pz.pz_dchain;
        for (; slot > 0 && deleted < pz.pz_next; ++deleted) {
            char *sp;
            if (dio_read(make_dba(fno - db.ft_offset, slot), &sp, NOPGHOLD) != S_OKAY)
                return fail(db_status);
            if (get16(sp) >= 0)
                return fail(dberr_code(S_INVADDR, 550, "%s: delete chain reaches slot %ld, which is in use",
                                       fe.ft_name, static_cast<long>(slot)));
            slot = get32(sp + 2);
        }
        if (slot > 0)
            return fail(dberr_code(S_INVADDR, 550, "%s: delete chain longer than the file", fe.ft_name));
        stats->kind = 1;
        stats->capacity = static_cast<int32_t>(fe.ft_slots * (pages - 1));
        stats->used = pz.pz_next - deleted - 1;
        int64_t lim = (2147483647 / fe.ft_pgsize - 1) * static_cast<int64_t>(fe.ft_slots);
        stats->limit = static_cast<int32_t>(lim < 16777215 ? lim : 16777215);
    } else {
        WorkingFile wf(fno);
        int32_t page = pz.pz_dchain;
        for (; page > 0 && deleted < pz.pz_next; ++deleted) {
            char *pg;
            if (dio_get(page, &pg, NOPGHOLD) != S_OKAY)
                return fail(db_status);
            if (get16(pg + 4) != 0)
                return fail(dberr_code(S_KEYERR, 551, "%s: delete chain reaches node %ld, which is in use",
                                       fe.ft_name, static_cast<long>(page)));
            page = get32(pg + 6);
        }
        if (page > 0)
            return fail(dberr_code(S_KEYERR, 551, "%s: delete chain longer than the file", fe.ft_name));
        stats->kind = 2;
        stats->capacity = static_cast<int32_t>(pages - 1);
        stats->used = pz.pz_next - deleted - 2;
        stats->limit = 2147483647 / fe.ft_pgsize - 1;
    }
    return db_status = S_OKAY;
}

int dt_settjfsize(int32_t limit, DB_TASK *task)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    if (!db_global.dbopen)
        return dberr_code(S_DBOPEN, 158);
    return db_status = tjf_set_checkpoint_limit(limit);
}

void db_need_checkpoint() { db_global.db_checkpoint_needed = 1; }

int dt_settafvars(int delay_ms, int tries, DB_TASK *task)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    db_global.taf_delay_ms = delay_ms;
    db_global.taf_tries = tries;
    return db_status = S_OKAY;
}

// Sleeps through select on no descriptors; microseconds may exceed a second.
int quarry_sleep(long seconds, long microseconds)
{
    while (microseconds >= 1000000) {
        microseconds -= 1000000;
        ++seconds;
    }
    struct timeval tv;
    tv.tv_sec = seconds;
    tv.tv_usec = microseconds;
    return ::select(0, nullptr, nullptr, nullptr, &tv);
}
