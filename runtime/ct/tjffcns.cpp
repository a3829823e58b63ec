// The transaction journal: a redo log shared by every process of one
// activity-file directory. While the journal option is on, each change a
// transaction makes to a database file is appended as an after-image (file,
// byte offset, new bytes) between a START and a COMMIT or ABORT entry; the
// control file names the database files, so that roll-forward finds them
// without a dictionary. A checkpoint syncs those files and empties both.
//
// Journal (little-endian): a 28-byte header {magic 0xC0C01EAF, version 2,
// length, commit_end, last_tid, base_tid, commit_tid}, then entries from 28
// to length, each a 12-byte head {tid, length, type, data_sum, head_sum} and
// its data, taking its length rounded up to even. The file beyond length is
// zero, pre-extended a block at a time. Control file: a 12-byte header
// {magic 0xC0C01EAC, version 2, length}, then entries {uint16 name length
// with its NUL, uint16 0xBEEF + name bytes, name, pad to even}.
//
// One record lock on the journal header serialises every writer of both
// files among processes.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/ct/dbxtrn.h"
#include "runtime/ct/guards.h"

namespace {

constexpr int LOCK_TRIES = 61;

bool journal_on() { return (db_global.db_opts & TRJOURNAL) != 0; }
bool in_transaction() { return db_global.db_txid[0] != '\0'; }

// Writes n bytes at pos; a short write or a full disk is -900, any other
// failure -919 (both with the given places).
int put_bytes(int fd, const void *buf, size_t n, off_t pos, int msg_space, int msg_other)
{
    errno = 0;
    ssize_t w = pwrite_full(fd, static_cast<const char *>(buf), n, pos);
    if (w == static_cast<ssize_t>(n))
        return S_OKAY;
    if (w >= 0 || errno == ENOSPC)
        return dberr_code(S_NOSPACE, msg_space, "%s", std::strerror(errno ? errno : ENOSPC));
    return dberr_code(S_BADWRITE, msg_other, "%s", std::strerror(errno));
}

int put_bytes(int fd, const void *buf, size_t n, off_t pos) { return put_bytes(fd, buf, n, pos, 207, 208); }

// Grows a file to at least len bytes by writing one zero byte at the end of
// each new block, so the region to be written is never sparse and a full disk
// shows before the data is written. With check, a size that is not a whole
// number of blocks (a torn extension) is refused.
int extend(int fd, int64_t len, bool check)
{
    TASK &t = db_global;
    struct stat sb;
    if (::fstat(fd, &sb) != 0)
        return dberr_code(S_TAFSYNC, 209);
    if (t.tjf_fsblock <= 0)
        std::abort();
    int64_t size = sb.st_size;
    int64_t block = t.tjf_fsblock;
    if (check && size % block != 0)
        return dberr_code(S_TJFERR, 210, "The transaction journal file has a suspicious length (%d)",
                          static_cast<int>(size));
    while (size < len) {
        int64_t last = size | (block - 1);
        char zero = 0;
        if (put_bytes(fd, &zero, 1, static_cast<off_t>(last)) != S_OKAY)
            return db_status;
        size = last + 1;
    }
    if (size >= t.tjf_limit)
        db_need_checkpoint();
    return S_OKAY;
}

void journal_path(char *out)
{
    std::strcpy(out, db_global.dbtjf);
    if (prefix_dbwdir(out) != S_OKAY)
        std::strcpy(out, db_global.dbtjf);
}

void control_path(char *out)
{
    std::strcpy(out, db_global.dbtcf);
    if (prefix_dbwdir(out) != S_OKAY)
        std::strcpy(out, db_global.dbtcf);
}

uint16_t tcf_sum(const char *name)
{
    uint32_t sum = 0xBEEF;
    for (; *name; ++name)
        sum += static_cast<unsigned char>(*name);
    return static_cast<uint16_t>(sum);
}

// Bytes a control-file entry of a name takes.
int tcf_entry_size(size_t name_len) { return static_cast<int>((name_len + 1 + 5) & ~size_t{1}); }

// Opens one of the two files, creating it with its header when missing.
// Returns 1 when it was created, 0 when opened, -1 on failure (reported).
int open_or_create(int *fd, const char *path, const void *hdr, int hdr_len, int msg_init, const char *text)
{
    TASK &t = db_global;
    *fd = open_b(path, O_RDWR);
    if (*fd >= 0)
        return 0;
    if (errno != ENOENT)
        return -1;
    *fd = open_b(path, O_RDWR | O_CREAT | O_EXCL);
    if (*fd < 0) {
        // Another process made it meanwhile.
        *fd = errno == EEXIST ? open_b(path, O_RDWR) : -1;
        return *fd >= 0 ? 0 : -1;
    }
    if (t.tjf_fsblock <= 0 && fsblock_size(*fd, &t.tjf_fsblock) != S_OKAY)
        return -1;
    if (tjf_init_hdr(*fd, hdr, hdr_len) != S_OKAY) {
        dberr_code(S_TJFERR, msg_init, "%s", text);
        return -1;
    }
    return 1;
}

} // namespace

