// The overflow log: a per-task file that takes the changed pages of the
// running transaction which existed before it began, so that the database
// files stay untouched until the transaction commits. At commit every changed
// page is logged, the log is entered in the activity file, and only then are
// the pages copied into the database files; a replay of the log is idempotent.
//
// Layout (little-endian): int16 file count n, int32 journal transaction id;
// per file int16 page size and char[1025] name; per file a 16-byte
// descriptor {pages, region, pz_saved, reserved}; then regions and page images
// in the order of use. A region is a bitmap of index pages, the index pages
// (256 int32 log offsets each, for pages 256j+1 .. 256j+256) and the file's
// 12-byte page-zero header.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "runtime/ct/dbxtrn.h"
#include "runtime/ct/guards.h"

// Bytes of a database file that a transaction overwrote past its pages,
// kept so that an abort can put them back.
struct SAVED_PAGE {
    SAVED_PAGE *next;
    int32_t page;
    int32_t len;
    char bytes[1];
};

namespace {

constexpr int IXPAGE = 1024;       // bytes of an index page
constexpr int IXENTRIES = 256;     // log offsets per index page
constexpr int NAMEENTRY = 2 + FILENMLEN;
constexpr int DESCSIZE = 16;
constexpr int32_t LOG_LIMIT = 0x7FFFFFFF;

bool in_transaction() { return db_global.db_txid[0] != '\0'; }

int32_t header_size(int n) { return 6 + NAMEENTRY * n; }
int32_t data_start(int n) { return 6 + (NAMEENTRY + DESCSIZE) * n; }

// Index pages P and bitmap bytes B of a file of the given page count.
int32_t ix_count(int32_t pages) { return (pages + IXENTRIES - 1) / IXENTRIES; }
int32_t bitmap_bytes(int32_t pages) { return ((ix_count(pages) + 31) / 32) * 4; }

bool bit_set(const FILE_NO_INFO &fi, int32_t j) { return (fi.bitmap[j / 32] >> (31 - j % 32)) & 1u; }
void set_bit(FILE_NO_INFO &fi, int32_t j) { fi.bitmap[j / 32] |= 1u << (31 - j % 32); }

// Log offset of index page j of a file's region, and of its page-zero copy.
int32_t ix_addr(const FILE_NO_INFO &fi, int32_t j) { return fi.region + bitmap_bytes(fi.pages) + IXPAGE * j; }
int32_t pz_addr(const FILE_NO_INFO &fi) { return ix_addr(fi, ix_count(fi.pages)); }

// Largest run of never-read log bytes that o_flush writes as zeros to join
// two writes into one: a few KiB cost less to copy than a system call.
constexpr int32_t BRIDGE_LIMIT = 4 * IXPAGE;
const char bridge_zeros[BRIDGE_LIMIT] = {};

// True when every byte of [from, to) lies in a part of this transaction's
// regions that no replay reads: an index page whose bitmap bit is clear, or
// the page-zero copy of a file whose header was not saved.
bool never_read(int32_t from, int32_t to)
{
    const TASK &t = db_global;
    for (int32_t pos = from; pos < to;) {
        int32_t unit_end = -1;
        for (int f = 0; f < t.ov_file && unit_end < 0; ++f) {
            const FILE_NO_INFO &fi = t.ov_file_info[f];
            if (!fi.region || !fi.bitmap)
                continue;
            int32_t first_ix = ix_addr(fi, 0), pz = pz_addr(fi);
            if (pos >= first_ix && pos < pz) {
                int32_t j = (pos - first_ix) / IXPAGE;
                if (pos != ix_addr(fi, j) || bit_set(fi, j))
                    return false;
                unit_end = pos + IXPAGE;
            } else if (pos == pz) {
                if (fi.pz_saved)
                    return false;
                unit_end = pz + PGZEROSZ;
            }
        }
        if (unit_end < 0 || unit_end > to)
            return false;
        pos = unit_end;
    }
    return true;
}

// Page images of the running commit, which stay in the cache until o_flush
// writes them with the log's own records.
std::vector<WPIECE> deferred;

FILE_NO_INFO *info(int file)
{
    TASK &t = db_global;
    return t.ov_file_info && file >= 0 && file < t.ov_file ? &t.ov_file_info[file] : nullptr;
}

void free_saved(FILE_NO_INFO &fi)
{
    while (fi.saved) {
        SAVED_PAGE *n = fi.saved->next;
        std::free(fi.saved);
        fi.saved = n;
    }
}

// Forgets what the transaction did to a file.
void clear_info(FILE_NO_INFO &fi)
{
    d_free(&fi.bitmap);
    free_saved(fi);
    fi.pages = fi.region = fi.pz_saved = 0;
    fi.orig_size = -1;
}

void close_if_asked(int file)
{
    if (db_global.db_opts & CLOSEFILES)
        dio_close(file);
}

// Descriptor of the log file, opened through the open-file table.
int log_desc(int *fd)
{
    if (dio_open(db_global.ov_file) != S_OKAY)
        return db_status;
    *fd = db_global.file_table[db_global.ov_file].ft_desc;
    return S_OKAY;
}

// The index page j of a file through the index-page cache; a fresh page
// starts zeroed without a read. -49 with msg when the page has no buffer.
int ix_page(FILE_NO_INFO &fi, int32_t j, bool fresh, PAGE_ENTRY **pg, int msg)
{
    LOOKUP_ENTRY *lu;
    if (dio_findpg(db_global.ov_file, ix_addr(fi, j), fresh ? PG_IXNEW : PG_IX, pg, &lu) != S_OKAY)
        return db_status;
    if ((*pg)->buff == nullptr)
        return dberr_code(S_INVPTR, msg);
    (*pg)->recently_used = 1;
    if (fresh)
        std::memset((*pg)->buff, 0, IXPAGE);
    return S_OKAY;
}

} // namespace

