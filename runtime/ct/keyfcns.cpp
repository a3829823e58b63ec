// B-tree key files: the per-task key positions and the tree algorithms
// (locate, scan, boundaries, insert with splits, delete with rotation and
// merging). One key file may hold several key fields, told apart by a 16-bit
// prefix in every slot. Node layout: timestamp (4), used count (2), slots of
// slot_len bytes {child (4), prefix (2), value, address (4)}, trailing child.
#include <cstring>

#include "runtime/ct/dbxtrn.h"

KEY_CONTEXT key_ctx;

namespace {

constexpr int NODE_HDR = 6;

inline char *slot_at(char *node, int i) { return node + NODE_HDR + i * key_ctx.slot_len; }
inline int16_t node_count(const char *node) { return get16(node + 4); }
inline void set_count(char *node, int n) { put16(node + 4, static_cast<int16_t>(n)); }
inline int32_t child_of(char *node, int i) { return get32(slot_at(node, i)); }

// Byte length of a node from the count through the trailing child.
inline int node_span(int count) { return 2 + count * key_ctx.slot_len + 4; }

// A node is bad when its count is out of range, or empty on a page other than the root.
bool bad_node(const char *node, int32_t page)
{
    int u = node_count(node);
    return u < 0 || u > key_ctx.max_slots || (u == 0 && page != 1);
}

int keyerr(int msg) { return dberr_code(S_KEYERR, msg); }

// Fetches the sibling spage with a hold while an underflow is mended: spage < 1
// is keyerr(msg_addr), a bad node keyerr(msg_node). On any failure the
// sibling's and the parent's (ppage) holds are dropped and the underflowing
// page is handed back as changed, so the caller only returns the status.
int get_sibling(int32_t spage, char **sn, int32_t ppage, int32_t page, int msg_addr, int msg_node)
{
    if (spage < 1 || dio_get(spage, sn, PGHOLD) != S_OKAY) {
        int st = spage < 1 ? keyerr(msg_addr) : db_status;
        dio_unget(ppage);
        dio_touch(page);
        return st;
    }
    if (bad_node(*sn, spage)) {
        dio_unget(spage);
        dio_unget(ppage);
        dio_touch(page);
        return keyerr(msg_node);
    }
    return S_OKAY;
}

// Drops the hold on page after a failure and gives back that failure's
// status st: dio_unget clears db_status, which would turn the failure into
// a success and let a half-done deletion be committed.
int unget_failed(int32_t page, int st)
{
    dio_unget(page);
    return db_status = st;
}

int journal(int32_t page, const char *node, int offset, int len, int tag)
{
    return tjf_journal_pg(key_ctx.keyfile, page, node, offset, len, tag);
}

int cmp_kind(const FIELD_ENTRY *fp)
{
    if (fp->fd_type != CHARACTER || fp->fd_dim[0] == 0)
        return KEYCMP_FIELD;
    if (fp->fd_dim[1] != 0)
        return KEYCMP_BYTES;
    return db_global.ctbl_activ && db_global.country_tbl ? KEYCMP_FIELD : KEYCMP_STRING;
}

// strncmp of two strings of which n bytes are readable on both sides, eight
// bytes at a time: the first NUL of a, or the first difference, decides.
inline int string_cmp(const char *a, const char *b, int n)
{
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        uint64_t nul = (x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL;
        uint64_t diff = x ^ y;
        if ((nul | diff) == 0)
            continue;
        // The lowest marked byte of each word is exact (the words are little-endian).
        int zi = nul ? __builtin_ctzll(nul) >> 3 : 8;
        int di = diff ? __builtin_ctzll(diff) >> 3 : 8;
        if (zi < di)
            return 0;
        return static_cast<unsigned char>(a[i + di]) - static_cast<unsigned char>(b[i + di]);
    }
    for (; i < n; ++i) {
        auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
        if (ca != cb)
            return ca - cb;
        if (ca == 0)
            return 0;
    }
    return 0;
}

// Compares a key (prefix, value, optional address) with a slot. A string
// value must be readable for the key's whole length (key_locpos pads it).
int slot_cmp(const char *slot, const char *key_val, int32_t dba, bool use_dba)
{
    int sp = get16(slot + 4);
    if (key_ctx.prefix != sp)
        return key_ctx.prefix < sp ? -1 : 1;
    int c = key_ctx.cmp == KEYCMP_STRING ? string_cmp(key_val, slot + KEY_DATA, key_ctx.key_len)
            : key_ctx.cmp == KEYCMP_BYTES
                ? std::memcmp(key_val, slot + KEY_DATA, static_cast<size_t>(key_ctx.key_len))
                : fldcmp(key_ctx.cfld_ptr, key_val, slot + KEY_DATA);
    if (c != 0)
        return c;
    if (!use_dba)
        return 0;
    return ADDRcmp(&dba, slot + KEY_DATA + key_ctx.key_len);
}

__attribute__((always_inline)) inline void copy_last(const char *slot) { copy_short(db_global.keyl_slot, slot, static_cast<size_t>(key_ctx.slot_len)); }

// The position takes the value and address of a slot: the last key slot, or
// the node slot it was just copied from.
inline void take_slot(KEY_INFO *ki, const char *slot)
{
    copy_short(ki->keyval, slot + KEY_DATA, static_cast<size_t>(key_ctx.key_len));
    ki->dba = get32(slot + KEY_DATA + key_ctx.key_len);
}

void take_last(KEY_INFO *ki) { take_slot(ki, db_global.keyl_slot); }

// Switches the key context (field, number, length, entry) to the field whose
// prefix a slot carries; the position and file stay.
void switch_to_prefix(int prefix)
{
    int keyno = key_ctx.keyno - key_ctx.prefix + prefix;
    if (keyno < 0 || keyno >= db_global.no_of_keys)
        return;
    const KEY_INFO &ki = db_global.key_info[keyno];
    key_ctx.keyno = keyno;
    key_ctx.prefix = prefix;
    key_ctx.fldno = ki.fldno;
    key_ctx.cfld_ptr = &db_global.field_table[ki.fldno];
    key_ctx.key_len = key_ctx.cfld_ptr->fd_len;
    key_ctx.cmp = cmp_kind(key_ctx.cfld_ptr);
}

int levels_for(int slots)
{
    int k = 1;
    int64_t p = slots;
    while (p < 16777215) {
        p *= slots;
        ++k;
    }
    return 1 + k;
}

int expand(const char *key_val, int32_t dba, int32_t right);
int split_node(int32_t page, char *node, int at);
int split_root(char *node, int at);
int delete_entry();

} // namespace