int tjf_init()
{
    db_global.tjf_limit = TJF_DEFAULT_LIMIT;
    return S_OKAY;
}

int tjf_set_checkpoint_limit(int32_t limit)
{
    if (limit < 0)
        return dberr_code(S_TJFERR, 206, "Invalid TJF checkpoint limit %d", limit);
    if (limit == 0)
        limit = TJF_DEFAULT_LIMIT;
    else if (limit > 0x40000000)
        limit = 0x40000000;
    else if (limit < 0x100000)
        limit = 0x100000;
    db_global.tjf_limit = limit;
    return db_status = S_OKAY;
}

int tjf_init_hdr(int fd, const void *hdr, int size)
{
    if (extend(fd, size, false) != S_OKAY)
        return db_status;
    if (put_bytes(fd, hdr, static_cast<size_t>(size), 0) != S_OKAY)
        return db_status;
    return sync_file(fd);
}

// Opens (or creates) the journal and the control file and sizes the buffer.
// A failure closes both, removes a file this call created, and is -925.
int tjf_open()
{
    TASK &t = db_global;
    char jpath[FILENMLEN], cpath[FILENMLEN];
    journal_path(jpath);
    control_path(cpath);
    bool made_tcf = false, made_tjf = false;
    bool ok = true;
    if (t.tcf_fd < 0) {
        TCF_HDR h{TCF_MAGIC, TJF_VERSION, TCF_HDRLEN};
        int r = open_or_create(&t.tcf_fd, cpath, &h, sizeof h, 519, "TCF init hdr failed");
        made_tcf = r == 1;
        ok = r >= 0;
    }
    if (ok && t.tjf_fd < 0) {
        TJF_HDR h{TJF_MAGIC, TJF_VERSION, TJF_HDRLEN, 0, 0, 0, 0};
        int r = open_or_create(&t.tjf_fd, jpath, &h, sizeof h, 520, "TJF init hdr failed");
        made_tjf = r == 1;
        ok = r >= 0;
    }
    if (ok && t.tjf_fsblock <= 0)
        ok = fsblock_size(t.tjf_fd, &t.tjf_fsblock) == S_OKAY;
    // Big enough for a change entry of a whole page of the largest page size.
    int32_t want = 4 * (t.page_size > 512 ? t.page_size : 512);
    if (ok && (t.tjf_buf == nullptr || (t.tjf_bufsize < want && t.tjf_bufp == t.tjf_buf))) {
        d_free(&t.tjf_buf);
        t.tjf_buf = static_cast<char *>(d_calloc(1, static_cast<size_t>(want)));
        if (!t.tjf_buf)
            ok = dberr_code(S_NOMEMORY, 213) == S_OKAY;
        t.tjf_bufp = t.tjf_buf;
        t.tjf_bufsize = t.tjf_buf ? want : 0;
    }
    if (ok)
        return db_status = S_OKAY;
    int saved = errno;
    tjf_close();
    if (made_tcf)
        ::unlink(cpath);
    if (made_tjf)
        ::unlink(jpath);
    return dberr_code(S_TJFERR, 214, "%s", std::strerror(saved));
}