// Names the log, sizes the descriptor array for the files of the open
// databases and enters the log in the file table after the last of them.
int o_setup()
{
    TASK &t = db_global;
    // No DBLOG: <user id>.log; a DBLOG directory (ending in '/'): that
    // directory and <user id>.log; any other DBLOG is the name itself.
    char name[FILENMLEN] = {};
    size_t dl = std::strlen(t.dblog);
    if (dl == 0 || t.dblog[dl - 1] == '/') {
        if (dl + std::strlen(t.dbuserid) + 4 >= FILENMLEN)
            return dberr_code(S_NAMELEN, 360);
        std::strcpy(name, t.dblog);
        std::strcat(name, t.dbuserid);
        std::strcat(name, ".log");
    } else {
        std::strcpy(name, t.dblog);
    }
    char path[FILENMLEN];
    std::strcpy(path, name);
    if (prefix_dbwdir(path) != S_OKAY)
        return db_status;

    int n = t.size_ft;
    int old = t.ov_file_info ? t.ov_file : 0;
    if (n != old) {
        auto *fresh = static_cast<FILE_NO_INFO *>(d_calloc(static_cast<size_t>(n), sizeof(FILE_NO_INFO)));
        if (!fresh)
            return dberr_code(S_NOMEMORY, 361);
        if (t.ov_file_info)
            std::memcpy(fresh, t.ov_file_info, sizeof(FILE_NO_INFO) * static_cast<size_t>(old < n ? old : n));
        for (int f = old; f < n; ++f)
            fresh[f].orig_size = -1;
        d_free(&t.ov_file_info);
        t.ov_file_info = fresh;
    }
    std::strcpy(t.dblog, name);
    t.ov_header_written = 0;
    t.ov_file = static_cast<int16_t>(n);
    t.cache_ovfl = 0;
    t.ov_rootaddr = header_size(n);
    t.ov_initaddr = t.ov_nextaddr = data_start(n);
    FILE_ENTRY &fe = t.file_table[n];
    std::memset(&fe, 0, sizeof fe);
    std::strcpy(fe.ft_name, path);
    fe.ft_desc = -1;
    fe.ft_status = CLOSED;
    fe.ft_type = 'o';
    fe.ft_slots = 1;
    fe.ft_slsize = IXPAGE;
    fe.ft_pgsize = IXPAGE;
    t.ov_setup_done = 1;
    return db_status = S_OKAY;
}