// Copies a key value into a slot's value area: strings up to their NUL (the
// area is zero already), other fields their whole length.
void key_copy_value(const FIELD_ENTRY *fp, char *dst, const char *src)
{
    if (fp->fd_type == CHARACTER && fp->fd_dim[1] == 0 && fp->fd_dim[0] != 0) {
        int n = 0;
        while (n < fp->fd_len && src[n] != '\0')
            ++n;
        std::memcpy(dst, src, static_cast<size_t>(n));
    } else {
        std::memcpy(dst, src, static_cast<size_t>(fp->fd_len));
    }
}

// The refusal of a position call made with no key context (no key_init
// since the task's database closed, or a refused one): S_DBOPEN with no
// database open, else S_NOWORK, as its key file is no working file.
namespace {
int no_key_context() { return db_global.dbopen ? dberr_code(S_NOWORK, 17) : dberr_code(S_DBOPEN, 496); }
} // namespace

// Adds key positions for the key fields of the databases being opened and
// grows the last-key-slot buffer to the largest key slot.
int key_open()
{
    TASK &t = db_global;
    int first_key = old_no_of_dbs < t.no_of_dbs ? t.db_table[old_no_of_dbs].key_offset : t.no_of_keys;
    int first_fld = old_no_of_dbs < t.no_of_dbs ? t.db_table[old_no_of_dbs].fd_offset : t.size_fd;
    if (t.no_of_keys > first_key) {
        void *p = t.key_info;
        if (alloc_table(&p, sizeof(KEY_INFO) * static_cast<size_t>(t.no_of_keys),
                        t.key_info ? sizeof(KEY_INFO) * static_cast<size_t>(first_key) : 0) != S_OKAY)
            return dberr_code(S_NOMEMORY, 408);
        t.key_info = static_cast<KEY_INFO *>(p);
        t.key_cnt = t.no_of_keys;
    }
    for (int f = first_fld; f < t.size_fd; ++f) {
        const FIELD_ENTRY &fe = t.field_table[f];
        if (fe.fd_key == NOKEY)
            continue;
        KEY_INFO &ki = t.key_info[fe.fd_keyno];
        const FILE_ENTRY &kf = t.file_table[fe.fd_keyfile];
        ki.level = 0;
        ki.lstat = KEYNONE;
        ki.fldno = static_cast<int16_t>(f);
        ki.keyfile = fe.fd_keyfile;
        ki.dba = 0;
        for (int n = old_no_of_dbs; n < t.no_of_dbs; ++n)
            if (f >= t.db_table[n].fd_offset && f < t.db_table[n].fd_offset + t.db_table[n].Size_fd)
                ki.prefix = static_cast<int16_t>(fe.fd_keyno - t.db_table[n].key_offset);
        ki.max_lvls = static_cast<int16_t>(levels_for(kf.ft_slots > 1 ? kf.ft_slots : 2));
        ki.keyval = static_cast<char *>(d_calloc(1, static_cast<size_t>(kf.ft_slsize)));
        if (!ki.keyval)
            return dberr_code(S_NOMEMORY, 408);
        ki.node_path = static_cast<NODE_PATH *>(d_calloc(static_cast<size_t>(ki.max_lvls), sizeof(NODE_PATH)));
        if (!ki.node_path)
            return dberr_code(S_NOMEMORY, 409);
        if (kf.ft_slsize > t.keyl_size) {
            char *b = static_cast<char *>(d_calloc(1, static_cast<size_t>(kf.ft_slsize)));
            if (!b)
                return dberr_code(S_NOMEMORY, 408);
            d_free(&t.keyl_slot);
            t.keyl_slot = b;
            t.keyl_size = kf.ft_slsize;
        }
    }
    return db_status = S_OKAY;
}

