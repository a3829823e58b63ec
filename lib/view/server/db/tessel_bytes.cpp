// Byte strings: the part of a record's text that does not fit its inline
// area, kept as a chain of a DB_BYTES head (56 bytes) and DB_BYTES_MED (57 to
// 228 bytes) or DB_BYTES_SMALL (1 to 56 bytes) pieces connected in order to
// the head's DB_BYTES_SET. The owner record keeps the length; every piece
// keeps the owner's address, which readers check. Also the name hash.
#include <string.h>

#include <algorithm>

#include "lib/tbs/tbs_product.h"
#include "lib/view/server/db/tessel_int.h"

namespace {

// One piece's size by its record type; 0 for a type that is no piece.
int piece_size(int rectype)
{
    // A DB_BYTES head also gives 0, so walk_chain rejects a head that turns up among a set's
    // members.
    return rectype == DB_BYTES_SMALL ? DB_BYTES_SMALL_SIZE : rectype == DB_BYTES_MED ? DB_BYTES_MED_SIZE : 0;
}

// Makes the head current and checks its type.
tbs_status_t head_current(int32_t head)
{
    tbs_status_t st = db_chk(dt_crset(&head, &view_db_task, VDB), "D_CRSET", "DB_BYTES");
    int type = 0;
    if (st == 0)
        st = db_chk(dt_crtype(&type, &view_db_task, VDB), "D_CRTYPE", "DB_BYTES");
    if (st == 0 && type != DB_BYTES)
        st = db_unexpected_type(type, head, TBS_ST_LENSD_ERROR);
    return st;
}

// Walks a chain piece by piece (the head first), handing each piece's bytes
// to visit(bytes, count) for the next min(rest, piece size) bytes of n;
// visit returns false to stop early. Checks types, owners and the length.
template <typename Visit> tbs_status_t walk_chain(int32_t owner, int32_t head, int n, Visit visit)
{
    tbs_status_t st = head_current(head);
    // Head and small pieces are read through this type too, so owner and bytes must lie at the
    // same place in all three records.
    db_bytes_med_t piece; // large enough for every kind of piece
    if (st == 0)
        st = db_chk(dt_recread(&piece, &view_db_task, VDB), "D_RECREAD", "DB_BYTES");
    // Makes the head the set's current owner; the dt_findnm calls below then step through its
    // pieces in order. visit must not move the database position, or the walk loses its place.
    if (st == 0)
        st = db_chk(dt_setor(DB_BYTES_SET, &view_db_task, VDB), "D_SETOR", "DB_BYTES_SET");
    if (st != 0)
        return st;
    int size = DB_BYTES_HEAD_SIZE;
    int rest = n;
    for (;;) {
        if (piece.owner != owner) {
            imsg_print(IMSG_ERROR, &_tessel_db_view_msg_table, TESSEL_MSG_BYTES_OWNER, (long)(uint32_t)piece.owner,
                       (long)(uint32_t)owner);
            return TBS_ST_LENSD_ERROR;
        }
        // For 300 bytes the head gives 56, a DB_BYTES_MED piece 228 and a DB_BYTES_SMALL piece the
        // last 16, so rest runs 300, 244, 16, 0.
        int take = std::min(rest, size);
        // Stopping early counts as success, and the pieces not reached are not checked.
        if (!visit(piece.bytes, take))
            return 0;
        rest -= take;
        int found = dt_findnm(DB_BYTES_SET, &view_db_task, VDB);
        if (found == S_EOS)
            break;
        if (found != S_OKAY)
            return tessel_err("D_FINDNM", "DB_BYTES_SET", found);
        // All n bytes were delivered, yet another piece follows: the chain is longer than the
        // length the owner keeps.
        if (rest == 0) {
            imsg_print(IMSG_ERROR, &_tessel_db_view_msg_table, TESSEL_MSG_BYTES_EXTRA, (long)(uint32_t)owner);
            return TBS_ST_LENSD_ERROR;
        }
        int type = 0;
        st = db_chk(dt_crtype(&type, &view_db_task, VDB), "D_CRTYPE", "DB_BYTES_SET");
        if (st != 0)
            return st;
        size = piece_size(type);
        if (size == 0) {
            int32_t dba = 0;
            db_cur_dba(&dba);
            return db_unexpected_type(type, dba, TBS_ST_EIO);
        }
        st = db_chk(dt_recread(&piece, &view_db_task, VDB), "D_RECREAD", "DB_BYTES_SET");
        if (st != 0)
            return st;
    }
    // The chain ended too soon. The bytes found were already handed to visit, so a reader's buffer
    // is partly filled when this error returns.
    if (rest > 0) {
        imsg_print(IMSG_ERROR, &_tessel_db_view_msg_table, TESSEL_MSG_BYTES_SHORT, (long)(uint32_t)owner);
        return TBS_ST_LENSD_ERROR;
    }
    return 0;
}

void report(int index, tbs_status_t st) { imsg_print(IMSG_ERROR, &_tessel_db_view_msg_table, index, tbs_strerror(st)); }

} // namespace