// Writes the log's header once per open (creating the log afresh) and resets
// the per-transaction state; a failure leaves the state as it was.
int o_init()
{
    TASK &t = db_global;
    int n = t.size_ft;
    if (!t.ov_header_written) {
        t.ov_rootaddr = header_size(n);
        t.ov_initaddr = data_start(n);
        dio_close(t.ov_file);
        FdGuard fd(open_b(t.file_table[t.ov_file].ft_name, O_RDWR | O_CREAT | O_TRUNC));
        if (fd.get() < 0)
            return dberr_code(S_TAFSYNC, 354, "%s", t.file_table[t.ov_file].ft_name);
        auto *hdr = static_cast<char *>(d_calloc(1, static_cast<size_t>(t.ov_rootaddr)));
        if (!hdr)
            return dberr_code(S_NOMEMORY, 356);
        put16(hdr, static_cast<int16_t>(n));
        put32(hdr + 2, t.tjf_tid);
        for (int f = 0; f < n; ++f) {
            char *e = hdr + 6 + NAMEENTRY * f;
            put16(e, t.file_table[f].ft_pgsize);
            const char *name = strip_dbwdir(t.file_table[f].ft_name);
            std::memcpy(e + 2, name, strnlen(name, FILENMLEN - 1));
        }
        ssize_t w = pwrite_full(fd.get(), hdr, static_cast<size_t>(t.ov_rootaddr), 0);
        if (w != t.ov_rootaddr) {
            d_free(&hdr);
            return dberr_write(356, t.file_table[t.ov_file].ft_name, w >= 0);
        }
        if (fd.close() != 0) {
            d_free(&hdr);
            return dberr_write(359, t.file_table[t.ov_file].ft_name, false);
        }
        d_free(&t.ov_head);
        t.ov_head = hdr;
        t.ov_header_written = 1;
    }
    t.ov_nextaddr = t.ov_initaddr;
    t.cache_ovfl = 0;
    deferred.clear();
    // Index pages of an earlier transaction must never be written over this one's pages.
    dio_ixclear();
    for (int f = 0; f < t.ov_file && t.ov_file_info; ++f) {
        FILE_NO_INFO &fi = t.ov_file_info[f];
        if (fi.bitmap || fi.saved || fi.orig_size >= 0)
            clear_info(fi);
    }
    return db_status = S_OKAY;
}

// First touch of a file in the transaction: its page count as committed and
// its region in the log.
int o_fileinit(int file)
{
    TASK &t = db_global;
    FILE_NO_INFO *fi = info(file);
    if (fi == nullptr)
        return dberr_code(S_SYSERR, 361);
    if (fi->bitmap)
        return S_OKAY;
    if (dio_pzload(file) != S_OKAY)
        return db_status;
    const FILE_ENTRY &fe = t.file_table[file];
    int32_t next = t.pgzero[file].pz_next;
    int32_t pages;
    if (fe.ft_type == DATA)
        pages = next <= 1 ? 1 : (next - 2) / fe.ft_slots + 1;
    else
        pages = next - 1;
    int32_t b = bitmap_bytes(pages);
    int64_t size = static_cast<int64_t>(b) + static_cast<int64_t>(IXPAGE) * ix_count(pages) + PGZEROSZ;
    if (t.ov_nextaddr + size > LOG_LIMIT)
        return dberr_code(S_NOSPACE, 361, "overflow log full");
    auto *bm = static_cast<uint32_t *>(d_calloc(1, static_cast<size_t>(b > 0 ? b : 4)));
    if (!bm)
        return dberr_code(S_NOMEMORY, 361);
    fi->bitmap = bm;
    fi->pages = pages;
    fi->region = t.ov_nextaddr;
    fi->pz_saved = 0;
    t.ov_nextaddr += static_cast<int32_t>(size);
    dio_pzsetts(file);
    return db_status = S_OKAY;
}

