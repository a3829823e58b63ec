// XDR routines of the repository protocol's records and procedures, and the
// procedure table.
#include "lib/vob/vob_proto.h"

#include <string.h>

#include <array>

// --- Value records -------------------------------------------------------------------------

namespace {

// A text kept in a fixed array of size bytes (terminator included).
bool_t x_fixed_str(XDR *xdrs, char *buf, u_int size)
{
    // Freeing has to stop here: the array is part of its record, and xdr_string under XDR_FREE
    // would hand the pointer to the allocator.
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    // xdr_string measures the text with strlen when encoding, so an array without a terminator
    // would be read past its end.
    if (xdrs->x_op == XDR_ENCODE && memchr(buf, 0, size) == nullptr)
        return FALSE;
    // With a non-null pointer xdr_string decodes in place instead of allocating. The bound leaves
    // room for the terminator: an array of 1024 bytes takes at most 1023 characters.
    char *p = buf;
    return xdr_string(xdrs, &p, size - 1);
}

// The order of the list is the order on the wire; coding stops at the first word that fails.
bool_t x_words(XDR *xdrs, std::initializer_list<uint32_t *> words)
{
    for (uint32_t *w : words)
        if (!xdr_u_int32_t(xdrs, w))
            return FALSE;
    return TRUE;
}

// XDR sends signed and unsigned words as the same four bytes, so negative values survive the cast.
uint32_t *u(int32_t *v) { return reinterpret_cast<uint32_t *>(v); }

} // namespace

bool_t xdr_vob_ckout_t(XDR *xdrs, vob_ckout_t *ck)
{
    return x_words(xdrs, {&ck->elem, &ck->branch, &ck->ver}) && xdr_tbs_uuid_t(xdrs, &ck->view_uuid);
}

bool_t xdr_vob_event_t(XDR *xdrs, vob_event_t *ev)
{
    // The order is the wire format and must not change. Ten words and two 16-byte identifiers make
    // up the 72 bytes of the record.
    return x_words(xdrs, {&ev->word1, &ev->event_num, u(&ev->kind), u(&ev->time), &ev->word5, &ev->obj}) &&
           xdr_tbs_oid_t(xdrs, &ev->obj_oid) && x_words(xdrs, {u(&ev->mtype), &ev->elem}) &&
           xdr_tbs_oid_t(xdrs, &ev->elem_oid) && x_words(xdrs, {&ev->aux, u(&ev->op)});
}

bool_t xdr_vob_event_legacy_t(XDR *xdrs, vob_event_legacy_t *ev)
{
    // The same sequence as the long form without word5, so nine words travel. Decoding one form
    // with the other's routine would shift each field from obj on.
    return x_words(xdrs, {&ev->word1, &ev->event_num, u(&ev->kind), u(&ev->time), &ev->obj}) &&
           xdr_tbs_oid_t(xdrs, &ev->obj_oid) && x_words(xdrs, {u(&ev->mtype), &ev->elem}) &&
           xdr_tbs_oid_t(xdrs, &ev->elem_oid) && x_words(xdrs, {&ev->aux, u(&ev->op)});
}

bool_t xdr_vob_cltxt_prep_t(XDR *xdrs, vob_cltxt_prep_t *p)
{
    return xdr_tbs_oid_t(xdrs, &p->ver_oid) && x_words(xdrs, {u(&p->src_form), u(&p->word)}) &&
           x_fixed_str(xdrs, p->cltxt_pool, sizeof p->cltxt_pool) &&
           x_fixed_str(xdrs, p->cltxt_name, sizeof p->cltxt_name) &&
           x_fixed_str(xdrs, p->src_pool, sizeof p->src_pool) && x_fixed_str(xdrs, p->src_pname, sizeof p->src_pname) &&
           x_fixed_str(xdrs, p->tmgr, sizeof p->tmgr) &&
           x_fixed_str(xdrs, p->cltxt_container, sizeof p->cltxt_container) &&
           x_fixed_str(xdrs, p->src_container, sizeof p->src_container);
}

// All four pairs are freed whatever count says, which lets a half-decoded record be released in
// the same way as a complete one.
bool_t xdr_vob_eacl_info_t(XDR *xdrs, vob_eacl_info_t *info)
{
    if (xdrs->x_op == XDR_FREE) {
        for (vob_eacl_pair_t &pair : info->pairs)
            tbs_sid_acl_free(&pair.acl);
        info->count = 0;
        return TRUE;
    }
    // The pairs are cleared before anything is read. If decoding then fails at the second pair,
    // the later ones hold null handles and not stray values when the record is freed.
    if (xdrs->x_op == XDR_DECODE)
        for (vob_eacl_pair_t &pair : info->pairs)
            pair = {0, TBS_SID_ACL_H_NULL};
    if (!xdr_int32_t(xdrs, &info->count))
        return FALSE;
    // The count is signed and indexes a fixed array, so negative values are refused as well as
    // those above four. Resetting it keeps later readers of the record off the pairs.
    if (info->count < 0 || info->count > VOB_EACL_PAIRS) {
        info->count = 0;
        return FALSE;
    }
    for (int i = 0; i < info->count; i++)
        if (!xdr_int32_t(xdrs, &info->pairs[i].kind) || !xdr_tbs_sid_acl_h(xdrs, &info->pairs[i].acl))
            return FALSE;
    return TRUE;
}