int tjf_close()
{
    TASK &t = db_global;
    for (int32_t *fd : {&t.tjf_fd, &t.tcf_fd})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    d_free(&t.tjf_buf);
    t.tjf_bufp = nullptr;
    t.tjf_bufsize = 0;
    return S_OKAY;
}

// Takes the record lock on the journal header, retried at once up to 61
// times; with hdr, also reads and checks the header (the lock is released
// again when that fails).
int tjf_access(TJF_HDR *hdr)
{
    TASK &t = db_global;
    if (t.tjf_fd < 0 || t.tcf_fd < 0)
        std::abort();
    if (::lseek(t.tjf_fd, 0, SEEK_SET) < 0)
        return dberr_code(S_BADSEEK, 215);
    int tries = 0;
    while (::lockf(t.tjf_fd, F_LOCK, TJF_HDRLEN) != 0)
        if (++tries >= LOCK_TRIES)
            return dberr_code(S_DBLACCESS, 216, "tjf lock failed");
    if (hdr == nullptr)
        return db_status = S_OKAY;
    ssize_t n = pread_full(t.tjf_fd, reinterpret_cast<char *>(hdr), sizeof *hdr, 0);
    int st = S_OKAY;
    if (n < 0)
        st = dberr_code(S_BADREAD, 217, "Unable to read the tjf header");
    else if (n != static_cast<ssize_t>(sizeof *hdr))
        st = dberr_code(S_TJFERR, 218, "Unable to read the tjf header");
    else if (hdr->magic != TJF_MAGIC || hdr->version != TJF_VERSION)
        st = dberr_code(S_TJFERR, 219, "Invalid TJF file hdr");
    if (st != S_OKAY) {
        tjf_release(nullptr);
        return db_status = st;
    }
    return db_status = S_OKAY;
}

// Writes hdr back when given, then releases the header lock.
int tjf_release(const TJF_HDR *hdr)
{
    TASK &t = db_global;
    int st = S_OKAY;
    if (hdr)
        st = put_bytes(t.tjf_fd, hdr, sizeof *hdr, 0);
    int saved = errno;
    if (::lseek(t.tjf_fd, 0, SEEK_SET) < 0)
        return dberr_code(S_BADSEEK, 215);
    ::lockf(t.tjf_fd, F_ULOCK, TJF_HDRLEN);
    errno = saved;
    return db_status = st;
}

// Reads the control file's header: entries run from *start to *end.
int tcf_read_hdr(int32_t *version, int64_t *start, int64_t *end)
{
    TASK &t = db_global;
    struct stat sb;
    if (::fstat(t.tcf_fd, &sb) != 0)
        return dberr_code(S_TAFSYNC, 220);
    if (::lseek(t.tcf_fd, 0, SEEK_SET) < 0)
        return dberr_code(S_BADSEEK, 221);
    TCF_HDR h{};
    ssize_t n = pread_full(t.tcf_fd, reinterpret_cast<char *>(&h), sizeof h, 0);
    if (n < 0)
        return dberr_code(S_BADREAD, 222, "Unable to read the tcf header");
    if (n != static_cast<ssize_t>(sizeof h) || h.magic != TCF_MAGIC || (h.version != 1 && h.version != 2) ||
        (h.version == 2 && h.length < TCF_HDRLEN))
        return dberr_code(S_TJFERR, 224, "Invalid TCF file hdr");
    *version = static_cast<int32_t>(h.version);
    if (h.version == 1) {
        *start = 13;
        *end = sb.st_size;
        return db_status = S_OKAY;
    }
    *start = TCF_HDRLEN;
    *end = h.length;
    if (*end > sb.st_size) {
        dberr_code(S_TJFERR, 521);
        *end = sb.st_size;
    }
    return db_status = S_OKAY;
}