// The page's log offset, 0 when the page is not in the log.
int o_search(int file, int32_t page, int32_t *addr)
{
    *addr = 0;
    FILE_NO_INFO *fi = info(file);
    if (fi == nullptr || fi->bitmap == nullptr || page < 1 || page > fi->pages)
        return S_OKAY;
    int32_t j = (page - 1) / IXENTRIES;
    if (!bit_set(*fi, j))
        return S_OKAY;
    PAGE_ENTRY *ix;
    if (ix_page(*fi, j, false, &ix, 362) != S_OKAY)
        return db_status;
    *addr = get32(ix->buff + 4 * (page - 1 - IXENTRIES * j));
    return S_OKAY;
}

// Writes a changed page: a page that existed before the transaction into the
// log (once; later writes go to the same offset), a page the transaction
// created straight into its database file, which nothing committed names.
int o_write(PAGE_ENTRY *pg, LOOKUP_ENTRY *lu, bool defer)
{
    TASK &t = db_global;
    int file = lu->file;
    FILE_NO_INFO *fi = info(file);
    if (fi == nullptr)
        return dberr_code(S_SYSERR, 363);
    if (!fi->bitmap && o_fileinit(file) != S_OKAY)
        return db_status;
    int32_t size = t.file_table[file].ft_pgsize;
    if (pg->ovfl_addr && defer) {
        deferred.push_back(WPIECE{pg->ovfl_addr, pg->buff, static_cast<size_t>(size)});
        return db_status = S_OKAY;
    }
    if (pg->ovfl_addr || lu->pageno > fi->pages) {
        if (!pg->ovfl_addr && o_growing(file, lu->pageno) != S_OKAY)
            return db_status;
        return dio_out(pg, lu, 1, 1);
    }
    if (t.ov_nextaddr > LOG_LIMIT - size)
        return dberr_code(S_NOSPACE, 363, "overflow log full");
    int32_t j = (lu->pageno - 1) / IXENTRIES;
    bool fresh = !bit_set(*fi, j);
    PAGE_ENTRY *ix;
    if (ix_page(*fi, j, fresh, &ix, 363) != S_OKAY)
        return db_status;
    pg->ovfl_addr = t.ov_nextaddr;
    if (defer) {
        deferred.push_back(WPIECE{pg->ovfl_addr, pg->buff, static_cast<size_t>(size)});
    } else if (dio_out(pg, lu, 1, 1) != S_OKAY) {
        pg->ovfl_addr = 0;
        return db_status;
    }
    t.ov_nextaddr += size;
    if (fresh)
        set_bit(*fi, j);
    put32(ix->buff + 4 * (lu->pageno - 1 - IXENTRIES * j), pg->ovfl_addr);
    ix->modified = 1;
    return db_status = S_OKAY;
}

// Saves the file's page-zero header for its region; o_flush writes it.
int o_pzwrite(int file)
{
    TASK &t = db_global;
    FILE_NO_INFO *fi = info(file);
    if (fi == nullptr)
        return dberr_code(S_SYSERR, 365);
    if (!fi->bitmap && o_fileinit(file) != S_OKAY)
        return db_status;
    const PGZERO &pz = t.pgzero[file];
    put32(fi->pz_copy, pz.pz_dchain);
    put32(fi->pz_copy + 4, pz.pz_next);
    put32(fi->pz_copy + 8, pz.pz_timestamp);
    fi->pz_saved = 1;
    return db_status = S_OKAY;
}

