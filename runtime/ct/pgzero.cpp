// Page zero of data and key files: the delete chain, the next never-used slot
// or page and the timestamp counter, kept per task and written back at flush.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <unistd.h>
#include <vector>

#include "runtime/ct/dbxtrn.h"
#include "runtime/ct/guards.h"

namespace {

bool in_transaction() { return db_global.db_txid[0] != '\0'; }

// Shared mode outside a transaction needs a write lock on the file.
bool may_update(int fno)
{
    if (db_global.dbopen != 1 || in_transaction())
        return true;
    return db_global.app_locks && db_global.app_locks[fno] == -1;
}

constexpr int32_t SLOT_LIMIT = 16777213;

} // namespace

// Reads page 0 of a file into the task's table: bytes 0..11, and the rest
// when it is short enough to remember. S_BADREAD when the file holds fewer
// than 12 bytes or numbers no file can hold; the entry is then cleared.
int dio_pzread(int fno)
{
    TASK &t = db_global;
    if (fno < 0 || fno >= t.size_ft)
        return dberr_code(S_SYSERR, 64);
    PGZERO &pz = t.pgzero[fno];
    if (dio_open(fno) != S_OKAY) {
        pz = PGZERO{};
        return db_status;
    }
    // The whole page in the one read the header needs anyway.
    static std::vector<char> page;
    const auto size = static_cast<size_t>(t.file_table[fno].ft_pgsize > PGZEROSZ ? t.file_table[fno].ft_pgsize
                                                                                : PGZEROSZ);
    if (page.size() < size)
        page.resize(size);
    char *b = page.data();
    ssize_t n = pread_full(t.file_table[fno].ft_desc, b, size, 0);
    if (t.db_opts & CLOSEFILES)
        dio_close(fno);
    if (n < PGZEROSZ) {
        pz = PGZERO{};
        return dberr_code(S_BADREAD, 66);
    }
    const int32_t dchain = get32(b), next = get32(b + 4);
    // Numbers no file can hold make the page unreadable: every slot or page
    // they promise would be read past what was ever written.
    if (next < 1 || next > SLOT_LIMIT + 1 || dchain < -1 || dchain >= next) {
        pz = PGZERO{};
        errno = 0;
        return dberr_code(S_BADREAD, 66, "%s: page 0 is damaged (next %ld, delete chain %ld)",
                          t.file_table[fno].ft_name, static_cast<long>(next), static_cast<long>(dchain));
    }
    pz = PGZERO{};
    pz.pz_dchain = dchain;
    pz.pz_next = next;
    pz.pz_timestamp = get32(b + 8);
    // A page cut short is not known: rewriting it whole would lengthen the file.
    if (static_cast<size_t>(n) == size) {
        const char *last = std::find_if(std::make_reverse_iterator(b + size),
                                        std::make_reverse_iterator(b + PGZEROSZ), [](char c) { return c != 0; })
                               .base();
        const auto len = static_cast<size_t>(last - (b + PGZEROSZ));
        if (len <= PZTAILMAX) {
            std::memcpy(pz.pz_tail, b + PGZEROSZ, len);
            pz.pz_taillen = static_cast<int16_t>(len);
            pz.pz_tailknown = 1;
        }
    }
    return db_status = S_OKAY;
}

// Loads page zero of a file when its entry is not loaded.
int dio_pzload(int fno)
{
    if (fno < 0 || fno >= db_global.size_ft)
        return dberr_code(S_SYSERR, 64);
    if (db_global.pgzero[fno].pz_next != 0)
        return S_OKAY;
    return dio_pzread(fno);
}

// The file's next never-used slot (data) or page (key), or an error code.
int32_t dio_pznext(int fno)
{
    if (dio_pzload(fno) != S_OKAY)
        return db_status;
    return db_global.pgzero[fno].pz_next;
}

