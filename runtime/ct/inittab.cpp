// Loading dictionaries into the task-wide tables, the initial currency, and
// the checks that turn callers' record, set and field numbers into indexes.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "runtime/ct/dbxtrn.h"
#include "runtime/ct/guards.h"

namespace {

// Reads exactly n bytes; false on a short read or an error.
bool read_all(int fd, void *buf, size_t n)
{
    auto *p = static_cast<char *>(buf);
    // A read may deliver fewer bytes than asked for, so the loop goes on from where the last one
    // stopped. End of file before n bytes gives false, with the buffer partly filled.
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Full dictionary name of database n (directory + name, completed with the
// dictionary path); msg1 reports an overlong name, msg2 a completion failure.
int dict_name(int n, char *out, int msg1, int msg2)
{
    const DB_ENTRY &db = db_global.db_table[n];
    char dbname[FILENMLEN];
    // The two lengths are tested together before the unchecked copies below: 1000 + 20 passes,
    // 1000 + 21 is refused.
    if (std::strlen(db.db_path) + std::strlen(db.db_name) >= 1021)
        return dberr_code(S_NAMELEN, msg1);
    std::strcpy(dbname, db.db_path);
    std::strcat(dbname, db.db_name);
    if (con_dbd(out, dbname, get_element(db_global.dbdpath, n)) != S_OKAY)
        return dberr_code(db_status, msg2);
    return S_OKAY;
}

// Grows one task-wide table from old_cnt to new_cnt entries; a table of no
// entries is null.
template <typename T> int grow(T **table, int new_cnt, int old_cnt)
{
    // No entries is handled apart because a zero-byte allocation may come back null, which
    // alloc_table would report as out of memory.
    if (new_cnt == 0) {
        d_free(table);
        return S_OKAY;
    }
    // The block is exchanged through a local pointer, so the caller's table pointer changes only
    // on success.
    void *p = *table;
    if (alloc_table(&p, sizeof(T) * static_cast<size_t>(new_cnt),
                    *table ? sizeof(T) * static_cast<size_t>(old_cnt) : 0) != S_OKAY)
        return db_status;
    *table = static_cast<T *>(p);
    return S_OKAY;
}

} // namespace

// Replaces a table by a zero-filled block of new_size bytes that keeps the first
// old_size bytes; -904 when memory runs out (the old table then stays).
int alloc_table(void **table, size_t new_size, size_t old_size)
{
    void *p = d_calloc(1, new_size);
    if (!p)
        return dberr_code(S_NOMEMORY, 153);
    if (*table && old_size)
        std::memcpy(p, *table, old_size < new_size ? old_size : new_size);
    // The old block goes only after its contents were copied. Pointers and references into the
    // table are dead from here on and must be taken again from the new address.
    std::free(*table);
    *table = p;
    return S_OKAY;
}

// Removes entries first..last of a table of count entries of size bytes.
int free_table(void **table, int first, int last, int count, size_t size)
{
    // An empty range is accepted only at the ends, such as first 8 of 8 entries, or last -1. In
    // the middle (first 3, last 2 of 8) it is refused with 155, so a caller must test for it
    // first, as key_close does.
    if (first == count || last < 0)
        return S_OKAY;
    if (*table == nullptr)
        return dberr_code(S_INVPTR, 154);
    if (size == 0 || first < 0 || first > last || last >= count)
        return dberr_code(S_SYSERR, 155);
    // Removing 3..5 of 10 entries leaves 7: entries 0..2 are copied as they are, then the 4
    // entries 6..9 move down to index 3.
    int new_cnt = count - (last - first + 1);
    if (new_cnt <= 0) {
        std::free(*table);
        *table = nullptr;
        return S_OKAY;
    }
    auto *p = static_cast<char *>(d_alloc(size * static_cast<size_t>(new_cnt)));
    if (!p)
        return dberr_code(S_NOMEMORY, 156);
    auto *old = static_cast<char *>(*table);
    std::memcpy(p, old, size * static_cast<size_t>(first));
    std::memcpy(p + size * static_cast<size_t>(first), old + size * static_cast<size_t>(last + 1),
                size * static_cast<size_t>(count - last - 1));
    std::free(*table);
    *table = p;
    return S_OKAY;
}

// Loads the dictionaries of databases old_no_of_dbs .. no_of_dbs - 1.
int inittab()
{
    TASK &t = db_global;
    char path[FILENMLEN];
    // The running totals start at the present table sizes, so new databases are placed behind
    // those already loaded. The sizes in the task stay unchanged until the tables have grown,
    // since growing needs the old counts.
    int tot_ft = t.size_ft, tot_rt = t.size_rt, tot_fd = t.size_fd, tot_st = t.size_st;
    int tot_mt = t.size_mt, tot_srt = t.size_srt, tot_kt = t.size_kt;

    // Both flags are worked out afresh from the databases that stay, and the second pass adds the
    // new ones. initcurr reads them to decide whether the timestamp tables are needed.
    t.db_tsrecs = t.db_tssets = 0;
    for (int i = 0; i < old_no_of_dbs; ++i) {
        for (int r = 0; r < t.db_table[i].Size_rt; ++r)
            if (t.record_table[t.db_table[i].rt_offset + r].rt_flags & TIMESTAMPED)
                t.db_tsrecs = 1;
        for (int s = 0; s < t.db_table[i].Size_st; ++s)
            if (t.set_table[t.db_table[i].st_offset + s].st_flags & TIMESTAMPED)
                t.db_tssets = 1;
    }

    // First pass: version and counts.
    for (int n = old_no_of_dbs; n < t.no_of_dbs; ++n) {
        DB_ENTRY &db = t.db_table[n];
        if (dict_name(n, path, 455, 516) != S_OKAY)
            return db_status;
        FdGuard fd(open_b(path, O_RDONLY));
        if (fd.get() < 0)
            return dberr_code(S_INVDB, 456, "%s", path);
        // Six bytes are read into seven zeroed ones, so the string stays terminated for strcmp.
        char version[7] = {};
        if (!read_all(fd.get(), version, 6) || std::strcmp(version, dbd_VERSION) != 0)
            return dberr_code(S_INCOMPAT, 457, "%s", path);
        int16_t cnt[8];
        bool ok = read_all(fd.get(), cnt, sizeof cnt);
        if (fd.close() != 0 || !ok)
            return dberr_code(S_BADREAD, 461, "%s", path);
        // A negative count would turn into a huge size_t in the table sizes and would move later
        // offsets backwards.
        for (int16_t c : cnt)
            if (c < 0)
                return dberr_code(S_BADREAD, 461, "%s", path);
        db.Page_size = cnt[0];
        db.Size_ft = cnt[1];
        db.Size_rt = cnt[2];
        db.Size_fd = cnt[3];
        db.Size_st = cnt[4];
        db.Size_mt = cnt[5];
        db.Size_srt = cnt[6];
        db.Size_kt = cnt[7];
        db.sysdba = 0;
        // The task keeps the largest page size of its databases.
        if (db.Page_size > t.page_size)
            t.page_size = db.Page_size;
        // Each offset is the total before this database is added. With 3 files loaded and new
        // databases of 2 and 4 files, the offsets are 3 and 5 and the total ends at 9.
        db.ft_offset = static_cast<int16_t>(tot_ft);
        db.rt_offset = static_cast<int16_t>(tot_rt);
        db.fd_offset = static_cast<int16_t>(tot_fd);
        db.st_offset = static_cast<int16_t>(tot_st);
        db.mt_offset = static_cast<int16_t>(tot_mt);
        db.srt_offset = static_cast<int16_t>(tot_srt);
        db.kt_offset = static_cast<int16_t>(tot_kt);
        tot_ft += db.Size_ft;
        tot_rt += db.Size_rt;
        tot_fd += db.Size_fd;
        tot_st += db.Size_st;
        tot_mt += db.Size_mt;
        tot_srt += db.Size_srt;
        tot_kt += db.Size_kt;
        if (tot_ft > 255 * 256 || tot_rt > 32767 || tot_fd > 32767 || tot_st > 32767 ||
            tot_mt > 32767 || tot_srt > 32767 || tot_kt > 32767)
            return dberr_code(S_BADREAD, 461, "%s", path);
    }

    // Grow the task-wide tables; the file table keeps a spare entry for the overflow log.
    {
        void *p = t.file_table;
        if (alloc_table(&p, sizeof(FILE_ENTRY) * static_cast<size_t>(tot_ft + 1),
                        t.file_table ? sizeof(FILE_ENTRY) * static_cast<size_t>(t.size_ft + 1) : 0) != S_OKAY)
            return db_status;
        t.file_table = static_cast<FILE_ENTRY *>(p);
    }
    // The chain stops at the first failure. The sizes in the task are still the old ones then, so
    // they do not exceed what any table holds.
    if (grow(&t.record_table, tot_rt, t.size_rt) || grow(&t.field_table, tot_fd, t.size_fd) ||
        grow(&t.set_table, tot_st, t.size_st) || grow(&t.member_table, tot_mt, t.size_mt) ||
        grow(&t.sort_table, tot_srt, t.size_srt) || grow(&t.key_table, tot_kt, t.size_kt))
        return db_status;
    t.size_ft = static_cast<int16_t>(tot_ft);
    t.size_rt = static_cast<int16_t>(tot_rt);
    t.size_fd = static_cast<int16_t>(tot_fd);
    t.size_st = static_cast<int16_t>(tot_st);
    t.size_mt = static_cast<int16_t>(tot_mt);
    t.size_srt = static_cast<int16_t>(tot_srt);
    t.size_kt = static_cast<int16_t>(tot_kt);

    // Second pass: the entries, made task-wide.
    for (int n = old_no_of_dbs; n < t.no_of_dbs; ++n) {
        DB_ENTRY &db = t.db_table[n];
        if (dict_name(n, path, 458, 517) != S_OKAY)
            return db_status;
        FdGuard fd(open_b(path, O_RDONLY));
        if (fd.get() < 0)
            return dberr_code(S_INVDB, 456, "%s", path);
        // The first pass has dealt with the version and the counts, so reading resumes at the
        // entries behind the header.
        if (::lseek(fd.get(), DICT_HDRLEN, SEEK_SET) != DICT_HDRLEN)
            return dberr_code(S_BADSEEK, 459, "%s", path);
        // The parts are read one after another, so their order here must be the order of the
        // tables in the dictionary. The bytes go straight into the structs, whose layout is
        // therefore part of the file format. Files and records are marked always: a dictionary
        // with none of either is refused with 461, while the other tables may be empty.
        struct Part {
            void *dst;
            size_t bytes;
            bool always;
        } parts[] = {
            {t.file_table + db.ft_offset, sizeof(FILE_ENTRY) * static_cast<size_t>(db.Size_ft), true},
            {t.record_table + db.rt_offset, sizeof(RECORD_ENTRY) * static_cast<size_t>(db.Size_rt), true},
            {t.field_table ? t.field_table + db.fd_offset : nullptr, sizeof(FIELD_ENTRY) * static_cast<size_t>(db.Size_fd), false},
            {t.set_table ? t.set_table + db.st_offset : nullptr, sizeof(SET_ENTRY) * static_cast<size_t>(db.Size_st), false},
            {t.member_table ? t.member_table + db.mt_offset : nullptr, sizeof(MEMBER_ENTRY) * static_cast<size_t>(db.Size_mt), false},
            {t.sort_table ? t.sort_table + db.srt_offset : nullptr, sizeof(SORT_ENTRY) * static_cast<size_t>(db.Size_srt), false},
            {t.key_table ? t.key_table + db.kt_offset : nullptr, sizeof(KEY_ENTRY) * static_cast<size_t>(db.Size_kt), false},
        };
        for (const Part &pt : parts) {
            if (!pt.always && pt.bytes == 0)
                continue;
            // A missing or truncated table is refused rather than used half-filled.
            if (pt.bytes == 0 || pt.dst == nullptr || !read_all(fd.get(), pt.dst, pt.bytes))
                return dberr_code(S_BADREAD, 461, "%s", path);
        }
        fd.close();

        // Keys are numbered across the task. If earlier databases have 4 keys, the offset is 4 and
        // this database's key 1 becomes key 5. no_of_keys must therefore grow only after this
        // database's fields have been converted.
        db.key_offset = static_cast<int16_t>(t.no_of_keys);

        bool has_dir = db.db_path[0] != '\0';
        // With no directory given anywhere, the names from the dictionary are used as they stand.
        if (has_dir || t.dbfpath[0] || t.dbwdir[0]) {
            char dbname[FILENMLEN];
            if (std::strlen(db.db_path) + std::strlen(db.db_name) >= FILENMLEN)
                return dberr_code(S_NAMELEN, 460);
            std::strcpy(dbname, db.db_path);
            std::strcat(dbname, db.db_name);
            for (int f = 0; f < db.Size_ft; ++f) {
                FILE_ENTRY &fe = t.file_table[db.ft_offset + f];
                // The name is raw file content, so it is terminated before any string function
                // sees it. The loop after this block does the same for databases that skip the
                // block.
                fe.ft_name[FT_NAMELEN - 1] = '\0';
                char full[FILENMLEN];
                if (con_dbf(full, fe.ft_name, dbname, get_element(t.dbfpath, n)) != S_OKAY)
                    return dberr_code(db_status, 518);
                std::strcpy(fe.ft_name, full);
            }
        }
        for (int f = 0; f < db.Size_ft; ++f) {
            FILE_ENTRY &fe = t.file_table[db.ft_offset + f];
            fe.ft_name[FT_NAMELEN - 1] = '\0';
            // The runtime members also came from the file and mean nothing in this process, so
            // they are reset; of the flags only STATIC survives. The descriptor map built below
            // relies on new files being CLOSED.
            fe.ft_desc = -1;
            fe.ft_status = CLOSED;
            fe.ft_flags &= STATIC;
        }

        for (int r = 0; r < db.Size_rt; ++r) {
            RECORD_ENTRY &re = t.record_table[db.rt_offset + r];
            // The dictionary counts from 0 within its own database; adding the offset makes the
            // index task-wide. File 1 of a database whose ft_offset is 3 becomes 4. Each entry
            // must be shifted exactly once.
            re.rt_file = static_cast<int16_t>(re.rt_file + db.ft_offset);
            re.rt_fields = static_cast<int16_t>(re.rt_fields + db.fd_offset);
            if (re.rt_flags & TIMESTAMPED)
                t.db_tsrecs = 1;
        }
        int keys = 0;
        for (int f = 0; f < db.Size_fd; ++f) {
            FIELD_ENTRY &fe = t.field_table[db.fd_offset + f];
            fe.fd_rec = static_cast<int16_t>(fe.fd_rec + db.rt_offset);
            // The key number and key file are shifted for key fields only, and fd_ptr only for a
            // compound key, where it is an index into the key table.
            if (fe.fd_key != NOKEY) {
                fe.fd_keyno = static_cast<int16_t>(fe.fd_keyno + db.key_offset);
                fe.fd_keyfile = static_cast<int16_t>(fe.fd_keyfile + db.ft_offset);
                if (fe.fd_type == COMKEY)
                    fe.fd_ptr = static_cast<int16_t>(fe.fd_ptr + db.kt_offset);
                ++keys;
            }
        }
        t.no_of_keys += keys;
        for (int s = 0; s < db.Size_st; ++s) {
            SET_ENTRY &se = t.set_table[db.st_offset + s];
            se.st_own_rt = static_cast<int16_t>(se.st_own_rt + db.rt_offset);
            se.st_members = static_cast<int16_t>(se.st_members + db.mt_offset);
            if (se.st_flags & TIMESTAMPED)
                t.db_tssets = 1;
        }
        for (int m = 0; m < db.Size_mt; ++m) {
            MEMBER_ENTRY &me = t.member_table[db.mt_offset + m];
            me.mt_record = static_cast<int16_t>(me.mt_record + db.rt_offset);
            me.mt_sort_fld = static_cast<int16_t>(me.mt_sort_fld + db.srt_offset);
        }
        for (int s = 0; s < db.Size_srt; ++s) {
            SORT_ENTRY &so = t.sort_table[db.srt_offset + s];
            so.se_fld = static_cast<int16_t>(so.se_fld + db.fd_offset);
            so.se_set = static_cast<int16_t>(so.se_set + db.st_offset);
        }
        for (int k = 0; k < db.Size_kt; ++k) {
            KEY_ENTRY &ke = t.key_table[db.kt_offset + k];
            ke.kt_key = static_cast<int16_t>(ke.kt_key + db.fd_offset);
            ke.kt_field = static_cast<int16_t>(ke.kt_field + db.fd_offset);
        }
    }

    // A fresh descriptor map; files still open from earlier databases keep their entries.
    auto *map = static_cast<DESC_MAP *>(d_alloc(sizeof(DESC_MAP) * static_cast<size_t>(t.max_desc + 1)));
    if (!map)
        return dberr_code(S_NOMEMORY, 153);
    // The map has max_desc + 1 entries, as descriptor max_desc itself is a valid index. An unused
    // one holds -1, because 0 is a real file index.
    for (int i = 0; i <= t.max_desc; ++i)
        map[i] = DESC_MAP{-1, 0};
    for (int f = 0; f < t.size_ft; ++f) {
        const FILE_ENTRY &fe = t.file_table[f];
        // The descriptor serves as the index into the map, so one outside its range is left out.
        if (fe.ft_status == OPEN && fe.ft_desc >= 0 && fe.ft_desc <= t.max_desc)
            map[fe.ft_desc].file = f;
    }
    // The old map is given up only when the new one is complete; running out of memory above
    // leaves it in place.
    d_free(&t.desc_map);
    t.desc_map = map;

    // This comes last because it needs the record and set tables with their task-wide indexes.
    return initcurr();
}

// Currency of the databases just loaded: the system record owns the sets it
// owns and becomes the current record; the first new database is selected.
int initcurr()
{
    TASK &t = db_global;
    // size_st already includes the new sets, so the old count is taken from the first new
    // database's offset. With 3 old sets and 2 new ones it is 3: the first three currencies are
    // kept and the two new ones start at zero.
    int old_sets = old_no_of_dbs < t.no_of_dbs ? t.db_table[old_no_of_dbs].st_offset : t.size_st;

    for (int n = old_no_of_dbs; n < t.no_of_dbs; ++n) {
        t.db_table[n].curr_dbt_rec = 0;
        t.rn_table[n].rn_type = -1;
        t.rn_table[n].rn_dba = 0;
    }
    if (t.size_st > 0) {
        if (grow(&t.curr_own, t.size_st, old_sets) || grow(&t.curr_mem, t.size_st, old_sets))
            return db_status;
        // A time table may be missing although sets were loaded earlier, when none of those
        // databases needed it. The old count is then 0 and the whole table starts zeroed.
        if (t.db_tsrecs && (grow(&t.co_time, t.size_st, t.co_time ? old_sets : 0) ||
                            grow(&t.cm_time, t.size_st, t.cm_time ? old_sets : 0)))
            return db_status;
        if (t.db_tssets && grow(&t.cs_time, t.size_st, t.cs_time ? old_sets : 0))
            return db_status;
    }
    for (int n = old_no_of_dbs; n < t.no_of_dbs; ++n) {
        DB_ENTRY &db = t.db_table[n];
        for (int r = 0; r < db.Size_rt; ++r) {
            const RECORD_ENTRY &re = t.record_table[db.rt_offset + r];
            if (re.rt_fdtot != -1)
                continue;
            // A database address carries the file number within its database, so the offset added
            // by inittab is taken off again: rt_file 4 with ft_offset 3 gives file 1, slot 1.
            // dt_initfile writes the system record to that same slot.
            int32_t sysdba = make_dba(re.rt_file - db.ft_offset, 1);
            for (int s = 0; s < db.Size_st; ++s)
                if (t.set_table[db.st_offset + s].st_own_rt == db.rt_offset + r)
                    t.curr_own[db.st_offset + s] = sysdba;
            db.sysdba = sysdba;
            db.curr_dbt_rec = sysdba;
            // Only the first system record type of a database counts.
            break;
        }
    }
    if (old_no_of_dbs < t.no_of_dbs) {
        // The selected database keeps its current record in curr_rec, so it is stored back into
        // its table entry before curr_rec is overwritten.
        if (t.curr_db >= 0 && t.curr_db < old_no_of_dbs)
            t.db_table[t.curr_db].curr_dbt_rec = t.curr_rec;
        t.curr_db = t.set_db = old_no_of_dbs;
        t.curr_db_table = &t.db_table[t.curr_db];
        t.curr_rn_table = &t.rn_table[t.curr_db];
        t.curr_rec = t.curr_db_table->curr_dbt_rec;
    }
    return db_status = S_OKAY;
}

// Turns a caller's record number, RECMARK plus the index within the current database, into a
// task-wide index. RECMARK + 2 with rt_offset 5 gives 7. The range is tested before the offset is
// added, so a number cannot reach into another database. Either output pointer may be null.
int nrec_check(int rec, int *rn, RECORD_ENTRY **rp)
{
    const DB_ENTRY *db = db_global.curr_db_table;
    int r = rec - RECMARK;
    if (db == nullptr || r < 0 || r >= db->Size_rt)
        return dberr_code(S_INVREC, 402);
    r += db->rt_offset;
    if (rn)
        *rn = r;
    if (rp)
        *rp = &db_global.record_table[r];
    return db_status = S_OKAY;
}

// Works like nrec_check, with SETMARK and the current database's sets: SETMARK + 1 with st_offset
// 3 gives 4. On refusal the outputs are left untouched.
int nset_check(int nset, int *sn, SET_ENTRY **sp)
{
    const DB_ENTRY *db = db_global.curr_db_table;
    int s = nset - SETMARK;
    if (db == nullptr || s < 0 || s >= db->Size_st)
        return dberr_code(S_INVSET, 400);
    s += db->st_offset;
    if (sn)
        *sn = s;
    if (sp)
        *sp = &db_global.set_table[s];
    return db_status = S_OKAY;
}

// A field number holds the record type and the field within it: 2 * FLDMARK + 3 is field 3 of
// record type 2. The results are task-wide indexes and entries, and each output pointer may be
// null.
int nfld_check(int nfld, int *rn, int *fn, RECORD_ENTRY **rp, FIELD_ENTRY **fp)
{
    const DB_ENTRY *db = db_global.curr_db_table;
    // Negative numbers are refused before the division, which rounds towards zero: -1 would give
    // record type 0 and field -1.
    if (db == nullptr || nfld < 0)
        return dberr_code(S_INVFLD, 401);
    int r = nfld / FLDMARK, f = nfld % FLDMARK;
    if (r >= db->Size_rt)
        return dberr_code(S_INVFLD, 401);
    // The system record type has an rt_fdtot of -1, so the next test refuses every field number
    // for it.
    r += db->rt_offset;
    // A number past the record type's own fields would name another type's.
    if (f >= db_global.record_table[r].rt_fdtot)
        return dberr_code(S_INVFLD, 401);
    // inittab has already added fd_offset to rt_fields, so no offset is added here.
    int fld = db_global.record_table[r].rt_fields + f;
    if (fld < 0 || fld >= db_global.size_fd)
        return dberr_code(S_INVFLD, 401);
    if (rn)
        *rn = r;
    if (fn)
        *fn = fld;
    if (rp)
        *rp = &db_global.record_table[r];
    if (fp)
        *fp = &db_global.field_table[fld];
    return db_status = S_OKAY;
}