// Makes the log complete: the journal id, the descriptors, the bitmaps, the
// page-zero copies, every changed index page and the commit's page images,
// gathered into as few writes as their places allow; then commits the log.
int o_flush()
{
    TASK &t = db_global;
    if (t.db_opts & READONLY)
        return dberr_code(S_READONLY, 366);
    int fd = -1;
    if (log_desc(&fd) != S_OKAY)
        return db_status;
    int n = t.ov_file;
    // Kept between commits, so a commit allocates nothing here.
    static std::vector<char> descs;
    static std::vector<WPIECE> pieces;
    descs.assign(static_cast<size_t>(DESCSIZE) * static_cast<size_t>(n), 0);
    pieces.assign(deferred.begin(), deferred.end());
    char tid[4];
    put32(tid, t.tjf_tid);
    // t.ov_head holds the header as the log file holds it. A journal id that
    // changed goes out with the rest of the header, so that the header and
    // the descriptors after it make one run; an unchanged one is not written.
    const bool new_tid = t.ov_head == nullptr || std::memcmp(t.ov_head + 2, tid, 4) != 0;
    if (new_tid && t.ov_head) {
        static std::vector<char> head;
        head.assign(t.ov_head + 2, t.ov_head + t.ov_rootaddr);
        std::memcpy(head.data(), tid, 4);
        pieces.push_back(WPIECE{2, head.data(), head.size()});
    } else if (new_tid) {
        pieces.push_back(WPIECE{2, tid, 4});
    }
    char *desc = descs.data();
    for (int f = 0; f < n; ++f) {
        const FILE_NO_INFO &fi = t.ov_file_info[f];
        put32(desc + DESCSIZE * f, fi.pages);
        put32(desc + DESCSIZE * f + 4, fi.region);
        put32(desc + DESCSIZE * f + 8, fi.pz_saved);
        int32_t b = bitmap_bytes(fi.pages);
        if (fi.region && b > 0)
            pieces.push_back(WPIECE{fi.region, reinterpret_cast<const char *>(fi.bitmap), static_cast<size_t>(b)});
        if (fi.region && fi.pz_saved)
            pieces.push_back(WPIECE{pz_addr(fi), fi.pz_copy, PGZEROSZ});
    }
    pieces.push_back(WPIECE{t.ov_rootaddr, desc, static_cast<size_t>(DESCSIZE) * static_cast<size_t>(n)});
    TASK *me = Quarrytask.v;
    for (int i = 0; i < ix_pgtab_sz; ++i) {
        const LOOKUP_ENTRY &lu = Ix_lookup[i];
        const PAGE_ENTRY &pg = Ixpg_table[lu.pg_slot];
        if (lu.task == me && lu.file == t.ov_file && pg.modified)
            pieces.push_back(WPIECE{pg.ovfl_addr, pg.buff, IXPAGE});
    }
    std::sort(pieces.begin(), pieces.end(), [](const WPIECE &a, const WPIECE &b) { return a.at < b.at; });
    // Join runs split only by bytes no replay reads (typically the 12-byte
    // page-zero copy of a file whose header did not change); the descriptors
    // still say what was saved, so the zeros mean nothing to a reader.
    static std::vector<WPIECE> joined;
    joined.clear();
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            off_t end = pieces[i - 1].at + static_cast<off_t>(pieces[i - 1].len);
            off_t gap = pieces[i].at - end;
            if (gap > 0 && gap <= BRIDGE_LIMIT &&
                never_read(static_cast<int32_t>(end), static_cast<int32_t>(pieces[i].at)))
                joined.push_back(WPIECE{end, bridge_zeros, static_cast<size_t>(gap)});
        }
        joined.push_back(pieces[i]);
    }
    if (int w = pwrite_pieces(fd, joined.data(), joined.size()); w != 0)
        return dberr_write(370, t.file_table[t.ov_file].ft_name, w > 0);
    if (new_tid && t.ov_head)
        std::memcpy(t.ov_head + 2, tid, 4);
    deferred.clear();
    for (int i = 0; i < ix_pgtab_sz; ++i)
        if (Ix_lookup[i].task == me && Ix_lookup[i].file == t.ov_file)
            Ixpg_table[Ix_lookup[i].pg_slot].modified = 0;
    if (commit_file(t.ov_file, fd) != S_OKAY)
        return db_status;
    close_if_asked(t.ov_file);
    return db_status = S_OKAY;
}