// Hands out a slot (data file) or page (key file, which must be the working
// file), from the delete chain when reuse is on, else from the end.
int dio_pzalloc(int fno, int32_t *loc)
{
    TASK &t = db_global;
    if (!may_update(fno))
        return dberr_code(S_NOTRANS, 67);
    if (fno < 0 || fno >= t.size_ft)
        return dberr_code(S_SYSERR, 68);
    if (dio_pzload(fno) != S_OKAY)
        return db_status;
    // The log counts the file's pages before this allocation adds one, so
    // the pages the transaction creates bypass it.
    if (in_transaction() && o_fileinit(fno) != S_OKAY)
        return db_status;
    PGZERO &pz = t.pgzero[fno];
    const FILE_ENTRY &fe = t.file_table[fno];
    int32_t result = 0, new_head = pz.pz_dchain, new_next = pz.pz_next;
    bool bad = false;
    if (fe.ft_type == KEY) {
        if (fno != working_file)
            return dberr_code(S_NOWORK, 69);
        if ((t.db_opts & DCHAINUSE) && pz.pz_dchain != -1) {
            int32_t h = pz.pz_dchain;
            if (h <= 0 || h >= pz.pz_next) {
                bad = true;
            } else {
                char *pg;
                if (dio_get(h, &pg, NOPGHOLD) != S_OKAY)
                    return db_status;
                int32_t link = get32(pg + 6);
                if (!(link > 0 || link == -1) || link >= pz.pz_next)
                    bad = true;
                new_head = link;
                result = h;
            }
        } else {
            int32_t p = pz.pz_next;
            if (p > SLOT_LIMIT || p >= 2147483647 / fe.ft_pgsize)
                return dberr_code(S_RECLIMIT, 70);
            result = p;
            new_next = p + 1;
        }
    } else {
        if ((t.db_opts & DCHAINUSE) && pz.pz_dchain != 0) {
            int32_t h = pz.pz_dchain;
            if (h < 1 || h >= pz.pz_next) {
                bad = true;
            } else {
                char *sp;
                const DB_ENTRY *db = t.curr_db_table;
                int rel = db ? fno - db->ft_offset : fno;
                if (dio_read(make_dba(rel, h), &sp, NOPGHOLD) != S_OKAY)
                    return db_status;
                int32_t link = get32(sp + 2);
                if (get16(sp) >= 0 || link < 0 || link >= pz.pz_next || link == h)
                    bad = true;
                new_head = link;
                result = h;
            }
        } else {
            int32_t s = pz.pz_next;
            int64_t lim = (2147483647 / fe.ft_pgsize - 1) * static_cast<int64_t>(fe.ft_slots) + 1;
            if (s > SLOT_LIMIT || s >= lim)
                return dberr_code(S_RECLIMIT, 71);
            result = s;
            new_next = s + 1;
        }
    }
    if (bad || result <= 0)
        return dberr_code(S_SYSERR, 72);
    pz.pz_dchain = new_head;
    pz.pz_next = new_next;
    pz.pz_modified = 1;
    *loc = result;
    return db_status = S_OKAY;
}

// Puts a slot (data file) or page (key file) on the file's delete chain. A
// slot freed on a page that already holds a free slot is linked right behind
// that page's first free slot, so one page's free slots are reused together.
int dio_pzdel(int fno, int32_t loc)
{
    TASK &t = db_global;
    if (!may_update(fno))
        return dberr_code(S_NOTRANS, 73);
    if (fno < 0 || fno >= t.size_ft)
        return dberr_code(S_SYSERR, 74);
    if (dio_pzload(fno) != S_OKAY)
        return db_status;
    PGZERO &pz = t.pgzero[fno];
    const FILE_ENTRY &fe = t.file_table[fno];
    if (fe.ft_type == DATA) {
        if (loc < 1 || loc >= pz.pz_next)
            return dberr_code(S_SYSERR, 76);
        WorkingFile wf(fno);
        int32_t page = (loc - 1) / fe.ft_slots + 1;
        int32_t k = (loc - 1) % fe.ft_slots;
        char *pg;
        if (dio_get(page, &pg, PGHOLD) != S_OKAY)
            return db_status;
        char *sn = pg + 4 + k * fe.ft_slsize;
        int16_t id = get16(sn);
        if (id < 0) {
            dio_unget(page);
            return dberr_code(S_SYSERR, 76);
        }
        int32_t first = (page - 1) * fe.ft_slots + 1;
        char *sd = nullptr;
        for (int32_t j = 0; j < fe.ft_slots && first + j < pz.pz_next; ++j) {
            char *s = pg + 4 + j * fe.ft_slsize;
            if (get16(s) < 0) {
                sd = s;
                break;
            }
        }
        int jst = S_OKAY;
        put16(sn, static_cast<int16_t>(~(id & 0xBFFF)));
        if (sd) {
            put32(sn + 2, get32(sd + 2));
            put32(sd + 2, loc);
            jst = tjf_journal_pg(fno, page, pg, static_cast<int>(sd + 2 - pg), 4, 4);
            if (jst == S_OKAY)
                jst = tjf_journal_pg(fno, page, pg, static_cast<int>(sn - pg), 6, 4);
        } else {
            put32(sn + 2, pz.pz_dchain);
            pz.pz_dchain = loc;
            pz.pz_modified = 1;
            jst = tjf_journal_pg(fno, page, pg, static_cast<int>(sn - pg), 6, 4);
        }
        int st = dio_touch(page);
        if (st != S_OKAY)
            return st;
        return db_status = jst;
    }
    if (fno != working_file)
        return dberr_code(S_NOWORK, 75);
    if (db_global.dbopen == 1) {
        int32_t lc = t.app_locks ? t.app_locks[fno] : 0;
        if (!(lc > 0 || lc == -1) && !(fe.ft_flags & STATIC))
            return dberr_code(S_NOTLOCKED, 16);
    }
    char *pg;
    if (dio_get(loc, &pg, PGHOLD) != S_OKAY)
        return db_status;
    put32(pg + 6, pz.pz_dchain);
    int jst = tjf_journal_pg(fno, loc, pg, 6, 4, 3);
    pz.pz_dchain = loc;
    int st = dio_touch(loc);
    pz.pz_modified = 1;
    if (st != S_OKAY)
        return st;
    return db_status = jst;
}