int tcf_read_entry(int fd, char *name, int tolerant, int64_t *pos, int64_t end, int *result)
{
    db_status = S_OKAY;
    if (*pos >= end) {
        *result = 1;
        return S_OKAY;
    }
    auto here = static_cast<unsigned long>(*pos);
    if (end - *pos < 4) {
        if (tolerant) {
            *result = 2;
            return S_OKAY;
        }
        return dberr_code(S_TJFERR, 225, "TCF entry (0x%08lX), premature EOF", here);
    }
    char head[4];
    if (pread_full(fd, head, sizeof head, *pos) != 4)
        return dberr_code(S_BADREAD, 226, "TCF entry (0x%08lX) hdr: errno = %d", here, errno);
    auto len = static_cast<uint16_t>(get16(head));
    auto sum = static_cast<uint16_t>(get16(head + 2));
    int body = ((len + 5) & ~1) - 4;
    bool bad = len == 0 || body <= 0 || body > TCF_MAXBODY;
    if (!bad && body > end - *pos - 4) {
        if (tolerant) {
            *result = 2;
            return S_OKAY;
        }
        return dberr_code(S_TJFERR, 227, "TCF entry (0x%08lX), premature EOF", here);
    }
    if (!bad) {
        if (pread_full(fd, name, static_cast<size_t>(body), *pos + 4) != body)
            return dberr_code(S_BADREAD, 228, "TCF entry (0x%08lX) name read failed: error = %d", here, errno);
        bad = name[len - 1] != '\0' || tcf_sum(name) != sum;
    }
    if (bad) {
        if (tolerant) {
            *result = 2;
            return S_OKAY;
        }
        return dberr_code(S_TJFERR, 229, "TCF entry (0x%08lX) checksum", here);
    }
    *pos += 4 + body;
    *result = 0;
    return S_OKAY;
}

// Writes the buffered entries at the journal's length; with commit_id the
// header records them as the end of a commit. A failure leaves them buffered.
static int tjf_flush(uint32_t commit_id)
{
    TASK &t = db_global;
    if (t.tjf_fd < 0 || t.tcf_fd < 0)
        std::abort();
    TJF_HDR h{};
    if (tjf_access(&h) != S_OKAY)
        return db_status;
    TjfHold hold;
    auto n = static_cast<uint32_t>(t.tjf_bufp - t.tjf_buf);
    int st = extend(t.tjf_fd, static_cast<int64_t>(h.length) + n, true);
    if (st == S_OKAY && n > 0)
        st = put_bytes(t.tjf_fd, t.tjf_buf, n, h.length);
    if (st != S_OKAY)
        return db_status = st;
    t.tjf_bufp = t.tjf_buf;
    h.length += n;
    if (commit_id) {
        h.commit_end = h.length;
        h.commit_tid = commit_id;
    }
    return hold.release(&h);
}

char *tjf_get_buff(int bytes, uint32_t commit_id)
{
    TASK &t = db_global;
    if (t.tjf_bufp + bytes <= t.tjf_buf + t.tjf_bufsize) {
        char *p = t.tjf_bufp;
        t.tjf_bufp += bytes;
        return p;
    }
    if (bytes > t.tjf_bufsize || t.tjf_fd < 0 || t.tcf_fd < 0)
        std::abort();
    if (tjf_flush(commit_id) != S_OKAY)
        return nullptr;
    char *p = t.tjf_bufp;
    t.tjf_bufp += bytes;
    return p;
}

// Fills in the head of an entry whose data is in place: length, type and
// the two checksums; an odd length gets a zero pad byte.
void tjf_seal_entry(char *e, uint32_t tid, int type, int len)
{
    uint32_t sum = TJF_MAGIC;
    for (int i = TJF_ENTRY_HDR; i < len; ++i)
        sum += static_cast<unsigned char>(e[i]);
    auto data_sum = static_cast<uint16_t>(sum);
    auto head_sum = static_cast<uint16_t>(static_cast<uint32_t>(len) + static_cast<uint32_t>(type) + data_sum + tid +
                                          TJF_MAGIC);
    put32(e, static_cast<int32_t>(tid));
    put16(e + 4, static_cast<int16_t>(len));
    put16(e + 6, static_cast<int16_t>(type));
    put16(e + 8, static_cast<int16_t>(data_sum));
    put16(e + 10, static_cast<int16_t>(head_sum));
    if (len & 1)
        e[len] = 0;
}