// Frees the key positions of one database (renumbering the later ones) or of all.
// A key context on the task's positions goes with them.
void key_close(int dbn)
{
    TASK &t = db_global;
    const auto ctx = reinterpret_cast<uintptr_t>(key_ctx.curkey);
    const auto table = reinterpret_cast<uintptr_t>(t.key_info);
    if (t.key_info != nullptr && ctx >= table && ctx < table + sizeof(KEY_INFO) * static_cast<size_t>(t.key_cnt)) {
        key_ctx.curkey = nullptr;
        key_ctx.cfld_ptr = nullptr;
    }
    if (t.key_info == nullptr) {
        if (dbn < 0)
            d_free(&t.keyl_slot), t.keyl_size = 0;
        return;
    }
    int total = t.key_cnt < t.no_of_keys ? t.key_cnt : t.no_of_keys;
    int first = 0, last = total;
    if (dbn >= 0 && dbn < t.no_of_dbs) {
        first = t.db_table[dbn].key_offset;
        last = dbn + 1 < t.no_of_dbs ? t.db_table[dbn + 1].key_offset : total;
        if (last > total)
            last = total;
        if (first > last)
            first = last;
    }
    for (int k = first; k < last; ++k) {
        d_free(&t.key_info[k].keyval);
        d_free(&t.key_info[k].node_path);
    }
    if (dbn < 0 || (first == 0 && last >= total)) {
        d_free(&t.key_info);
        t.key_cnt = 0;
        if (dbn < 0) {
            d_free(&t.keyl_slot);
            t.keyl_size = 0;
        }
        return;
    }
    const DB_ENTRY &db = t.db_table[dbn];
    for (int k = last; k < total; ++k) {
        t.key_info[k].keyfile = static_cast<int16_t>(t.key_info[k].keyfile - db.Size_ft);
        t.key_info[k].fldno = static_cast<int16_t>(t.key_info[k].fldno - db.Size_fd);
    }
    void *p = t.key_info;
    if (last > first && free_table(&p, first, last - 1, total, sizeof(KEY_INFO)) == S_OKAY)
        t.key_cnt = total - (last - first);
    t.key_info = static_cast<KEY_INFO *>(p);
}

// Sets the key context for a field and makes its key file the working file.
// S_DBOPEN when the active task has no database open, S_INVFLD for a field
// its field table lacks, S_NOTKEY for a field that is no key; on a refusal
// the context names no key, so that a position call refuses too.
int key_init(int field)
{
    TASK &t = db_global;
    key_ctx.curkey = nullptr;
    key_ctx.cfld_ptr = nullptr;
    if (!t.dbopen || t.field_table == nullptr || t.key_info == nullptr)
        return dberr_code(S_DBOPEN, 496);
    if (field < 0 || field >= t.size_fd)
        return dberr_code(S_INVFLD, 401);
    const FIELD_ENTRY *fp = &t.field_table[field];
    if (fp->fd_key == NOKEY)
        return dberr_code(S_NOTKEY, 410);
    KEY_INFO *ki = &t.key_info[fp->fd_keyno];
    const FILE_ENTRY &kf = t.file_table[fp->fd_keyfile];
    key_ctx.fldno = field;
    key_ctx.cfld_ptr = fp;
    key_ctx.keyno = fp->fd_keyno;
    key_ctx.prefix = ki->prefix;
    key_ctx.key_len = fp->fd_len;
    key_ctx.keyfile = fp->fd_keyfile;
    key_ctx.slot_len = kf.ft_slsize;
    key_ctx.max_slots = kf.ft_slots;
    key_ctx.mid_slot = kf.ft_slots / 2;
    key_ctx.curkey = ki;
    key_ctx.unique = fp->fd_key == UNIQUE;
    key_ctx.cmp = cmp_kind(fp);
    dio_setdef(fp->fd_keyfile);
    return db_status = S_OKAY;
}

// Positions of the file (every file when file is the file count) that stand
// on or between entries must find their place again before they move.
void key_reset(int file)
{
    TASK &t = db_global;
    for (int k = 0; k < t.no_of_keys && t.key_info; ++k) {
        KEY_INFO &ki = t.key_info[k];
        if ((file == t.size_ft || ki.keyfile == file) && (ki.lstat == KEYFOUND || ki.lstat == KEYBETWEEN))
            ki.lstat = KEYREPOS;
    }
}