// --- Coder primitives ----------------------------------------------------------------------

bool_t vob_xdr_base::text(char *&s, uint32_t max)
{
    // The bound depends on the direction: max describes the receiving buffer and plays no part
    // when a request or reply is encoded.
    switch (x_->x_op) {
    case XDR_ENCODE:
        return tbs_xdr_string(x_, &s, VOB_TEXT_MAX);
    // A max of 0 is refused first, since max - 1 would wrap around to the largest unsigned value.
    case XDR_DECODE:
        // The terminator needs a byte of the caller's buffer too.
        return max > 0 && xdr_string(x_, &s, max - 1);
    case XDR_FREE:
        break;
    }
    // Freeing checks the length against the bound as well.
    return tbs_xdr_string(x_, &s, ~0u);
}

bool_t vob_xdr_base::list_raw(xdrproc_t fn, u_int size, uint32_t &count, char **v, uint32_t max)
{
    // When decoding, max is the caller's limit. xdr_array allocates the elements if *v is null,
    // fills the caller's array otherwise, and releases them on XDR_FREE.
    const u_int bound = x_->x_op == XDR_DECODE ? max : VOB_BATCH_MAX;
    return xdr_array(x_, v, &count, bound, size, fn);
}

// One count serves both lists, and the whole of a precedes the whole of b: for count 2 the wire
// holds 2, a0, a1, b0, b1. Two xdr_array calls would send the count twice.
bool_t vob_xdr_base::pair_lists(uint32_t &count, uint32_t *&a, uint32_t *&b, uint32_t max)
{
    if (x_->x_op == XDR_FREE) {
        stg_free(a);
        stg_free(b);
        // Cleared so that a second free pass finds nothing to release.
        a = b = nullptr;
        return TRUE;
    }
    if (!xdr_u_int32_t(x_, &count))
        return FALSE;
    // Checked before any allocation or store, because arrays supplied by the caller are filled
    // without another bound.
    if (count > (x_->x_op == XDR_DECODE ? max : VOB_BATCH_MAX))
        return FALSE;
    for (uint32_t **arr : {&a, &b}) {
        // Memory is allocated just for a null pointer. If the second allocation fails, the first
        // array stays attached to the record and the free pass releases it.
        if (x_->x_op == XDR_DECODE && *arr == nullptr && count > 0) {
            *arr = static_cast<uint32_t *>(stg_malloc((int)(count * sizeof(uint32_t))));
            if (*arr == nullptr)
                return FALSE;
        }
        for (uint32_t i = 0; i < count; i++)
            if (!xdr_u_int32_t(x_, &(*arr)[i]))
                return FALSE;
    }
    return TRUE;
}

// An entry travels as cookie, dbid and name. In memory the decoded names lie one after another in
// a single buffer that the entries point into, so freeing takes two blocks and no name is freed by
// itself.
bool_t vob_xdr_base::nsdir_entries(uint32_t &count, vob_nsdir_entry_t *&entries, char *&names, uint32_t entries_max,
                                   uint32_t names_max)
{
    switch (x_->x_op) {
    case XDR_FREE:
        stg_free(entries);
        stg_free(names);
        entries = nullptr;
        names = nullptr;
        return TRUE;
    case XDR_ENCODE:
        if (!xdr_u_int32_t(x_, &count) || count > VOB_BATCH_MAX)
            return FALSE;
        for (uint32_t i = 0; i < count; i++)
            if (!xdr_u_int32_t(x_, &entries[i].cookie) || !xdr_u_int32_t(x_, &entries[i].dbid) ||
                !tbs_xdr_string(x_, &entries[i].name, VOB_TEXT_MAX))
                return FALSE;
        return TRUE;
    case XDR_DECODE:
        break;
    }
    if (!xdr_u_int32_t(x_, &count) || count > entries_max)
        return FALSE;
    if (count == 0)
        return TRUE;
    if (entries == nullptr) {
        entries = static_cast<vob_nsdir_entry_t *>(stg_malloc((int)(count * sizeof(vob_nsdir_entry_t))));
        if (entries == nullptr)
            return FALSE;
    }
    // With names_max 0 and no buffer, names stays null; the first entry then fails the length test
    // below before anything is written.
    if (names == nullptr && names_max > 0) {
        names = static_cast<char *>(stg_malloc((int)names_max));
        if (names == nullptr)
            return FALSE;
    }
    // Bytes of the name buffer taken so far, terminators included. It never exceeds names_max, so
    // the subtraction below can't wrap. With 8 bytes, "abc" takes 4; another 3-character name fits
    // exactly, and one of 4 is refused.
    uint32_t used = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t len = 0;
        if (!xdr_u_int32_t(x_, &entries[i].cookie) || !xdr_u_int32_t(x_, &entries[i].dbid) ||
            !xdr_u_int32_t(x_, &len))
            return FALSE;
        // Each name and its terminator must fit what is left of the buffer.
        if (len >= names_max - used)
            return FALSE;
        // The length was read by hand so that the name can go into the shared buffer; xdr_opaque
        // also consumes the padding to a multiple of four.
        if (!xdr_opaque(x_, names + used, len))
            return FALSE;
        names[used + len] = '\0';
        entries[i].name = names + used;
        used += len + 1;
    }
    return TRUE;
}