// Buffers an entry of n data bytes for the running transaction.
static int buffer_entry(int type, const void *data, int n, uint32_t commit_id = 0)
{
    int len = TJF_ENTRY_HDR + n;
    char *e = tjf_get_buff((len + 1) & ~1, commit_id);
    if (e == nullptr)
        return db_status;
    if (n > 0)
        std::memcpy(e + TJF_ENTRY_HDR, data, static_cast<size_t>(n));
    tjf_seal_entry(e, static_cast<uint32_t>(db_global.tjf_tid), type, len);
    return db_status = S_OKAY;
}

int tjf_begin()
{
    TASK &t = db_global;
    for (int f = 0; f < t.size_ft && t.file_table; ++f)
        t.file_table[f].ft_flags &= static_cast<uint16_t>(~TJF_JOURNALED);
    t.tjf_tid = 0;
    return S_OKAY;
}

// Gives the running transaction its journal id and buffers its START entry;
// nothing when it has one already.
int tjf_start()
{
    TASK &t = db_global;
    db_status = S_OKAY;
    if (!journal_on() || !in_transaction() || t.tjf_tid != 0)
        return S_OKAY;
    for (int f = 0; f < t.size_ft; ++f)
        if (t.file_table[f].ft_flags & TJF_JOURNALED)
            std::abort();
    TJF_HDR h{};
    if (tjf_open() != S_OKAY || tjf_access(&h) != S_OKAY)
        return db_status;
    TjfHold hold;
    uint32_t id = h.last_tid + 1;
    if (id == 0)
        id = 1;
    h.last_tid = id;
    if (hold.release(&h) != S_OKAY)
        return db_status;
    t.tjf_bufp = t.tjf_buf;
    t.tjf_tid = static_cast<int32_t>(id);
    auto now = static_cast<int32_t>(std::time(nullptr));
    if (buffer_entry(TJF_START, &now, 4) != S_OKAY) {
        t.tjf_tid = 0;
        return db_status;
    }
    return S_OKAY;
}

int tjf_journal(int file, int32_t offset, const char *bytes, int count, int tag)
{
    TASK &t = db_global;
    if (!journal_on() || !in_transaction())
        return db_status = S_OKAY;
    // A transaction that asked for no lock (one-user and exclusive modes, or
    // an exclusive lock held from an earlier transaction) starts here.
    if (t.tjf_tid == 0 && tjf_start() != S_OKAY)
        return db_status;
    if (t.tjf_tid == 0)
        std::abort();
    t.file_table[file].ft_flags |= TJF_JOURNALED;
    int len = TJF_CHANGE_HDR + count;
    char *e = tjf_get_buff((len + 1) & ~1, 0);
    if (e == nullptr)
        return db_status;
    char *d = e + TJF_ENTRY_HDR;
    put32(d, offset);
    put16(d + 4, static_cast<int16_t>(file));
    put16(d + 6, static_cast<int16_t>(tag));
    std::memcpy(d + 8, bytes, static_cast<size_t>(count));
    tjf_seal_entry(e, static_cast<uint32_t>(t.tjf_tid), TJF_ENTRY_CHANGE, len);
    return db_status = S_OKAY;
}

int tjf_journal_rec(int32_t dba, const char *slot, const char *bytes, int count, int tag)
{
    TASK &t = db_global;
    if (!journal_on())
        return db_status = S_OKAY;
    const DB_ENTRY *db = t.curr_db_table;
    int fno = dba_file(dba);
    if (db == nullptr || fno >= db->Size_ft)
        return dberr_code(S_SYSERR, 231);
    int file = db->ft_offset + fno;
    const FILE_ENTRY &fe = t.file_table[file];
    int64_t s = dba_slot(dba) - 1;
    int64_t off = static_cast<int64_t>(fe.ft_pgsize) * (s / fe.ft_slots + 1) + 4 +
                  static_cast<int64_t>(fe.ft_slsize) * (s % fe.ft_slots) + (bytes - slot);
    return tjf_journal(file, static_cast<int32_t>(off), bytes, count, tag);
}

