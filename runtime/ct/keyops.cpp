// Key operations: finding records by key, walking a key's entries in order,
// reading the key at the position, and storing or removing optional keys.
// Also the building of compound-key values, which the record calls share.
#include <cstring>

#include "runtime/ct/dbxtrn.h"

namespace {

bool is_string(const FIELD_ENTRY *fp) { return fp->fd_type == CHARACTER && fp->fd_dim[0] > 1 && fp->fd_dim[1] == 0; }

// Negates each whole T stored (unaligned) in the len bytes at p; a tail
// shorter than a T is left as it is.
template <typename T> void negate_each(char *p, int len)
{
    for (int off = 0; off + static_cast<int>(sizeof(T)) <= len; off += static_cast<int>(sizeof(T))) {
        T v;
        std::memcpy(&v, p + off, sizeof(T));
        v = -v;
        std::memcpy(p + off, &v, sizeof(T));
    }
}

// Reverses the sort order of one component value in place (its own inverse).
void desc_transform(const FIELD_ENTRY *fp, char *p)
{
    if (fp->fd_type == DOUBLE) {
        negate_each<double>(p, fp->fd_len);
        return;
    }
    if (fp->fd_type == FLOAT) {
        negate_each<float>(p, fp->fd_len);
        return;
    }
    for (int i = 0; i < fp->fd_len; ++i)
        p[i] = static_cast<char>(~static_cast<unsigned char>(p[i]));
    if (is_string(fp))
        p[fp->fd_len - 1] = '\0';
}

// Runs fn(key entry, component field) over a compound key's components.
template <typename Fn> void for_components(int fld, Fn fn)
{
    const TASK &t = db_global;
    for (int k = t.field_table[fld].fd_ptr; k < t.size_kt && t.key_table[k].kt_key == fld; ++k)
        fn(t.key_table[k], &t.field_table[t.key_table[k].kt_field]);
}

void refresh_cr_time()
{
    if (db_global.curr_rec && db_global.db_tsrecs)
        (void)dt_utscr(&db_global.cr_time, nullptr, db_global.curr_db); // reported if it fails; the move stands
}

// Tail of the positioning calls: a failed st becomes db_status as it is;
// otherwise the record at dba becomes current (its timestamp refreshed).
int key_positioned(int st, int32_t dba)
{
    if (st != S_OKAY)
        return db_status = st;
    db_global.curr_rec = dba;
    refresh_cr_time();
    return db_status = S_OKAY;
}

// The field the last key call resolved, so that a scan's every step need
// not resolve it again while the key context still holds it.
struct KEY_MEMO {
    TASK *task;
    uint32_t epoch;
    int32_t db, field, fld;
};
KEY_MEMO key_memo = {nullptr, 0, -1, -1, -1};

// Common head of the field calls: entry check, field check, key context.
int key_call(int field, int dbn, DB_TASK *task, int *fld)
{
    if (db_enter(dbn, task) != S_OKAY)
        return db_status;
    const KEY_MEMO &m = key_memo;
    if (m.field == field && m.epoch == db_epoch && m.task == Quarrytask.v && m.db == db_global.curr_db &&
        key_ctx.fldno == m.fld) {
        *fld = m.fld;
        dio_setdef(key_ctx.keyfile);
        return db_status = S_OKAY;
    }
    if (nfld_check(field, nullptr, fld, nullptr, nullptr) != S_OKAY || key_init(*fld) != S_OKAY)
        return db_status;
    key_memo = KEY_MEMO{Quarrytask.v, db_epoch, db_global.curr_db, field, *fld};
    return S_OKAY;
}

} // namespace

void key_cmpcpy(char *dst, const char *src, int len)
{
    for (int i = 0; i < len; ++i)
        dst[i] = static_cast<char>(~static_cast<unsigned char>(src[i]));
}

// Builds a compound key value from a record's data area; with cflag the
// descending components are transformed.
void key_bldcom(int fld, const char *rec, char *key, int cflag)
{
    const TASK &t = db_global;
    const FIELD_ENTRY &kf = t.field_table[fld];
    int data_off = t.record_table[kf.fd_rec].rt_data;
    std::memset(key, 0, static_cast<size_t>(kf.fd_len));
    for_components(fld, [&](const KEY_ENTRY &ke, const FIELD_ENTRY *cf) {
        std::memcpy(key + ke.kt_ptr, rec + (cf->fd_ptr - data_off), static_cast<size_t>(cf->fd_len));
        if (cflag && ke.kt_sort == 'd')
            desc_transform(cf, key + ke.kt_ptr);
    });
    db_status = S_OKAY;
}