// Stores the first 56 bytes in the head and the rest in pieces. On success the owner is the
// current record again; on failure the records already made stay, and undoing them is left to the
// caller.
tbs_status_t db_bytes_create(int32_t owner, const char *bytes, int len, int32_t *head)
{
    PFM_ASSERT(len != 0);
    DB_ASSERT_WRITE();
    db_bytes_t first{};
    first.owner = owner;
    int take = std::min(len, DB_BYTES_HEAD_SIZE);
    memcpy(first.bytes, bytes, (size_t)take);
    tbs_status_t st = db_chk(dt_fillnew(DB_BYTES, &first, &view_db_task, VDB), "D_FILLNEW", "DB_BYTES");
    if (st == 0)
        st = db_cur_dba(head);
    // Must precede the loop, because dt_connect links each new piece to the set's current owner.
    if (st == 0)
        st = db_chk(dt_setor(DB_BYTES_SET, &view_db_task, VDB), "D_SETOR", "DB_BYTES_SET");
    for (int done = take; st == 0 && done < len; done += take) {
        int rest = len - done;
        db_bytes_med_t piece{};
        piece.owner = owner;
        // A remainder of 57 bytes or more takes a medium piece, even if it fills only part of it:
        // 116 left make one medium piece, 44 a small one. Unused bytes are zero.
        int type = rest > DB_BYTES_SMALL_SIZE ? DB_BYTES_MED : DB_BYTES_SMALL;
        take = std::min(rest, piece_size(type));
        memcpy(piece.bytes, bytes + done, (size_t)take);
        st = db_chk(dt_fillnew(type, &piece, &view_db_task, VDB), "D_FILLNEW",
                    type == DB_BYTES_MED ? "DB_BYTES_MED" : "DB_BYTES_SMALL");
        if (st == 0)
            st = db_chk(dt_connect(DB_BYTES_SET, &view_db_task, VDB), "D_CONNECT", "DB_BYTES_SET");
    }
    if (st == 0)
        st = db_chk(dt_crset(&owner, &view_db_task, VDB), "D_CRSET", "DB_BYTES");
    if (st != 0)
        report(TESSEL_MSG_BYTES_CREATE, st);
    return st;
}

// Leaves the database positioned in the chain, so a caller that needs its own record afterwards
// must make it current again.
tbs_status_t db_bytes_read(int32_t owner, int32_t head, char *buf, int n)
{
    if (n == 0)
        return 0;
    DB_ASSERT_TRANS();
    int done = 0;
    tbs_status_t st = walk_chain(owner, head, n, [&](const char *bytes, int count) {
        memcpy(buf + done, bytes, (size_t)count);
        done += count;
        return true;
    });
    if (st != 0)
        report(TESSEL_MSG_BYTES_READ, st);
    return st;
}

tbs_status_t db_bytes_cmp(int32_t head, const char *bytes, int n, int *result)
{
    *result = 0;
    if (n == 0)
        return 0;
    DB_ASSERT_TRANS();
    int32_t owner = 0;
    // The owner is not passed in: its record must be current on entry, since this address is
    // checked against every piece visited.
    tbs_status_t st = db_cur_dba(&owner);
    int done = 0;
    if (st == 0)
        st = walk_chain(owner, head, n, [&](const char *piece, int count) {
            *result = memcmp(bytes + done, piece, (size_t)count);
            done += count;
            // The first differing piece ends the walk, and its memcmp sign is the result: positive
            // when the given bytes sort after the stored ones.
            return *result == 0;
        });
    // The owner is made current again only when the bytes are equal; after a difference the
    // position stays in the chain.
    if (st == 0 && *result == 0)
        st = db_chk(dt_crset(&owner, &view_db_task, VDB), "D_CRSET", "DB_BYTES");
    if (st != 0)
        report(TESSEL_MSG_BYTES_CMP, st);
    return st;
}