int tjf_journal_rec_ndba(const char *slot, const char *bytes, int count, int tag)
{
    if (!journal_on())
        return db_status = S_OKAY;
    return tjf_journal_rec(get32(slot + 2), slot, bytes, count, tag);
}

int tjf_journal_pg(int file, int32_t page, const char *pgbuf, int offset, int len, int tag)
{
    TASK &t = db_global;
    if (file < 0 || file >= t.size_ft)
        return dberr_code(S_SYSERR, 232);
    if (!journal_on())
        return db_status = S_OKAY;
    int64_t off = static_cast<int64_t>(t.file_table[file].ft_pgsize) * page + offset;
    return tjf_journal(file, static_cast<int32_t>(off), pgbuf + offset, len, tag);
}

// Names the changed database files in the control file (each once) and
// buffers the FILES entry that maps the transaction's file numbers to them.
int tjf_save_files()
{
    TASK &t = db_global;
    if (!journal_on() || !in_transaction() || t.tjf_tid == 0)
        return db_status = S_OKAY;
    int16_t pairs[2 * TJF_MAXFILES];
    int k = 0;
    int flagged = 0;
    for (int f = 0; f < t.size_ft; ++f)
        if (t.file_table[f].ft_flags & TJF_JOURNALED)
            ++flagged;
    if (flagged == 0)
        return db_status = S_OKAY;
    // The FILES entry holds at most 20 pairs; refuse before the point of no return.
    if (flagged > TJF_MAXFILES)
        return dberr_code(S_TJFERR, 224, "%d files changed in one journaled transaction, at most %d", flagged,
                          TJF_MAXFILES);
    if (tjf_open() != S_OKAY || tjf_access(nullptr) != S_OKAY)
        return db_status;
    TjfHold hold;
    int32_t version = 0;
    int64_t pos = 0, end = 0;
    int st = tcf_read_hdr(&version, &pos, &end);
    int slot = 0;
    char name[TCF_MAXBODY + 1];
    while (st == S_OKAY && flagged > 0) {
        int result = 0;
        if ((st = tcf_read_entry(t.tcf_fd, name, 0, &pos, end, &result)) != S_OKAY || result != 0)
            break;
        for (int f = 0; f < t.size_ft; ++f) {
            FILE_ENTRY &fe = t.file_table[f];
            if ((fe.ft_flags & TJF_JOURNALED) && std::strcmp(strip_dbwdir(fe.ft_name), name) == 0) {
                fe.ft_flags &= static_cast<uint16_t>(~TJF_JOURNALED);
                pairs[2 * k] = static_cast<int16_t>(f);
                pairs[2 * k + 1] = static_cast<int16_t>(slot);
                ++k;
                --flagged;
            }
        }
        ++slot;
    }
    bool appended = false;
    if (st == S_OKAY && flagged > 0 && version != 2)
        st = dberr_code(S_TJFERR, 224, "Invalid TCF file hdr");
    for (int f = 0; st == S_OKAY && f < t.size_ft; ++f) {
        FILE_ENTRY &fe = t.file_table[f];
        if (!(fe.ft_flags & TJF_JOURNALED))
            continue;
        fe.ft_flags &= static_cast<uint16_t>(~TJF_JOURNALED);
        const char *rel = strip_dbwdir(fe.ft_name);
        size_t nl = std::strlen(rel);
        int size = tcf_entry_size(nl);
        char entry[4 + TCF_MAXBODY + 1] = {};
        put16(entry, static_cast<int16_t>(nl + 1));
        put16(entry + 2, static_cast<int16_t>(tcf_sum(rel)));
        std::memcpy(entry + 4, rel, nl);
        if ((st = extend(t.tcf_fd, end + size, true)) != S_OKAY ||
            (st = put_bytes(t.tcf_fd, entry, static_cast<size_t>(size), end, 207, 233)) != S_OKAY)
            break;
        pairs[2 * k] = static_cast<int16_t>(f);
        pairs[2 * k + 1] = static_cast<int16_t>(slot++);
        ++k;
        end += size;
        appended = true;
    }
    if (st == S_OKAY && appended) {
        TCF_HDR h{TCF_MAGIC, TJF_VERSION, static_cast<uint32_t>(end)};
        if ((st = put_bytes(t.tcf_fd, &h, sizeof h, 0, 207, 234)) == S_OKAY)
            st = sync_file(t.tcf_fd);
    }
    hold.release(nullptr);
    if (st != S_OKAY)
        return db_status = st;
    char data[2 + 4 * TJF_MAXFILES];
    put16(data, static_cast<int16_t>(k));
    std::memcpy(data + 2, pairs, 4 * static_cast<size_t>(k));
    return buffer_entry(TJF_ENTRY_FILES, data, 2 + 4 * k);
}

