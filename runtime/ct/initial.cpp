// Creation of empty data and key files.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "runtime/ct/dbxtrn.h"
#include "runtime/ct/guards.h"

namespace {

// Writes one page at the file's current position.
int write_page(int fd, const char *buf, int32_t size)
{
    ssize_t n;
    // Only a write that a signal broke off before it moved any byte is repeated. A short write is
    // not continued: it fails the size test below and is reported as 462, a failed one as 463.
    do
        n = ::write(fd, buf, static_cast<size_t>(size));
    while (n < 0 && errno == EINTR);
    if (n != size)
        return dberr_write(n < 0 ? 463 : 462, "", n >= 0);
    return S_OKAY;
}

} // namespace

// Makes file fno of the database empty: page 0 and, for a key file, an empty
// root; a data file holding the system record type gets it in slot 1.
int dt_initfile(int fno, DB_TASK *task, int dbn)
{
    if (db_enter(dbn, task) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    if (t.db_opts & READONLY)
        return dberr_code(S_READONLY, 466);
    const DB_ENTRY &db = *t.curr_db_table;
    if (fno < 0 || fno >= db.Size_ft)
        return dberr_code(S_NOFILE, 467);
    int file = db.ft_offset + fno;
    // With dbopen 2 no further check is made; with dbopen 1 the caller must hold this very file,
    // its app_locks entry being -1.
    if (t.dbopen == 0 || (t.dbopen == 1 && !(t.app_locks && t.app_locks[file] == -1)))
        return dberr_code(S_EXCLUSIVE, 468);

    FILE_ENTRY &fe = t.file_table[file];
    if (fe.ft_status == OPEN)
        dio_close(file);
    else if (t.cnt_open_files >= t.max_open_files)
        dio_closelru();
    dio_clrfile(file);

    // O_TRUNC discards the old contents here, so a failure from this point on leaves the file
    // without its former pages.
    FdGuard fd(open_b(fe.ft_name, O_RDWR | O_CREAT | O_TRUNC));
    if (fd.get() < 0)
        return dberr_code(S_NOFILE, 469, "%s", fe.ft_name);
    int32_t P = fe.ft_pgsize;
    char *buf = static_cast<char *>(d_calloc(1, static_cast<size_t>(P)));
    if (!buf)
        return dberr_code(S_NOMEMORY, 470);
    const int32_t now = db_clock->now();
    put32(buf + 12, now);
    put32(buf + 16, 0);
    std::memcpy(buf + 20, db_VERSION, sizeof db_VERSION);

    int st = S_OKAY;
    if (fe.ft_type == KEY) {
        put32(buf, -1);
        // The value at offset 4 equals the number of pages written here: 2 for a key file (page 0
        // and root), 2 for a data file with the system record, otherwise 1.
        put32(buf + 4, 2);
        put32(buf + 8, 0);
        st = write_page(fd.get(), buf, P);
        if (st == S_OKAY) {
            std::memset(buf, 0, static_cast<size_t>(P));
            put32(buf, now);
            // This is the node layout of keyfcns.cpp: timestamp, used count 0, then a lone
            // trailing child of -1 at offset 6, which marks a leaf. An empty node is accepted on
            // page 1 only, which is where this one lands.
            put16(buf + 4, 0);
            put32(buf + 6, -1);
            st = write_page(fd.get(), buf, P);
        }
    } else {
        bool holds_sys = db.sysdba != 0 && dba_file(db.sysdba) == fno;
        put32(buf, 0);
        put32(buf + 4, holds_sys ? 2 : 1);
        put32(buf + 8, 1);
        st = write_page(fd.get(), buf, P);
        if (st == S_OKAY && holds_sys) {
            int16_t sysrec = -1;
            // The system record type is the one whose rt_fdtot is -1. Its index is stored relative
            // to this database, not task-wide, so that the file does not depend on which databases
            // were opened before it.
            for (int r = 0; r < db.Size_rt; ++r)
                if (t.record_table[db.rt_offset + r].rt_fdtot == -1) {
                    sysrec = static_cast<int16_t>(r);
                    break;
                }
            std::memset(buf, 0, static_cast<size_t>(P));
            put32(buf, now);
            put16(buf + 4, sysrec);
            put32(buf + 6, make_dba(fno, 1));
            if (sysrec >= 0 && (t.record_table[db.rt_offset + sysrec].rt_flags & TIMESTAMPED)) {
                put32(buf + 10, 1);
                put32(buf + 14, 1);
            }
            st = write_page(fd.get(), buf, P);
        }
    }
    // A close can report a write error that write itself did not, so its result counts, but it
    // must not replace an earlier failure.
    if (fd.close() != 0 && st == S_OKAY)
        st = dberr_code(S_BADWRITE, 471);
    d_free(&buf);
    if (st != S_OKAY)
        return db_status = st;
    if (dio_pzread(file) != S_OKAY)
        return db_status;
    return db_status = S_OKAY;
}

// Makes every file of the database empty, stopping at the first failure.
int dt_initialize(DB_TASK *task, int dbn)
{
    if (db_enter(dbn, task) != S_OKAY)
        return db_status;
    if (db_global.db_opts & READONLY)
        return dberr_code(S_READONLY, 464);
    // dt_initfile would accept dbopen 1 for a locked file; emptying the whole database demands 2,
    // checked before the first file is touched.
    if (db_global.dbopen != 2)
        return dberr_code(S_EXCLUSIVE, 465);
    int n = db_global.curr_db_table->Size_ft;
    int cur = db_global.curr_db;
    for (int f = 0; f < n; ++f)
        if (dt_initfile(f, task, cur) != S_OKAY)
            return db_status;
    return db_status = S_OKAY;
}