// Copies the logged pages that left the cache into the database files; a
// logged page still cached is marked changed so the following flush writes it.
int o_update()
{
    TASK &t = db_global;
    if (t.db_opts & READONLY)
        return dberr_code(S_READONLY, 374);
    int saved_wf = working_file;
    int st = S_OKAY;
    for (int f = 0; f < t.ov_file && st == S_OKAY; ++f) {
        FILE_NO_INFO &fi = t.ov_file_info[f];
        if (!fi.region || !fi.bitmap)
            continue;
        int32_t size = t.file_table[f].ft_pgsize;
        for (int32_t j = 0; j < ix_count(fi.pages) && st == S_OKAY; ++j) {
            if (!bit_set(fi, j))
                continue;
            PAGE_ENTRY *ixp;
            if ((st = ix_page(fi, j, false, &ixp, 375)) != S_OKAY)
                break;
            int32_t offs[IXENTRIES];
            std::memcpy(offs, ixp->buff, sizeof offs);
            for (int k = 0; k < IXENTRIES && st == S_OKAY; ++k) {
                if (offs[k] == 0)
                    continue;
                int32_t p = IXENTRIES * j + k + 1;
                PAGE_ENTRY *pg;
                LOOKUP_ENTRY *lu;
                if (dio_findpg(f, p, PG_NONE, &pg, &lu) == S_OKAY) {
                    if (!pg->modified) {
                        dio_setdef(f);
                        st = dio_touch(p);
                    }
                    continue;
                }
                int fd = -1;
                if ((st = log_desc(&fd)) != S_OKAY)
                    break;
                if (pread_full(fd, Dbpgbuff, static_cast<size_t>(size), offs[k]) != size) {
                    st = dberr_code(S_BADREAD, 377, "%s: %s", t.file_table[t.ov_file].ft_name,
                                    std::strerror(errno));
                    break;
                }
                put32(Dbpgbuff, db_clock->now());
                if ((st = dio_open(f)) != S_OKAY)
                    break;
                off_t pos = static_cast<off_t>(p) * size;
                if (ssize_t w = pwrite_full(t.file_table[f].ft_desc, Dbpgbuff, static_cast<size_t>(size), pos);
                    w != size) {
                    st = dberr_write(379, t.file_table[f].ft_name, w >= 0);
                    break;
                }
                t.file_table[f].ft_flags |= NEEDS_COMMIT;
                close_if_asked(f);
                if (db_txtest == 2)
                    dberr_code(S_DEBUG, 380);
                if (trlog_flag && (st = d_trlog(f, p, Dbpgbuff, size)) != S_OKAY)
                    break;
            }
        }
        if (st != S_OKAY || !trlog_flag)
            continue;
        // The hook also sees the pages the transaction created.
        int32_t next = dio_pznext(f);
        for (int32_t p = fi.pages + 1; p < next && st == S_OKAY; ++p) {
            PAGE_ENTRY *pg;
            LOOKUP_ENTRY *lu;
            if (dio_findpg(f, p, PG_NONE, &pg, &lu) == S_OKAY)
                continue;
            if ((st = dio_open(f)) != S_OKAY)
                break;
            if (pread_full(t.file_table[f].ft_desc, Dbpgbuff, static_cast<size_t>(size), static_cast<off_t>(p) * size) !=
                size) {
                st = dberr_code(S_BADREAD, 382, "%s: %s", t.file_table[f].ft_name, std::strerror(errno));
                break;
            }
            st = d_trlog(f, p, Dbpgbuff, size);
        }
    }
    dio_setdef(saved_wf);
    o_close();
    return db_status = st;
}

int32_t o_pages(int file)
{
    FILE_NO_INFO *fi = info(file);
    return fi ? fi->pages : 0;
}