// The search form of a caller's key value: a compound value with its
// descending components transformed; other keys as given (out unused).
int key_searchval(int fld, const char *value, char *out)
{
    const FIELD_ENTRY &fe = db_global.field_table[fld];
    if (fe.fd_type != COMKEY)
        return 0;
    std::memset(out, 0, static_cast<size_t>(fe.fd_len));
    for_components(fld, [&](const KEY_ENTRY &ke, const FIELD_ENTRY *cf) {
        std::memcpy(out + ke.kt_ptr, value + ke.kt_ptr, static_cast<size_t>(cf->fd_len));
        if (ke.kt_sort == 'd')
            desc_transform(cf, out + ke.kt_ptr);
    });
    return 1;
}

int dt_keyfind(int field, const void *value, DB_TASK *task, int dbn)
{
    int fld;
    if (key_call(field, dbn, task, &fld) != S_OKAY)
        return db_status;
    if (value == nullptr)
        return key_boundary(KEYCLEAR, nullptr);
    char buf[MAXKEYSIZE + 4];
    const char *v = static_cast<const char *>(value);
    if (key_searchval(fld, v, buf))
        v = buf;
    int32_t dba = 0;
    int st = key_locpos(v, &dba);
    // A record found by key is most often read next.
    if (st == S_OKAY)
        dio_prefetch(dba);
    return key_positioned(st, dba);
}

int dt_keyfrst(int field, DB_TASK *task, int dbn)
{
    int fld;
    if (key_call(field, dbn, task, &fld) != S_OKAY)
        return db_status;
    int32_t dba = 0;
    int st = key_boundary(KEYFRST, &dba);
    return key_positioned(st, dba);
}

namespace {

int key_step(int field, int fcn, DB_TASK *task, int dbn)
{
    int fld;
    if (key_call(field, dbn, task, &fld) != S_OKAY)
        return db_status;
    int32_t dba = 0;
    int st = key_scan(fcn, &dba);
    return key_positioned(st, dba);
}

} // namespace

int dt_keynext(int field, DB_TASK *task, int dbn) { return key_step(field, KEYNEXT, task, dbn); }

int dt_keyprev(int field, DB_TASK *task, int dbn) { return key_step(field, KEYPREV, task, dbn); }

// The value of the last key slot of the most recent key operation; 4 when that
// key has no position.
int dt_keyread(void *value, DB_TASK *task)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    if (!t.dbopen || t.key_info == nullptr || key_ctx.keyno < 0 || key_ctx.keyno >= t.no_of_keys ||
        key_ctx.fldno < 0 || key_ctx.fldno >= t.size_fd || t.keyl_slot == nullptr)
        return db_status = S_KEYSEQ;
    const KEY_INFO &ki = t.key_info[key_ctx.keyno];
    if (ki.lstat != KEYFOUND && ki.lstat != KEYBETWEEN && ki.lstat != KEYREPOS)
        return db_status = S_KEYSEQ;
    const FIELD_ENTRY *fp = &t.field_table[key_ctx.fldno];
    char *out = static_cast<char *>(value);
    const char *src = t.keyl_slot + KEY_DATA;
    std::memset(out, 0, static_cast<size_t>(fp->fd_len));
    if (fp->fd_type == COMKEY) {
        for_components(key_ctx.fldno, [&](const KEY_ENTRY &ke, const FIELD_ENTRY *cf) {
            std::memcpy(out + ke.kt_ptr, src + ke.kt_ptr, static_cast<size_t>(cf->fd_len));
            if (ke.kt_sort == 'd')
                desc_transform(cf, out + ke.kt_ptr);
        });
    } else {
        key_copy_value(fp, out, src);
    }
    return db_status = S_OKAY;
}