// Locates a value (and, when *dba is not 0, an address) from the root down.
// 0 found (an address of 0 receives the found one), 2 not found with the path
// at the insertion point, or an error.
int key_locpos(const char *key_val, int32_t *dba)
{
    KEY_INFO *ki = key_ctx.curkey;
    if (ki == nullptr)
        return no_key_context();
    // A string value may end before the key's length: compare a padded copy.
    char padded[MAXKEYSIZE + 8];
    if (key_ctx.cmp == KEYCMP_STRING) {
        int n = 0;
        while (n < key_ctx.key_len && key_val[n] != '\0') {
            padded[n] = key_val[n];
            ++n;
        }
        std::memset(padded + n, 0, static_cast<size_t>(key_ctx.key_len - n));
        key_val = padded;
    }
    bool use_dba = dba != nullptr && *dba != 0;
    int32_t addr = use_dba ? *dba : 0;
    int match_lvl = -1;
    int32_t page = 1;
    int result = S_NOTFOUND;
    const char *last = nullptr; // the node slot the last key slot was copied from, while its node is at hand
    for (int lvl = 0;; ++lvl) {
        ki->level = static_cast<int16_t>(lvl);
        if (lvl > ki->max_lvls - 1)
            return keyerr(411);
        if (page < 1)
            return keyerr(412);
        char *node;
        if (dio_get(page, &node, NOPGHOLD) != S_OKAY)
            return db_status;
        int u = node_count(node);
        if (bad_node(node, page))
            return keyerr(413);
        ki->node_path[lvl].node = page;
        if (u == 0) {
            ki->node_path[lvl].slot = 0;
            ki->lstat = KEYEOF;
            return db_status = S_NOTFOUND;
        }
        // Lower bound: first slot not below the key. While the probes are
        // far apart, both slots the next step may probe are fetched ahead.
        int lo = 0, hi = u;
        while (lo < hi) {
            int mid = (lo + hi) / 2;
            if (hi - lo > 8) {
                __builtin_prefetch(slot_at(node, (lo + mid) / 2) + 4);
                __builtin_prefetch(slot_at(node, (mid + 1 + hi) / 2) + 4);
            }
            if (slot_cmp(slot_at(node, mid), key_val, addr, use_dba) > 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        bool equal = lo < u && slot_cmp(slot_at(node, lo), key_val, addr, use_dba) == 0;
        int32_t child = child_of(node, lo);
        if (child == 0)
            return keyerr(415);
        ki->node_path[lvl].slot = static_cast<int16_t>(lo);
        if (equal && (key_ctx.unique || use_dba)) {
            copy_last(last = slot_at(node, lo));
            ki->lstat = KEYFOUND;
            result = S_OKAY;
            break;
        }
        if (equal) {
            match_lvl = lvl;
            copy_last(last = slot_at(node, lo));
            if (child == -1) {
                ki->lstat = KEYFOUND;
                result = S_OKAY;
                break;
            }
            last = nullptr;
            page = child;
            continue;
        }
        if (child == -1) {
            if (match_lvl >= 0) {
                ki->level = static_cast<int16_t>(match_lvl);
                ki->lstat = KEYFOUND;
                result = S_OKAY;
            } else {
                copy_last(last = slot_at(node, lo > 0 ? lo - 1 : 0));
                ki->lstat = KEYBETWEEN;
                result = S_NOTFOUND;
            }
            break;
        }
        page = child;
    }
    take_slot(ki, last ? last : db_global.keyl_slot);
    if (result == S_OKAY && dba != nullptr && *dba == 0)
        *dba = ki->dba;
    return db_status = result;
}

// Records the last key slot, just copied from slot, as the position: state 1
// on an entry of this key field; the caller receives its address. The values
// are taken from slot itself, since a read of the copy just written would
// have to wait for it.
void key_found(const char *slot, int32_t *dba)
{
    KEY_INFO *ki = key_ctx.curkey;
    take_slot(ki, slot);
    ki->lstat = KEYFOUND;
    if (dba)
        *dba = ki->dba;
}

namespace {

// A position to be found again: located from its saved value and address.
__attribute__((noinline)) int refind(KEY_INFO *ki)
{
    char saved[MAXKEYSIZE + 4];
    std::memcpy(saved, ki->keyval, static_cast<size_t>(key_ctx.key_len));
    int32_t a = ki->dba;
    return key_locpos(saved, &a);
}

} // namespace

// Steps the position to the next (1) or previous (2) entry of the key field.
// 0 with the address, 2 at the end (the next call starts over), or an error.
int key_scan(int fcn, int32_t *dba)
{
    KEY_INFO *ki = key_ctx.curkey;
    if (ki == nullptr)
        return no_key_context();
    if (ki->lstat == KEYNONE || ki->lstat == KEYEOF)
        return key_boundary(fcn == KEYNEXT ? KEYFRST : KEYLAST, dba);
    if (ki->lstat == KEYREPOS) {
        int st = refind(ki);
        if (st < 0)
            return st;
        if (ki->lstat == KEYEOF)
            return db_status = S_NOTFOUND;
    }
    bool next = fcn == KEYNEXT;
    if (ki->lstat == KEYFOUND && next)
        ++ki->node_path[ki->level].slot;

    int lvl = ki->level;
    int32_t page = ki->node_path[lvl].node;
    if (page < 1)
        return keyerr(416);
    char *node;
    if (dio_get(page, &node, NOPGHOLD) != S_OKAY)
        return db_status;
    if (bad_node(node, page))
        return keyerr(417);
    int slot = ki->node_path[lvl].slot;
    int u = node_count(node);
    if (slot > u)
        return keyerr(417);
    int32_t child = child_of(node, slot);
    if (child == 0)
        return keyerr(418);
    if (child != -1) {
        // Inner node: the leftmost (next) or rightmost (previous) leaf below.
        while (child != -1) {
            ++lvl;
            if (lvl >= ki->max_lvls || child < 1)
                return keyerr(421);
            page = child;
            if (dio_get(page, &node, NOPGHOLD) != S_OKAY)
                return db_status;
            if (bad_node(node, page))
                return keyerr(422);
            u = node_count(node);
            slot = next ? 0 : u;
            ki->node_path[lvl].node = page;
            ki->node_path[lvl].slot = static_cast<int16_t>(slot);
            child = child_of(node, slot);
            if (child == 0)
                return keyerr(423);
        }
        if (slot == u)
            --slot;
    } else {
        if (!next)
            --slot;
        while (next ? slot >= u : slot < 0) {
            if (lvl == 0) {
                ki->level = 0;
                ki->lstat = KEYEOF;
                return db_status = S_NOTFOUND;
            }
            --lvl;
            page = ki->node_path[lvl].node;
            if (page < 1)
                return keyerr(419);
            if (dio_get(page, &node, NOPGHOLD) != S_OKAY)
                return db_status;
            if (bad_node(node, page))
                return keyerr(420);
            u = node_count(node);
            slot = ki->node_path[lvl].slot;
            if (!next)
                --slot;
        }
    }
    ki->level = static_cast<int16_t>(lvl);
    ki->node_path[lvl].slot = static_cast<int16_t>(slot);
    const char *sp = slot_at(node, slot);
    copy_last(sp);
    if (get16(sp + 4) == key_ctx.prefix) {
        key_found(sp, dba);
        return db_status = S_OKAY;
    }
    ki->lstat = KEYEOF;
    return db_status = S_NOTFOUND;
}

// Clears the position (0) or puts it on the first (3) or last (4) entry of the
// key field, in state 3; 2 when the field has no entries.
int key_boundary(int fcn, int32_t *dba)
{
    KEY_INFO *ki = key_ctx.curkey;
    if (ki == nullptr)
        return no_key_context();
    if (fcn == KEYCLEAR) {
        ki->lstat = KEYNONE;
        return db_status = S_OKAY;
    }
    bool first = fcn == KEYFRST;
    int match_lvl = -1;
    int32_t page = 1;
    for (int lvl = 0;; ++lvl) {
        if (page < 1 || lvl >= ki->max_lvls)
            return keyerr(424);
        char *node;
        if (dio_get(page, &node, NOPGHOLD) != S_OKAY)
            return db_status;
        if (bad_node(node, page))
            return keyerr(425);
        int u = node_count(node);
        ki->node_path[lvl].node = page;
        if (u == 0) {
            ki->node_path[lvl].slot = 0;
            break;
        }
        int i, down;
        if (first) {
            i = 0;
            while (i < u && get16(slot_at(node, i) + 4) < key_ctx.prefix)
                ++i;
            down = i;
        } else {
            i = u - 1;
            while (i >= 0 && get16(slot_at(node, i) + 4) > key_ctx.prefix)
                --i;
            down = i + 1;
        }
        ki->node_path[lvl].slot = static_cast<int16_t>(i >= 0 ? i : 0);
        if (i >= 0 && i < u && get16(slot_at(node, i) + 4) == key_ctx.prefix) {
            match_lvl = lvl;
            copy_last(slot_at(node, i));
        }
        int32_t child = child_of(node, down);
        if (child == 0)
            return keyerr(425);
        if (child == -1)
            break;
        page = child;
    }
    if (match_lvl < 0) {
        ki->lstat = KEYEOF;
        return db_status = S_NOTFOUND;
    }
    ki->level = static_cast<int16_t>(match_lvl);
    take_last(ki);
    if (dba)
        *dba = ki->dba;
    ki->lstat = KEYREPOS;
    return db_status = S_OKAY;
}

namespace {

// Tail of a key change: the entry (key_val, dba) becomes the saved value and
// address of the context's key, the positions on its key file are marked for
// repositioning (key_reset), and S_OKAY.
int key_changed(const char *key_val, int32_t dba)
{
    KEY_INFO *ki = key_ctx.curkey;
    std::memset(ki->keyval, 0, static_cast<size_t>(key_ctx.key_len));
    key_copy_value(key_ctx.cfld_ptr, ki->keyval, key_val);
    ki->dba = dba;
    key_reset(key_ctx.keyfile);
    return db_status = S_OKAY;
}

// Puts (value, address) in at the position's insertion point.
int insert_here(const char *key_val, int32_t dba)
{
    int st = expand(key_val, dba, -1);
    if (st != S_OKAY)
        return db_status = st;
    return key_changed(key_val, dba);
}

} // namespace

// Inserts (value, address) for a key field; -901 when that entry exists.
int key_insert(int field, const char *key_val, int32_t dba)
{
    if (key_init(field) != S_OKAY)
        return db_status;
    int32_t a = dba;
    int st = key_locpos(key_val, &a);
    if (st == S_OKAY)
        return dberr_code(S_SYSERR, 426);
    if (st != S_NOTFOUND)
        return st;
    return insert_here(key_val, dba);
}

// key_insert of a unique value whose search just missed: while the key file
// has not changed since, the position still stands at the insertion point
// that the search found, where (value, address) goes as well.
int key_insert_probed(int field, const char *key_val, int32_t dba)
{
    if (key_init(field) != S_OKAY)
        return db_status;
    if (!key_ctx.unique || key_ctx.curkey->lstat != KEYBETWEEN)
        return key_insert(field, key_val, dba);
    return insert_here(key_val, dba);
}

// Deletes (value, address) of a key field; 2 (no message) when it is absent.
int key_delete(int field, const char *key_val, int32_t dba)
{
    if (key_init(field) != S_OKAY)
        return db_status;
    int32_t a = dba;
    int st = key_locpos(key_val, &a);
    if (st != S_OKAY)
        return st;
    st = delete_entry();
    if (st != S_OKAY)
        return db_status = st;
    return key_changed(key_val, dba);
}

namespace {

void open_slots(char *node, int offset, int n)
{
    int u = node_count(node);
    int end = NODE_HDR + u * key_ctx.slot_len + 4;
    std::memmove(node + offset + n * key_ctx.slot_len, node + offset, static_cast<size_t>(end - offset));
    set_count(node, u + n);
}

void close_slots(char *node, int offset, int n)
{
    int u = node_count(node);
    int end = NODE_HDR + u * key_ctx.slot_len + 4;
    set_count(node, u - n);
    std::memmove(node + offset, node + offset + n * key_ctx.slot_len,
                 static_cast<size_t>(end - offset - n * key_ctx.slot_len));
}

// Zeroes a node's bytes after its trailing child, so pages carry no stale slots.
void clear_tail(char *node)
{
    int end = NODE_HDR + node_count(node) * key_ctx.slot_len + 4;
    int size = db_global.file_table[key_ctx.keyfile].ft_pgsize;
    if (end < size)
        std::memset(node + end, 0, static_cast<size_t>(size - end));
}

// Fills the entry bytes (prefix, value, address) of a slot.
void fill_slot(char *slot, const char *key_val, int32_t dba)
{
    std::memset(slot + 4, 0, static_cast<size_t>(key_ctx.slot_len - 4));
    put16(slot + 4, static_cast<int16_t>(key_ctx.prefix));
    key_copy_value(key_ctx.cfld_ptr, slot + KEY_DATA, key_val);
    put32(slot + KEY_DATA + key_ctx.key_len, dba);
}

// True when the path reaches the node at level lvl through the trailing
// child of every node above it: the node is the rightmost of its level. An
// ancestor no longer in the cache counts as not rightmost (the answer only
// picks a split point, and a probe never reads).
bool rightmost(int lvl)
{
    const KEY_INFO *ki = key_ctx.curkey;
    int saved = db_status;
    bool right = true;
    for (int l = 0; l < lvl && right; ++l) {
        PAGE_ENTRY *pg;
        LOOKUP_ENTRY *lu;
        right = dio_findpg(key_ctx.keyfile, ki->node_path[l].node, PG_NONE, &pg, &lu) == S_OKAY &&
                ki->node_path[l].slot == node_count(pg->buff);
    }
    db_status = saved;
    return right;
}

// Where a full node (S slots) splits, its new entry having gone in at slot:
// the slot that moves up. The middle one, except for an entry appended at the
// right edge of the tree (the last slot of the rightmost node of its level),
// where the node keeps all but its last two slots and the new entry alone
// starts the right node: ascending inserts then leave full nodes behind
// instead of half-full ones. Either split leaves every node at least one slot.
int split_point(int lvl, int slot)
{
    int S = key_ctx.max_slots, mid = key_ctx.mid_slot;
    if (slot != S - 1 || S - 2 <= mid || !rightmost(lvl))
        return mid;
    return S - 2;
}

// Inserts an entry at the path's current level and slot; the slot after it
// gets the right child. A node that fills up splits.
int expand(const char *key_val, int32_t dba, int32_t right)
{
    KEY_INFO *ki = key_ctx.curkey;
    int lvl = ki->level;
    int32_t page = ki->node_path[lvl].node;
    int slot = ki->node_path[lvl].slot;
    if (page < 1)
        return keyerr(427);
    char *node;
    if (dio_get(page, &node, PGHOLD) != S_OKAY)
        return db_status;
    int u = node_count(node);
    if (bad_node(node, page) || u >= key_ctx.max_slots || slot > u) {
        dio_unget(page);
        return keyerr(428);
    }
    int off = NODE_HDR + slot * key_ctx.slot_len;
    open_slots(node, off, 1);
    put32(slot_at(node, slot + 1), right);
    fill_slot(slot_at(node, slot), key_val, dba);
    ++u;
    int st = journal(page, node, 4, 2, 6);
    if (st == S_OKAY)
        st = journal(page, node, off, (u - slot) * key_ctx.slot_len + 4, 7);
    if (st != S_OKAY) {
        dio_touch(page);
        return st;
    }
    if (u == key_ctx.max_slots) {
        int at = split_point(lvl, slot);
        return page == 1 ? split_root(node, at) : split_node(page, node, at);
    }
    return dio_touch(page);
}

// Splits a full inner or leaf node (not the root) around slot mid (see
// split_point) and inserts that entry one level up.
int split_node(int32_t page, char *node, int mid)
{
    KEY_INFO *ki = key_ctx.curkey;
    KEY_CONTEXT saved = key_ctx;
    int Z = key_ctx.slot_len, S = key_ctx.max_slots;
    char mid_val[MAXKEYSIZE + 4];
    char *ms = slot_at(node, mid);
    switch_to_prefix(get16(ms + 4));
    std::memcpy(mid_val, ms + KEY_DATA, static_cast<size_t>(key_ctx.key_len));
    int32_t mid_dba = get32(ms + KEY_DATA + key_ctx.key_len);

    int32_t np;
    if (dio_pzalloc(key_ctx.keyfile, &np) != S_OKAY) {
        int st = db_status;
        dio_touch(page);
        key_ctx = saved;
        return st;
    }
    char *nn;
    if (dio_get(np, &nn, PGHOLD) != S_OKAY) {
        int st = db_status;
        dio_touch(page);
        key_ctx = saved;
        return st;
    }
    int rn = S - mid - 1;
    std::memcpy(nn + NODE_HDR, slot_at(node, mid + 1), static_cast<size_t>(rn * Z + 4));
    set_count(nn, rn);
    clear_tail(nn);
    set_count(node, mid); // the middle slot's child stays as the trailing child
    clear_tail(node);
    int st = journal(page, node, 4, 2, 8);
    if (st == S_OKAY)
        st = journal(np, nn, 4, node_span(rn), 9);
    int t1 = dio_touch(page);
    int t2 = dio_touch(np);
    if (st == S_OKAY)
        st = t1 != S_OKAY ? t1 : t2;
    if (st == S_OKAY) {
        --ki->level;
        st = expand(mid_val, mid_dba, np);
    }
    key_ctx = saved;
    return st;
}

// Splits the full root into two new children around slot mid (see
// split_point); the root keeps that entry.
int split_root(char *node, int mid)
{
    int Z = key_ctx.slot_len, S = key_ctx.max_slots;
    int32_t lp, rp;
    char *ln, *rn;
    int st = dio_pzalloc(key_ctx.keyfile, &lp);
    if (st == S_OKAY)
        st = dio_get(lp, &ln, PGHOLD);
    if (st != S_OKAY) {
        dio_touch(1);
        return st;
    }
    st = dio_pzalloc(key_ctx.keyfile, &rp);
    if (st == S_OKAY)
        st = dio_get(rp, &rn, PGHOLD);
    if (st != S_OKAY) {
        dio_touch(lp);
        dio_touch(1);
        return st;
    }
    std::memcpy(ln + NODE_HDR, node + NODE_HDR, static_cast<size_t>(mid * Z + 4));
    set_count(ln, mid);
    clear_tail(ln);
    int rc = S - mid - 1;
    std::memcpy(rn + NODE_HDR, slot_at(node, mid + 1), static_cast<size_t>(rc * Z + 4));
    set_count(rn, rc);
    clear_tail(rn);
    std::memmove(node + NODE_HDR, slot_at(node, mid), static_cast<size_t>(Z));
    put32(node + NODE_HDR, lp);
    put32(slot_at(node, 1), rp);
    set_count(node, 1);
    clear_tail(node);
    st = journal(lp, ln, 4, node_span(mid), 10);
    if (st == S_OKAY)
        st = journal(rp, rn, 4, node_span(rc), 11);
    if (st == S_OKAY)
        st = journal(1, node, 4, node_span(1), 12);
    int t1 = dio_touch(lp), t2 = dio_touch(rp), t3 = dio_touch(1);
    if (st != S_OKAY)
        return st;
    return t1 != S_OKAY ? t1 : t2 != S_OKAY ? t2 : t3;
}

// Removes the entry at the position; an inner entry is replaced by its
// successor from the leftmost leaf of its right subtree. Underflowing nodes
// borrow from a sibling or merge with it; a root with one entry collapses.
int delete_entry()
{
    KEY_INFO *ki = key_ctx.curkey;
    int Z = key_ctx.slot_len, S = key_ctx.max_slots, mid = key_ctx.mid_slot;
    int lvl = ki->level;
    int32_t page = ki->node_path[lvl].node;
    int slot = ki->node_path[lvl].slot;
    if (page < 1)
        return keyerr(430);
    char *node;
    if (dio_get(page, &node, PGHOLD) != S_OKAY)
        return db_status;
    int u = node_count(node);
    if (u < 1 || u > S || slot >= u) {
        dio_unget(page);
        return keyerr(431);
    }
    int32_t right = child_of(node, slot + 1);
    if (right != -1) {
        // Replace by the successor: leftmost entry of the right subtree.
        ki->node_path[lvl].slot = static_cast<int16_t>(slot + 1);
        int l = lvl;
        int32_t p = right;
        char *leaf;
        for (;;) {
            ++l;
            if (p < 1 || l >= ki->max_lvls) {
                dio_unget(page);
                return keyerr(432);
            }
            if (dio_get(p, &leaf, NOPGHOLD) != S_OKAY)
                return unget_failed(page, db_status);
            if (bad_node(leaf, p)) {
                dio_unget(page);
                return keyerr(433);
            }
            ki->node_path[l].node = p;
            ki->node_path[l].slot = 0;
            int32_t c = child_of(leaf, 0);
            if (c == -1)
                break;
            p = c;
        }
        if (dio_get(p, &leaf, PGHOLD) != S_OKAY)
            return unget_failed(page, db_status);
        if (bad_node(leaf, p) || node_count(leaf) < 1) {
            dio_unget(p);
            dio_unget(page);
            return keyerr(435);
        }
        std::memcpy(slot_at(node, slot) + 4, slot_at(leaf, 0) + 4, static_cast<size_t>(Z - 4));
        int st = journal(page, node, NODE_HDR + slot * Z + 4, Z - 4, 13);
        int ts = dio_touch(page);
        if (st == S_OKAY)
            st = ts;
        if (st != S_OKAY) {
            dio_unget(p);
            return st;
        }
        lvl = l;
        page = p;
        node = leaf;
        slot = 0;
    }

    // Remove the slot (with the child pointer in front of it).
    int off = NODE_HDR + slot * Z;
    close_slots(node, off, 1);
    clear_tail(node);
    int st = journal(page, node, 4, 2, 14);
    for (;;) {
        u = node_count(node);
        if (st == S_OKAY)
            st = journal(page, node, off, (u - slot) * Z + 4, 15);
        if (st != S_OKAY || lvl == 0 || u >= mid) {
            int ts = dio_touch(page);
            return st != S_OKAY ? st : ts;
        }
        // Underflow: look at the parent and a sibling.
        int plvl = lvl - 1;
        int32_t ppage = ki->node_path[plvl].node;
        char *parent;
        if (ppage < 1) {
            dio_touch(page);
            return keyerr(436);
        }
        if (dio_get(ppage, &parent, PGHOLD) != S_OKAY) {
            st = db_status;
            dio_touch(page);
            return st;
        }
        int pc = node_count(parent);
        if (bad_node(parent, ppage)) {
            dio_unget(ppage);
            dio_touch(page);
            return keyerr(437);
        }
        int sep = ki->node_path[plvl].slot;
        int32_t lpage, rpage;
        char *ln, *rn;
        if (sep >= pc) {
            sep = pc - 1;
            lpage = child_of(parent, sep);
            rpage = page;
            rn = node;
            if (int gs = get_sibling(lpage, &ln, ppage, page, 438, 439); gs != S_OKAY)
                return gs;
        } else {
            lpage = page;
            ln = node;
            rpage = child_of(parent, sep + 1);
            if (int gs = get_sibling(rpage, &rn, ppage, page, 440, 441); gs != S_OKAY)
                return gs;
        }
        int lc = node_count(ln), rc = node_count(rn);
        char *sp = slot_at(parent, sep);
        if (lc + 1 + rc >= S) {
            if (lc + 1 < rc) {
                // Rotate left: the separator moves down into L, R's first entry up.
                char *ns = slot_at(ln, lc);
                std::memcpy(ns + 4, sp + 4, static_cast<size_t>(Z - 4));
                put32(slot_at(ln, lc + 1), child_of(rn, 0));
                set_count(ln, lc + 1);
                std::memcpy(sp + 4, slot_at(rn, 0) + 4, static_cast<size_t>(Z - 4));
                close_slots(rn, NODE_HDR, 1);
                clear_tail(rn);
                st = journal(lpage, ln, 4, 2, 21);
                if (st == S_OKAY)
                    st = journal(lpage, ln, NODE_HDR + lc * Z, Z + 4, 22);
                if (st == S_OKAY)
                    st = journal(rpage, rn, 4, node_span(rc - 1), 23);
                if (st == S_OKAY)
                    st = journal(ppage, parent, NODE_HDR + sep * Z, Z, 24);
            } else if (rc + 1 < lc) {
                // Rotate right: the separator moves down into R, L's last entry up.
                open_slots(rn, NODE_HDR, 1);
                std::memcpy(slot_at(rn, 0) + 4, sp + 4, static_cast<size_t>(Z - 4));
                put32(slot_at(rn, 0), child_of(ln, lc));
                std::memcpy(sp + 4, slot_at(ln, lc - 1) + 4, static_cast<size_t>(Z - 4));
                set_count(ln, lc - 1);
                clear_tail(ln);
                st = journal(lpage, ln, 4, 2, 25);
                if (st == S_OKAY)
                    st = journal(rpage, rn, 4, node_span(rc + 1), 26);
                if (st == S_OKAY)
                    st = journal(ppage, parent, NODE_HDR + sep * Z, Z, 27);
            }
            int t1 = dio_touch(lpage), t2 = dio_touch(rpage), t3 = dio_touch(ppage);
            if (st != S_OKAY)
                return st;
            return t1 != S_OKAY ? t1 : t2 != S_OKAY ? t2 : t3;
        }
        if (plvl == 0 && pc == 1) {
            // The root's only entry comes down: the tree loses a level.
            char sepent[MAXKEYSIZE + 16];
            std::memcpy(sepent, sp + 4, static_cast<size_t>(Z - 4));
            std::memcpy(parent + NODE_HDR, ln + NODE_HDR, static_cast<size_t>(lc * Z + 4));
            std::memcpy(slot_at(parent, lc) + 4, sepent, static_cast<size_t>(Z - 4));
            std::memcpy(slot_at(parent, lc + 1), rn + NODE_HDR, static_cast<size_t>(rc * Z + 4));
            set_count(parent, lc + 1 + rc);
            clear_tail(parent);
            set_count(ln, 0);
            set_count(rn, 0);
            clear_tail(ln);
            clear_tail(rn);
            st = journal(lpage, ln, 4, 2, 16);
            if (st == S_OKAY)
                st = journal(rpage, rn, 4, 2, 17);
            if (st == S_OKAY)
                st = journal(ppage, parent, 4, node_span(lc + 1 + rc), 18);
            int t1 = dio_touch(lpage), t2 = dio_touch(rpage), t3 = dio_touch(ppage);
            if (st != S_OKAY)
                return st;
            if (t1 != S_OKAY || t2 != S_OKAY || t3 != S_OKAY)
                return t1 != S_OKAY ? t1 : t2 != S_OKAY ? t2 : t3;
            if (dio_pzdel(key_ctx.keyfile, lpage) != S_OKAY)
                return db_status;
            return dio_pzdel(key_ctx.keyfile, rpage);
        }
        // Merge L, the separator and R into R; L is freed.
        open_slots(rn, NODE_HDR, lc + 1);
        std::memcpy(rn + NODE_HDR, ln + NODE_HDR, static_cast<size_t>(lc * Z + 4));
        std::memcpy(slot_at(rn, lc) + 4, sp + 4, static_cast<size_t>(Z - 4));
        set_count(ln, 0);
        clear_tail(ln);
        st = journal(lpage, ln, 4, 2, 19);
        if (st == S_OKAY)
            st = journal(rpage, rn, 4, node_span(lc + 1 + rc), 20);
        int t1 = dio_touch(rpage), t2 = dio_touch(lpage);
        if (st == S_OKAY)
            st = t1 != S_OKAY ? t1 : t2;
        if (st == S_OKAY && dio_pzdel(key_ctx.keyfile, lpage) != S_OKAY)
            st = db_status;
        if (st != S_OKAY) {
            dio_touch(ppage);
            return st;
        }
        // Take the separator and its child (L) out of the parent; R moves into its place.
        lvl = plvl;
        page = ppage;
        node = parent;
        slot = sep;
        off = NODE_HDR + slot * Z;
        close_slots(node, off, 1);
        clear_tail(node);
        st = journal(page, node, 4, 2, 14);
    }
}

} // namespace