// --- Procedure routines ----------------------------------------------------------------------

#define VOB_DEFINE_ROUTINES(n, proc, call, over, back)                                                            \
    bool_t xdr_##proc##_V2_over(XDR *xdrs, proc##_V2_over_t *rec) { return vob_xdr(xdrs, rec); }                  \
    bool_t xdr_##proc##_V2_back(XDR *xdrs, proc##_V2_back_t *rec) { return vob_xdr(xdrs, rec); }
// Each row yields two functions, for request and reply. The stream's x_op decides whether a call
// encodes, decodes or frees.
VOB_PROC_LIST(VOB_DEFINE_ROUTINES)
VOB_PROC_LIST_DIRECT(VOB_DEFINE_ROUTINES)
#undef VOB_DEFINE_ROUTINES

// --- The procedure table ---------------------------------------------------------------------

namespace {

// Numbers with call-layer functions that nothing in the program sends.
constexpr int vobrpc_unsent[] = {20, 22, 23, 51, 53, 75, 76};

// The passes depend on their order: placeholders for all numbers, then the rows over them, and
// last the sent flags, which the rows have just set to true. Slot 0 stays zeroed so that a
// procedure number is its own index.
std::array<vobrpc_proc_t, VOBRPC_NPROCS + 1> make_table()
{
    std::array<vobrpc_proc_t, VOBRPC_NPROCS + 1> t{};
    for (int i = 1; i <= VOBRPC_NPROCS; i++)
        t[i] = {i, "old-rpc", nullptr, nullptr, nullptr, false};
#define VOB_ROW(n, proc, call, over, back)                                                                        \
    t[n] = {n, #proc, #call "_V2", reinterpret_cast<xdrproc_t>(xdr_##proc##_V2_over),                             \
            reinterpret_cast<xdrproc_t>(xdr_##proc##_V2_back), true};
    VOB_PROC_LIST(VOB_ROW)
#undef VOB_ROW
#define VOB_ROW(n, proc, call, over, back)                                                                        \
    t[n] = {n, #proc, nullptr, reinterpret_cast<xdrproc_t>(xdr_##proc##_V2_over),                                 \
            reinterpret_cast<xdrproc_t>(xdr_##proc##_V2_back), true};
    VOB_PROC_LIST_DIRECT(VOB_ROW)
#undef VOB_ROW
    for (int n : vobrpc_unsent)
        t[n].sent = false;
    return t;
}

} // namespace

const vobrpc_proc_t *vobrpc_proc_lookup(int proc)
{
    // Built on the first call and kept for the life of the program, so returned pointers stay
    // valid.
    static const std::array<vobrpc_proc_t, VOBRPC_NPROCS + 1> procs = make_table();
    // A retired number is in range and gets an entry whose routines are null, so a non-null result
    // alone does not mean that the procedure can be coded.
    if (proc < 1 || proc > VOBRPC_NPROCS)
        return nullptr;
    return &procs[proc];
}

#define VOB_COUNT(...) +1
// Each row expands to +1. Adding or retiring a procedure without adjusting the 13 stops the build.
static_assert(0 VOB_PROC_LIST(VOB_COUNT) VOB_PROC_LIST_DIRECT(VOB_COUNT) == VOBRPC_NPROCS - 13,
              "every number but the 13 retired ones has routines");
#undef VOB_COUNT

// A reply that carries a cursor answers a request that sent one, so that the
// cell the request remembered is the one the reply updates.
template <class T>
constexpr bool vob_has_cursor = requires(T t) { t.cursor; };
// Passes when both records have a member named cursor or neither has.
#define VOB_CURSOR_PAIRED(n, proc, call, over, back)                                                              \
    static_assert(vob_has_cursor<proc##_V2_over_t> == vob_has_cursor<proc##_V2_back_t>,                           \
                  #proc ": a cursor in one direction only");
VOB_PROC_LIST(VOB_CURSOR_PAIRED)
VOB_PROC_LIST_DIRECT(VOB_CURSOR_PAIRED)
#undef VOB_CURSOR_PAIRED