// Puts every key of the current record's type on the current record, so the
// next scan of any of them continues from it.
int dt_curkey(DB_TASK *task, int dbn)
{
    if (r_enter_cr(task, dbn, 443) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    int32_t saved_open = t.dbopen;
    t.dbopen = 2;
    char *rec;
    int st = dio_read(t.curr_rec, &rec, NOPGHOLD);
    t.dbopen = saved_open;
    if (st != S_OKAY)
        return db_status;
    int16_t rid = get16(rec);
    if (rid < 0)
        return dberr_code(S_INVADDR, 444);
    int rt = (rid & ~RLBMASK);
    if (rt >= t.curr_db_table->Size_rt)
        return dberr_code(S_INVREC, 445);
    rt += t.curr_db_table->rt_offset;
    const RECORD_ENTRY &re = t.record_table[rt];
    for (int f = re.rt_fields; f < re.rt_fields + re.rt_fdtot; ++f) {
        const FIELD_ENTRY *fp = &t.field_table[f];
        if (fp->fd_key == NOKEY)
            continue;
        if (fp->fd_flags & 0xFC00) {
            int o = r_tstopt(fp, rec);
            if (o < 0)
                return db_status = o;
            if (o != S_DUPLICATE)
                continue;
        }
        KEY_INFO &ki = t.key_info[fp->fd_keyno];
        ki.lstat = KEYREPOS;
        ki.dba = t.curr_rec;
        key_slotval(f, rec, ki.keyval, 1);
    }
    return db_status = S_OKAY;
}

void key_slotval(int fld, const char *rec, char *out, int cflag)
{
    const FIELD_ENTRY &fe = db_global.field_table[fld];
    if (fe.fd_type == COMKEY)
        key_bldcom(fld, rec + db_global.record_table[fe.fd_rec].rt_data, out, cflag);
    else
        std::memcpy(out, rec + fe.fd_ptr, static_cast<size_t>(fe.fd_len));
}

namespace {

// Checks of dt_keystore and dt_keydel: the field's record type is the current
// record's and the field is an optional key.
int optkey_check(int fld, int rt, int msg_type, int msg_opt)
{
    const FIELD_ENTRY &fe = db_global.field_table[fld];
    if (fe.fd_rec != rt)
        return dberr_code(S_BADFIELD, msg_type);
    if (fe.fd_key == NOKEY || !(fe.fd_flags & 0xFC00))
        return dberr_code(S_NOTOPTKEY, msg_opt);
    return S_OKAY;
}

} // namespace

namespace {

// Tail of dt_keystore and dt_keydel once the key entry was changed with status
// st: on S_OKAY the record's optional-key bit is set or cleared by mark; the
// held slot cr is written back in any case. The first failure, else the write's status.
int optkey_done(int st, int32_t cr, const FIELD_ENTRY *fp, int (*mark)(const FIELD_ENTRY *, char *))
{
    if (st == S_OKAY) {
        char *rec;
        if (dio_read(cr, &rec, NOPGHOLD) == S_OKAY)
            st = mark(fp, rec);
        else
            st = db_status;
    }
    int w = dio_write(cr, nullptr, PGFREE);
    return db_status = st != S_OKAY ? st : w;
}

} // namespace

int dt_keystore(int field, DB_TASK *task, int dbn)
{
    if (db_enter(dbn, task) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    int fld;
    if (nfld_check(field, nullptr, &fld, nullptr, nullptr) != S_OKAY)
        return db_status;
    if (t.curr_rec == 0)
        return dberr_code(S_NOCR, 405);
    int rt = 0;
    if (rec_type(t.curr_rec, &rt) != S_OKAY)
        return db_status;
    if (optkey_check(fld, rt, 406, 407) != S_OKAY)
        return db_status;
    const FIELD_ENTRY *fp = &t.field_table[fld];
    int32_t cr = t.curr_rec;
    char *rec;
    if (dio_read(cr, &rec, PGHOLD) != S_OKAY)
        return db_status;
    int o = r_tstopt(fp, rec);
    if (o != 0) {
        dio_release(cr, PGFREE);
        return db_status = o == S_DUPLICATE ? S_OKAY : o;
    }
    char val[MAXKEYSIZE + 4];
    if (fp->fd_key == UNIQUE) {
        key_slotval(fld, rec, val, 0);
        int st = dt_keyfind(field, val, nullptr, t.curr_db);
        t.curr_rec = cr;
        if (st == S_OKAY) {
            dio_release(cr, PGFREE);
            return db_status = S_DUPLICATE;
        }
        if (st != S_NOTFOUND) {
            dio_release(cr, PGFREE);
            return db_status = st;
        }
        if (dio_read(cr, &rec, NOPGHOLD) != S_OKAY) {
            st = db_status;
            dio_release(cr, PGFREE);
            return db_status = st;
        }
    }
    key_slotval(fld, rec, val, 1);
    return optkey_done(key_insert(fld, val, cr), cr, fp, r_setopt);
}

int dt_keydel(int field, DB_TASK *task, int dbn)
{
    if (db_enter(dbn, task) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    int fld;
    if (nfld_check(field, nullptr, &fld, nullptr, nullptr) != S_OKAY)
        return db_status;
    int type;
    if (dt_crtype(&type, nullptr, t.curr_db) != S_OKAY)
        return db_status;
    int rt = type - RECMARK + t.curr_db_table->rt_offset;
    if (optkey_check(fld, rt, 448, 449) != S_OKAY)
        return db_status;
    const FIELD_ENTRY *fp = &t.field_table[fld];
    int32_t cr = t.curr_rec;
    char *rec;
    if (dio_read(cr, &rec, PGHOLD) != S_OKAY)
        return db_status;
    int o = r_tstopt(fp, rec);
    if (o != S_DUPLICATE) {
        dio_release(cr, PGFREE);
        return db_status = o == 0 ? S_NOTFOUND : o;
    }
    char val[MAXKEYSIZE + 4];
    key_slotval(fld, rec, val, 1);
    return optkey_done(key_delete(fld, val, cr), cr, fp, r_clropt);
}