// A head of 0 means the text had no overflow, so there is nothing to delete and the call succeeds.
tbs_status_t db_bytes_delete(int32_t head)
{
    if (head == 0)
        return 0;
    DB_ASSERT_WRITE();
    db_currency_guard saved;
    tbs_status_t st = saved.status();
    if (st == 0)
        st = head_current(head);
    if (st == 0)
        st = db_chk(dt_setor(DB_BYTES_SET, &view_db_task, VDB), "D_SETOR", "DB_BYTES_SET");
    // Each round removes the first member, so the next one becomes first until S_EOS. The pieces
    // go before the head because they are reached through its set.
    while (st == 0) {
        int found = dt_findfm(DB_BYTES_SET, &view_db_task, VDB);
        if (found == S_EOS)
            break;
        st = db_chk(found, "D_FINDFM", "DB_BYTES_SET");
        if (st == 0)
            st = db_chk(dt_disdel(&view_db_task, VDB), "D_DISDEL", "DB_BYTES_SET");
    }
    // The deletions moved the position away from the head, and dt_delete acts on the current
    // record.
    if (st == 0)
        st = db_chk(dt_crset(&head, &view_db_task, VDB), "D_CRSET", "DB_BYTES");
    if (st == 0)
        st = db_chk(dt_delete(&view_db_task, VDB), "D_DELETE", "DB_BYTES");
    if (st != 0)
        report(TESSEL_MSG_BYTES_DELETE, st);
    return st;
}

// Hands st back unchanged so a caller can log and return in one statement; walk_chain passes
// TBS_ST_EIO for a bad piece, head_current TBS_ST_LENSD_ERROR for a bad head.
tbs_status_t db_unexpected_type(int rectype, int32_t dba, tbs_status_t st)
{
    tbs_log_int_error(TESSEL_SUBSYS, &_tessel_db_view_msg_table, TESSEL_MSG_UNEXPECTED_TYPE, __FILE__, __LINE__, nullptr,
                      rectype, (long)(uint32_t)dba);
    return st;
}

void db_text_put_inline(char *area, int size, const char *text, size_t len)
{
    // Writes no terminator and no padding; bytes of the area past len keep what the caller put
    // there.
    memcpy(area, text, std::min(len, (size_t)size));
}

tbs_status_t db_text_put_overflow(int32_t owner, int size, const char *text, size_t len, int32_t *head)
{
    *head = 0;
    // Text that fits exactly needs no chain, and *head stays 0. With a 40-byte area, 100
    // characters leave 60 for the chain: 56 in the head and 4 in a small piece.
    if (len <= (size_t)size)
        return 0;
    return db_bytes_create(owner, text + size, (int)(len - (size_t)size), head);
}

tbs_status_t db_text_read(int32_t owner, const char *area, int size, size_t len, int32_t head, char *buf)
{
    size_t in_line = std::min(len, (size_t)size);
    memcpy(buf, area, in_line);
    tbs_status_t st = len > in_line ? db_bytes_read(owner, head, buf + in_line, (int)(len - in_line)) : 0;
    // buf needs len + 1 bytes. It is terminated even on failure, when the part after the inline
    // text may be incomplete.
    buf[len] = '\0';
    return st;
}

tbs_status_t db_text_equal(const char *area, int size, size_t stored_len, int32_t head, const char *text, size_t len,
                           bool *equal)
{
    *equal = false;
    size_t in_line = std::min(len, (size_t)size);
    // Different lengths or inline parts settle the answer without reading the chain. Otherwise
    // db_bytes_cmp runs if there is overflow, and needs the owner record to be current.
    if (stored_len != len || memcmp(area, text, in_line) != 0)
        return 0;
    int diff = 0;
    tbs_status_t st = len > in_line ? db_bytes_cmp(head, text + in_line, (int)(len - in_line), &diff) : 0;
    *equal = st == 0 && diff == 0;
    return st;
}

// Rotates the hash left by 5 bits and adds each character: "ab" gives 97, then 97 * 32 + 98 =
// 3202. The signed char cast makes bytes from 0x80 up count as negative whatever the platform's
// plain char is; an empty name gives 0.
uint32_t db_hash_name(const char *name)
{
    uint32_t hash = 0;
    for (const char *p = name; *p != '\0'; ++p)
        hash = ((hash << 5) | (hash >> 27)) + (uint32_t)(int32_t)(signed char)*p;
    return hash;
}