// Buffers COMMIT, writes the buffer with the commit recorded in the header,
// and forces the journal to disk.
int tjf_commit()
{
    TASK &t = db_global;
    db_status = S_OKAY;
    // Nothing journaled: no START was written either.
    if (!journal_on() || t.tjf_tid == 0)
        return S_OKAY;
    for (int f = 0; f < t.size_ft; ++f)
        if (t.file_table[f].ft_flags & TJF_JOURNALED)
            std::abort();
    auto id = static_cast<uint32_t>(t.tjf_tid);
    if (buffer_entry(TJF_ENTRY_COMMIT, nullptr, 0, id) != S_OKAY)
        return db_status;
    t.tjf_tid = 0;
    if (tjf_flush(id) != S_OKAY)
        return db_status;
    return sync_file(t.tjf_fd);
}

int tjf_abort()
{
    TASK &t = db_global;
    db_status = S_OKAY;
    if (!journal_on() || t.tjf_tid == 0)
        return S_OKAY;
    if (buffer_entry(TJF_ENTRY_ABORT, nullptr, 0) != S_OKAY)
        return db_status;
    t.tjf_tid = 0;
    return tjf_flush(0);
}

namespace {

// Moves a file aside under "<path>.<hex time>", or "<path>.<hex time>.<d>"
// when that exists; left in place when all eleven names exist.
void move_aside(const char *path)
{
    char to[FILENMLEN + 32];
    auto now = static_cast<unsigned>(std::time(nullptr));
    std::snprintf(to, sizeof to, "%s.%x", path, now);
    for (int d = 0; ::access(to, F_OK) == 0; ++d) {
        if (d == 10)
            return;
        std::snprintf(to, sizeof to, "%s.%x.%d", path, now, d);
    }
    if (::rename(path, to) != 0)
        dberr_code(S_TAFSYNC, 235, "TJF rename of \"%s\" to \"%s\" failed: errno = %d", path, to, errno);
}

// Empties one of the two files in place: header rewritten, cut to one block.
int empty_file(int fd, const void *hdr, int len, int msg_write, const char *what_write, int msg_cut,
               const char *what_cut)
{
    if (tjf_init_hdr(fd, hdr, len) != S_OKAY)
        return dberr_code(S_TJFERR, msg_write, what_write, errno);
    if (::ftruncate(fd, db_global.tjf_fsblock) != 0)
        return dberr_code(S_TJFERR, msg_cut, what_cut, errno);
    return S_OKAY;
}

// Replaces one of the two files by a fresh one, the old moved aside.
int renew_file(int32_t *fd, const char *path, const void *hdr, int len, int msg_close, const char *what_close,
               int msg_open, const char *what_open, int msg_init, const char *what_init)
{
    if (*fd >= 0 && ::close(*fd) != 0)
        dberr_code(S_TJFERR, msg_close, what_close, errno);
    *fd = -1;
    move_aside(path);
    *fd = open_b(path, O_RDWR | O_CREAT | O_TRUNC);
    if (*fd < 0)
        return dberr_code(S_TJFERR, msg_open, what_open, errno);
    if (tjf_init_hdr(*fd, hdr, len) != S_OKAY)
        return dberr_code(S_TJFERR, msg_init, "%s", what_init);
    return S_OKAY;
}

} // namespace