// Writes modified page-zero entries: into the overflow log inside a logged
// transaction, else into the files, committing files written since their sync.
int dio_pzflush()
{
    TASK &t = db_global;
    if (t.pgzero == nullptr)
        return db_status = S_OKAY;
    if ((t.db_opts & TRLOGGING) && in_transaction() && !trcommit) {
        for (int f = 0; f < t.size_ft; ++f) {
            if (!t.pgzero[f].pz_modified)
                continue;
            if (o_pzwrite(f) != S_OKAY)
                return db_status;
            if (tjf_journal(f, 0, reinterpret_cast<const char *>(&t.pgzero[f]), PGZEROSZ, 39) != S_OKAY)
                return db_status;
        }
        return db_status = S_OKAY;
    }
    for (int f = 0; f < t.size_ft; ++f) {
        PGZERO &pz = t.pgzero[f];
        FILE_ENTRY &fe = t.file_table[f];
        const bool joined = pz.pz_joined != 0;
        pz.pz_joined = 0;
        if (pz.pz_modified) {
            if (t.db_opts & READONLY)
                return dberr_code(S_READONLY, 63);
            if (dio_open(f) != S_OKAY)
                return db_status;
            char b[PGZEROSZ];
            put32(b, pz.pz_dchain);
            put32(b + 4, pz.pz_next);
            put32(b + 8, pz.pz_timestamp);
            // Written with page 1 in this flush, unless it changed since.
            if (!joined || std::memcmp(b, pz.pz_written, PGZEROSZ) != 0) {
                ssize_t n;
                do
                    n = ::pwrite(fe.ft_desc, b, PGZEROSZ, 0);
                while (n < 0 && errno == EINTR);
                if (n != PGZEROSZ)
                    return dberr_write(63, fe.ft_name, n >= 0);
            }
            fe.ft_flags |= NEEDS_COMMIT;
            pz.pz_modified = 0;
            if (trlog_flag && d_trlog(f, 0, b, PGZEROSZ) != S_OKAY)
                return db_status;
        }
        if (fe.ft_flags & NEEDS_COMMIT) {
            if (dio_open(f) != S_OKAY)
                return db_status;
            if (commit_file(f, fe.ft_desc) != S_OKAY)
                return db_status;
            fe.ft_flags &= static_cast<uint16_t>(~NEEDS_COMMIT);
        }
    }
    return db_status = S_OKAY;
}

// Forgets every modified entry, so the stored page zero is read again.
void dio_pzclr()
{
    TASK &t = db_global;
    if (t.pgzero == nullptr)
        return;
    for (int f = 0; f < t.size_ft; ++f)
        if (t.pgzero[f].pz_modified)
            t.pgzero[f] = PGZERO{};
}

uint32_t dio_pzsetts(int fno)
{
    TASK &t = db_global;
    if (!t.db_tsrecs && !t.db_tssets)
        return 0;
    // An entry that is not loaded would write a zeroed page zero back.
    if (dio_pzload(fno) != S_OKAY)
        return 0;
    PGZERO &pz = t.pgzero[fno];
    pz.pz_modified = 1;
    return static_cast<uint32_t>(++pz.pz_timestamp);
}

uint32_t dio_pzgetts(int fno)
{
    if (dio_pzload(fno) != S_OKAY)
        return 0;
    if (in_transaction())
        o_fileinit(fno);
    return static_cast<uint32_t>(db_global.pgzero[fno].pz_timestamp);
}