// Forgets the descriptors of one database's files (-1: all) and closes the log.
int o_free(int dbn)
{
    TASK &t = db_global;
    o_close();
    dio_ixclear();
    t.ov_header_written = 0;
    d_free(&t.ov_head);
    if (t.ov_file_info == nullptr)
        return db_status = S_OKAY;
    int first = 0, cnt = t.ov_file;
    if (dbn >= 0 && dbn < t.no_of_dbs) {
        first = t.db_table[dbn].ft_offset;
        cnt = t.db_table[dbn].Size_ft;
        if (first + cnt > t.ov_file)
            cnt = t.ov_file > first ? t.ov_file - first : 0;
    }
    for (int f = first; f < first + cnt; ++f)
        clear_info(t.ov_file_info[f]);
    std::memmove(t.ov_file_info + first, t.ov_file_info + first + cnt,
                 sizeof(FILE_NO_INFO) * static_cast<size_t>(t.ov_file - first - cnt));
    t.ov_file = static_cast<int16_t>(t.ov_file - cnt);
    if (t.ov_file == 0)
        d_free(&t.ov_file_info);
    return db_status = S_OKAY;
}

int o_close()
{
    TASK &t = db_global;
    if (t.file_table == nullptr || !t.ov_setup_done)
        return S_OKAY;
    return dio_close(t.ov_file);
}

// Before a write into a database file past the pages it had when the
// transaction began: keeps the file's size and the bytes the write replaces.
int o_growing(int file, int32_t page)
{
    TASK &t = db_global;
    FILE_NO_INFO *fi = info(file);
    // Other processes may extend a shared database; only the one-user modes put files back.
    if (fi == nullptr || !in_transaction() || t.dbopen == 1)
        return S_OKAY;
    if (dio_open(file) != S_OKAY)
        return db_status;
    int fd = t.file_table[file].ft_desc;
    if (fi->orig_size < 0) {
        struct stat sb;
        if (::fstat(fd, &sb) != 0)
            return dberr_code(S_TAFSYNC, 364);
        fi->orig_size = sb.st_size;
    }
    int32_t size = t.file_table[file].ft_pgsize;
    int64_t pos = static_cast<int64_t>(page) * size;
    if (pos >= fi->orig_size)
        return S_OKAY;
    for (const SAVED_PAGE *s = fi->saved; s; s = s->next)
        if (s->page == page)
            return S_OKAY;
    auto len = static_cast<int32_t>(fi->orig_size - pos < size ? fi->orig_size - pos : size);
    auto *s = static_cast<SAVED_PAGE *>(d_alloc(sizeof(SAVED_PAGE) + static_cast<size_t>(len)));
    if (!s)
        return dberr_code(S_NOMEMORY, 364);
    if (pread_full(fd, s->bytes, static_cast<size_t>(len), pos) != len) {
        std::free(s);
        return dberr_code(S_BADREAD, 364);
    }
    s->page = page;
    s->len = len;
    s->next = fi->saved;
    fi->saved = s;
    return S_OKAY;
}

// Abort: the files get back the bytes and the size they had; the first
// failure is returned after every file has been tried.
int o_restore()
{
    TASK &t = db_global;
    int st = S_OKAY;
    for (int f = 0; f < t.ov_file && t.ov_file_info; ++f) {
        FILE_NO_INFO &fi = t.ov_file_info[f];
        if (fi.orig_size < 0)
            continue;
        int r = dio_open(f);
        if (r == S_OKAY) {
            int fd = t.file_table[f].ft_desc;
            int32_t size = t.file_table[f].ft_pgsize;
            for (const SAVED_PAGE *s = fi.saved; s && r == S_OKAY; s = s->next)
                if (pwrite_full(fd, s->bytes, static_cast<size_t>(s->len), static_cast<off_t>(s->page) * size) != s->len)
                    r = dberr_code(S_BADWRITE, 367, "%s", t.file_table[f].ft_name);
            if (r == S_OKAY && ::ftruncate(fd, fi.orig_size) != 0)
                r = dberr_code(S_BADWRITE, 367, "%s", t.file_table[f].ft_name);
            close_if_asked(f);
        }
        if (st == S_OKAY)
            st = r;
        free_saved(fi);
        fi.orig_size = -1;
    }
    return db_status = st;
}