int tjf_truncate(uint32_t id, int keep)
{
    TASK &t = db_global;
    TJF_HDR jh{TJF_MAGIC, TJF_VERSION, TJF_HDRLEN, 0, id, id, 0};
    TCF_HDR ch{TCF_MAGIC, TJF_VERSION, TCF_HDRLEN};
    int st;
    if (!keep) {
        st = empty_file(t.tjf_fd, &jh, sizeof jh, 522, "TJF pre truncate write failed: errno = %d", 523,
                        "Tjf_truncate: truncate of tjf failed, errno=%d");
        if (st == S_OKAY)
            st = empty_file(t.tcf_fd, &ch, sizeof ch, 526, "TCF pre truncate write failed: errno = %d", 527,
                            "Tjf truncate: truncate of tcf failed, errno=%d");
        return db_status = st;
    }
    char jpath[FILENMLEN], cpath[FILENMLEN];
    journal_path(jpath);
    control_path(cpath);
    st = renew_file(&t.tjf_fd, jpath, &jh, sizeof jh, 524, "Tjf_truncate: close of tjf failed, errno=%d", 236,
                    "TJF open failed: errno = %d", 525, "TJF init hdr failed");
    if (st == S_OKAY)
        st = renew_file(&t.tcf_fd, cpath, &ch, sizeof ch, 528, "Tjf_truncate close of tcf failed, errno=%d", 237,
                        "TCF open failed: errno = %d", 529, "TCF init hdr failed");
    return db_status = st;
}

// Syncs every database file the control file names, then empties the
// journal and the control file; a failure leaves both as they are.
int tjf_chkpoint()
{
    TASK &t = db_global;
    if (tjf_open() != S_OKAY)
        return db_status;
    if (t.tjf_tid != 0)
        std::abort();
    // The header lock keeps other writers out until both files are empty.
    TJF_HDR h{};
    if (tjf_access(&h) != S_OKAY)
        return db_status;
    TjfHold hold;
    int32_t version = 0;
    int64_t pos = 0, end = 0;
    int st = tcf_read_hdr(&version, &pos, &end);
    if (st == S_OKAY && pos >= end && h.length == TJF_HDRLEN)
        return db_status = S_OKAY;
    // A malformed entry ends the walk: what follows it cannot be named.
    char name[TCF_MAXBODY + 1];
    for (int slot = 0; st == S_OKAY; ++slot) {
        int result = 0;
        if ((st = tcf_read_entry(t.tcf_fd, name, 1, &pos, end, &result)) != S_OKAY || result != 0)
            break;
        char path[FILENMLEN];
        if (vpathcpy(path, name, sizeof path) || prefix_dbwdir(path) != S_OKAY) {
            st = db_status = S_NAMELEN;
            break;
        }
        FdGuard fd(open_b(path, O_RDWR));
        if (fd.get() < 0) {
            st = dberr_code(S_TJFERR, 238, "TCF entry(%d) open of %s failed, errno=%d", slot, path, errno);
            break;
        }
        if (::fsync(fd.get()) != 0) {
            st = dberr_code(S_TJFERR, 530, "TCF entry(%d) sync of %s failed, errno=%d", slot, path, errno);
            break;
        }
        if (fd.close() != 0)
            st = dberr_code(S_TJFERR, 239, "TCF entry(%d) close of %s failed, errno=%d", slot, path, errno);
    }
    if (st == S_OKAY)
        st = tjf_truncate(h.last_tid, 0);
    hold.release(nullptr);
    return db_status = st;
}

// The transaction-log hooks: switched with option 0x4, called around each
// commit and for every page written to a database file. They record nothing.
void d_tron() { trlog_flag = 1; }
void d_troff() { trlog_flag = 0; }
int d_trmark() { return S_OKAY; }
int d_trbound() { return S_OKAY; }
int d_trlog(int, int32_t, const char *, int) { return S_OKAY; }
