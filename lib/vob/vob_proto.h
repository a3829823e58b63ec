// The repository protocol (program 390518, version 2, TCP): every
// procedure's request ("over") and reply ("back") record and their XDR
// routines, for both ends of the wire. The records are templates over a
// side: the client side carries the repository handle and cursors through
// xdr_vob_vob_h_t and xdr_vob_cursor_h_t, the serving side (the test double)
// as plain words. Nothing else differs.
//
// Wire layout, in 4-byte XDR units: a request is a zero word, the handle
// (except contact and registration), then the arguments in order; a reply
// is the status, then every result, whatever the status (zeros and empty
// texts when there is nothing to say). Words are unsigned or signed 32-bit;
// uuids and oids, security ids, timevals and attribute records as
// lib/tbs/tbs_xdr.h encodes them; texts as XDR strings; arrays as a count
// and the elements.
//
// Bounds: request strings at most VOB_STR_MAX bytes. A reply's texts and
// arrays are decoded against the buffer size or batch size its request sent
// (the *_max members, which the call layer sets from the request through
// limit()); a longer one fails the decode and nothing is written past that
// size. A reply member preset to the caller's storage is decoded into it;
// one left NULL is allocated and released by XDR_FREE.
#pragma once

#include <rpc/types.h>
#include <rpc/xdr.h>
#include <stddef.h>
#include <stdint.h>

#include "lib/tbs/tbs_xdr.h"
#include "lib/vob/vob_types.h"
#include "lib/vob/vobrpc_clntxdr.h"

#define VOBRPC_NPROCS 87
#define VOB_STR_MAX 1024u       // longest string of a request
#define VOB_TEXT_MAX 65536u     // longest text a reply encodes
#define VOB_BATCH_MAX 65536u    // longest array a reply encodes

// --- Sides -------------------------------------------------------------------------------

// The handle as the serving side sees it in a request.
struct vob_wire_handle_t {
    uint32_t server_handle;
    int32_t group_state;
};

struct vob_client_side {
    typedef vob_vob_h_t *handle_over;
    typedef vob_vob_h_t *handle_back;
    typedef vob_cursor_h_t cursor;
    static bool_t code_handle_over(XDR *x, handle_over *h) { return xdr_vob_vob_h_t(x, h); }
    static bool_t code_handle_back(XDR *x, handle_back *h) { return xdr_vob_vob_h_t(x, h); }
    static bool_t code_cursor(XDR *x, cursor *c) { return xdr_vob_cursor_h_t(x, c); }
};

struct vob_serve_side {
    typedef vob_wire_handle_t handle_over;
    typedef uint32_t handle_back;
    typedef uint32_t cursor;
    static bool_t code_handle_over(XDR *x, handle_over *h)
    {
        return xdr_u_int32_t(x, &h->server_handle) && xdr_int32_t(x, &h->group_state);
    }
    static bool_t code_handle_back(XDR *x, handle_back *h) { return xdr_u_int32_t(x, h); }
    static bool_t code_cursor(XDR *x, cursor *c) { return xdr_u_int32_t(x, c); }
};

// --- Value records -----------------------------------------------------------------------

bool_t xdr_vob_ckout_t(XDR *xdrs, vob_ckout_t *ck);
bool_t xdr_vob_event_t(XDR *xdrs, vob_event_t *ev);
bool_t xdr_vob_event_legacy_t(XDR *xdrs, vob_event_legacy_t *ev);
bool_t xdr_vob_cltxt_prep_t(XDR *xdrs, vob_cltxt_prep_t *prep);
// At most VOB_EACL_PAIRS pairs; XDR_FREE releases the ACLs of the pairs in use.
bool_t xdr_vob_eacl_info_t(XDR *xdrs, vob_eacl_info_t *info);

// --- The coder -----------------------------------------------------------------------------

// One stream and the primitives the records are written in. Each returns
// TRUE or FALSE as an XDR routine does.
class vob_xdr_base {
public:
    explicit vob_xdr_base(XDR *x) : x_(x) {}
    XDR *xdrs() const { return x_; }

    bool_t u32(uint32_t &v) { return xdr_u_int32_t(x_, &v); }
    bool_t i32(int32_t &v) { return xdr_int32_t(x_, &v); }
    bool_t uuid(tbs_uuid_t &v) { return xdr_tbs_uuid_t(x_, &v); }
    bool_t oid(tbs_oid_t &v) { return xdr_tbs_oid_t(x_, &v); }
    bool_t tv(tbs_timeval_t &v) { return xdr_timeval(x_, &v); }
    bool_t fstat(tbs_fstat_db_t &v) { return xdr_tbs_fstat_db_t(x_, &v); }
    template <class T>
    bool_t rec(bool_t (*fn)(XDR *, T *), T &v)
    {
        return fn(x_, &v);
    }
    // A request string (NULL sent as "").
    bool_t str(char *&s) { return tbs_xdr_string(x_, &s, VOB_STR_MAX); }
    // A reply text decoded into a buffer of max bytes (the terminator included).
    bool_t text(char *&s, uint32_t max);
    // Counted array of elements coded by fn, at most max on decode.
    template <class T>
    bool_t list(bool_t (*fn)(XDR *, T *), uint32_t &count, T *&v, uint32_t max)
    {
        return list_raw(reinterpret_cast<xdrproc_t>(fn), sizeof(T), count, reinterpret_cast<char **>(&v), max);
    }
    // Two arrays of one count (count, then both arrays), at most max on decode.
    bool_t pair_lists(uint32_t &count, uint32_t *&a, uint32_t *&b, uint32_t max);
    // Directory entries: count, then {cookie, dbid, name} each; decoded names
    // are packed into names (names_max bytes), entries at most entries_max.
    bool_t nsdir_entries(uint32_t &count, vob_nsdir_entry_t *&entries, char *&names, uint32_t entries_max,
                         uint32_t names_max);
    // A record behind a pointer: present flag, then the record.
    template <class T>
    bool_t pointer(bool_t (*fn)(XDR *, T *), T *&p)
    {
        return xdr_pointer(x_, reinterpret_cast<char **>(&p), sizeof(T), reinterpret_cast<xdrproc_t>(fn));
    }

private:
    bool_t list_raw(xdrproc_t fn, u_int size, uint32_t &count, char **v, uint32_t max);
    XDR *x_;
};

template <class S>
class vob_coder : public vob_xdr_base {
public:
    using vob_xdr_base::vob_xdr_base;
    bool_t handle(typename S::handle_over &h) { return S::code_handle_over(xdrs(), &h); }
    bool_t new_handle(typename S::handle_back &h) { return S::code_handle_back(xdrs(), &h); }
    bool_t cursor(typename S::cursor &c) { return S::code_cursor(xdrs(), &c); }
};

// The XDR routine of any record on its side.
template <class S, template <class> class R>
bool_t vob_xdr(XDR *xdrs, R<S> *rec)
{
    vob_coder<S> c(xdrs);
    return rec->code(c);
}

// --- Request shapes --------------------------------------------------------------------------
// argN are the procedure's word arguments in order (see the list below).

template <class S>
struct vob_h_over {
    uint32_t zero;
    typename S::handle_over handle;
    template <class C>
    bool_t code(C &c) { return c.u32(zero) && c.handle(handle); }
};

template <class S>
struct vob_w1_over : vob_h_over<S> {
    uint32_t arg1;
    template <class C>
    bool_t code(C &c) { return vob_h_over<S>::code(c) && c.u32(arg1); }
};

template <class S>
struct vob_w2_over : vob_h_over<S> {
    uint32_t arg1, arg2;
    template <class C>
    bool_t code(C &c) { return vob_h_over<S>::code(c) && c.u32(arg1) && c.u32(arg2); }
};

template <class S>
struct vob_w1_uuid_over : vob_h_over<S> {
    uint32_t arg1;
    tbs_uuid_t uuid;
    template <class C>
    bool_t code(C &c) { return vob_h_over<S>::code(c) && c.u32(arg1) && c.uuid(uuid); }
};

template <class S>
struct vob_uuid_over : vob_h_over<S> {
    tbs_uuid_t uuid;
    template <class C>
    bool_t code(C &c) { return vob_h_over<S>::code(c) && c.uuid(uuid); }
};

template <class S>
struct vob_oid_over : vob_h_over<S> {
    tbs_oid_t oid;
    template <class C>
    bool_t code(C &c) { return vob_h_over<S>::code(c) && c.oid(oid); }
};

template <class S>
struct vob_w1_str_over : vob_h_over<S> {
    uint32_t arg1;
    char *str;
    template <class C>
    bool_t code(C &c) { return vob_h_over<S>::code(c) && c.u32(arg1) && c.str(str); }
};

// An object and the caller's buffer size for its text.
template <class S>
struct vob_text_over : vob_h_over<S> {
    uint32_t obj;
    uint32_t size;
    template <class C>
    bool_t code(C &c) { return vob_h_over<S>::code(c) && c.u32(obj) && c.u32(size); }
};

// Event readers: mode, the last event number seen, batch size. Mode 1 asks
// for the newest event only, mode 2 for the events after the number given.
#define VOB_EVENTS_NEWEST 1u
#define VOB_EVENTS_AFTER 2u
template <class S>
struct vob_events_over : vob_h_over<S> {
    uint32_t mode;
    uint32_t event_num;
    uint32_t batch;
    template <class C>
    bool_t code(C &c) { return vob_h_over<S>::code(c) && c.u32(mode) && c.u32(event_num) && c.u32(batch); }
};

// Batch readers: the leading word arguments, the cursor, the batch size.
template <class S>
struct vob_batch_over : vob_h_over<S> {
    uint32_t arg1;
    typename S::cursor cursor;
    uint32_t batch;
    template <class C>
    bool_t code(C &c) { return vob_h_over<S>::code(c) && c.u32(arg1) && c.cursor(cursor) && c.u32(batch); }
};

template <class S>
struct vob_batch2_over : vob_h_over<S> {
    uint32_t arg1, arg2;
    typename S::cursor cursor;
    uint32_t batch;
    template <class C>
    bool_t code(C &c)
    {
        return vob_h_over<S>::code(c) && c.u32(arg1) && c.u32(arg2) && c.cursor(cursor) && c.u32(batch);
    }
};

template <class S>
struct vob_cursor_over : vob_h_over<S> {
    typename S::cursor cursor;
    template <class C>
    bool_t code(C &c) { return vob_h_over<S>::code(c) && c.cursor(cursor); }
};

// Contact: the offered revision.
template <class S>
struct vob_contact_over {
    uint32_t zero;
    int32_t revision;
    template <class C>
    bool_t code(C &c) { return c.u32(zero) && c.i32(revision); }
};

// Registration: the replica to open, before any handle exists.
template <class S>
struct vob_register_over {
    uint32_t zero;
    tbs_uuid_t replica_uuid;
    tbs_oid_t vob_oid;
    char *host;
    char *host_pname;
    uint32_t flag;
    template <class C>
    bool_t code(C &c)
    {
        return c.u32(zero) && c.uuid(replica_uuid) && c.oid(vob_oid) && c.str(host) && c.str(host_pname) &&
               c.u32(flag);
    }
};

// 9: derived object's oid, view uuid, reference count change.
template <class S>
struct vob_do_ref_over : vob_h_over<S> {
    tbs_oid_t do_oid;
    tbs_uuid_t view_uuid;
    int32_t change;
    template <class C>
    bool_t code(C &c) { return vob_h_over<S>::code(c) && c.oid(do_oid) && c.uuid(view_uuid) && c.i32(change); }
};

// 47: element, version-id text, time.
template <class S>
struct vob_idstr_time_over : vob_h_over<S> {
    uint32_t elem;
    char *idstr;
    int32_t time;
    template <class C>
    bool_t code(C &c) { return vob_h_over<S>::code(c) && c.u32(elem) && c.str(idstr) && c.i32(time); }
};

// 49: object, its oid, element, flag, buffer size.
template <class S>
struct vob_data_pname_over : vob_h_over<S> {
    uint32_t obj;
    tbs_oid_t oid;
    uint32_t elem;
    uint32_t flag;
    uint32_t size;
    template <class C>
    bool_t code(C &c)
    {
        return vob_h_over<S>::code(c) && c.u32(obj) && c.oid(oid) && c.u32(elem) && c.u32(flag) && c.u32(size);
    }
};

// 54: the preparation record, buffer size.
template <class S>
struct vob_cltxt_cleanup_over : vob_h_over<S> {
    vob_cltxt_prep_t prep;
    uint32_t size;
    template <class C>
    bool_t code(C &c) { return vob_h_over<S>::code(c) && c.rec(xdr_vob_cltxt_prep_t, prep) && c.u32(size); }
};

// 55: version, its oid, element, a word (1), text-mode text or none, buffer size.
template <class S>
struct vob_cltxt_prep_over : vob_h_over<S> {
    uint32_t ver;
    tbs_oid_t oid;
    uint32_t elem;
    uint32_t word;
    char *text_mode;
    uint32_t size;
    template <class C>
    bool_t code(C &c)
    {
        return vob_h_over<S>::code(c) && c.u32(ver) && c.oid(oid) && c.u32(elem) && c.u32(word) &&
               c.str(text_mode) && c.u32(size);
    }
};

// 71: object, attributes wanted, the view's object, text mode.
template <class S>
struct vob_view_info_over : vob_h_over<S> {
    uint32_t obj;
    uint32_t want_fstat;
    uint32_t view_obj;
    uint32_t text_mode;
    template <class C>
    bool_t code(C &c)
    {
        return vob_h_over<S>::code(c) && c.u32(obj) && c.u32(want_fstat) && c.u32(view_obj) && c.u32(text_mode);
    }
};

// 72: as 71 with the object's oid.
template <class S>
struct vob_view_info_oid_over : vob_h_over<S> {
    tbs_oid_t oid;
    uint32_t want_fstat;
    uint32_t view_obj;
    uint32_t text_mode;
    template <class C>
    bool_t code(C &c)
    {
        return vob_h_over<S>::code(c) && c.oid(oid) && c.u32(want_fstat) && c.u32(view_obj) && c.u32(text_mode);
    }
};

// 73: version, its oid, element, text mode, buffer size.
template <class S>
struct vob_cltxt_pname_over : vob_h_over<S> {
    uint32_t ver;
    tbs_oid_t oid;
    uint32_t elem;
    uint32_t text_mode;
    uint32_t size;
    template <class C>
    bool_t code(C &c)
    {
        return vob_h_over<S>::code(c) && c.u32(ver) && c.oid(oid) && c.u32(elem) && c.u32(text_mode) && c.u32(size);
    }
};

// 81: rolemap oid, one further word.
template <class S>
struct vob_oid_w1_over : vob_h_over<S> {
    tbs_oid_t oid;
    uint32_t arg1;
    template <class C>
    bool_t code(C &c) { return vob_h_over<S>::code(c) && c.oid(oid) && c.u32(arg1); }
};

// 84: the caller's credentials as security ids.
template <class S>
struct vob_sid_creds_over : vob_h_over<S> {
    credutl_sid_credentials_t creds;
    template <class C>
    bool_t code(C &c) { return vob_h_over<S>::code(c) && c.rec(xdr_credutl_sid_credentials_t, creds); }
};

// 86: the caller's whole credentials.
template <class S>
struct vob_whole_creds_over : vob_h_over<S> {
    credutl_whole_credentials_t creds;
    template <class C>
    bool_t code(C &c) { return vob_h_over<S>::code(c) && c.rec(xdr_credutl_whole_credentials_t, creds); }
};

// 17: directory version, cookie, name buffer size, entry array length.
template <class S>
struct vob_nsdir_next_over : vob_h_over<S> {
    uint32_t dir;
    uint32_t cookie;
    uint32_t names_size;
    uint32_t entries_len;
    template <class C>
    bool_t code(C &c)
    {
        return vob_h_over<S>::code(c) && c.u32(dir) && c.u32(cookie) && c.u32(names_size) && c.u32(entries_len);
    }
};

// 18: directory version, object, cookie, name buffer size, result array length.
template <class S>
struct vob_nsdir_obj_next_over : vob_h_over<S> {
    uint32_t dir;
    uint32_t obj;
    uint32_t cookie;
    uint32_t names_size;
    uint32_t entries_len;
    template <class C>
    bool_t code(C &c)
    {
        return vob_h_over<S>::code(c) && c.u32(dir) && c.u32(obj) && c.u32(cookie) && c.u32(names_size) &&
               c.u32(entries_len);
    }
};

// --- Reply shapes ----------------------------------------------------------------------------

template <class S>
struct vob_status_back {
    int32_t status;
    template <class C>
    bool_t code(C &c) { return c.i32(status); }
};

// One word result (a dbid, a flag, a number).
template <class S>
struct vob_word_back {
    int32_t status;
    uint32_t value;
    template <class C>
    bool_t code(C &c) { return c.i32(status) && c.u32(value); }
};

template <class S>
struct vob_word2_back {
    int32_t status;
    uint32_t value;
    uint32_t value2;
    template <class C>
    bool_t code(C &c) { return c.i32(status) && c.u32(value) && c.u32(value2); }
};

template <class S>
struct vob_contact_back {
    int32_t status;
    int32_t revision; // the server's revision
    template <class C>
    bool_t code(C &c) { return c.i32(status) && c.i32(revision); }
};

template <class S>
struct vob_register_back {
    int32_t status;
    typename S::handle_back handle;
    template <class C>
    bool_t code(C &c) { return c.i32(status) && c.new_handle(handle); }
};

template <class S>
struct vob_oid_back {
    int32_t status;
    tbs_oid_t oid;
    template <class C>
    bool_t code(C &c) { return c.i32(status) && c.oid(oid); }
};

template <class S>
struct vob_time_back {
    int32_t status;
    tbs_timeval_t time;
    template <class C>
    bool_t code(C &c) { return c.i32(status) && c.tv(time); }
};

template <class S>
struct vob_cursor_back {
    int32_t status;
    typename S::cursor cursor;
    template <class C>
    bool_t code(C &c) { return c.i32(status) && c.cursor(cursor); }
};

// A text bounded by the request's buffer size.
template <class S>
struct vob_text_back {
    int32_t status;
    char *text;
    uint32_t text_max; // not sent: the request's size
    template <class Over>
    void limit(const Over &o) { text_max = o.size; }
    template <class C>
    bool_t code(C &c) { return c.i32(status) && c.text(text, text_max); }
};

template <class S>
struct vob_text_flag_back {
    int32_t status;
    char *text;
    uint32_t flag;
    uint32_t text_max;
    template <class Over>
    void limit(const Over &o) { text_max = o.size; }
    template <class C>
    bool_t code(C &c) { return c.i32(status) && c.text(text, text_max) && c.u32(flag); }
};

template <class S>
struct vob_cltxt_prep_back {
    int32_t status;
    char *text; // an existing cleartext's pathname, empty when none
    vob_cltxt_prep_t prep;
    uint32_t text_max;
    template <class Over>
    void limit(const Over &o) { text_max = o.size; }
    template <class C>
    bool_t code(C &c) { return c.i32(status) && c.text(text, text_max) && c.rec(xdr_vob_cltxt_prep_t, prep); }
};

// A batch of dbids and the cursor to continue from.
template <class S>
struct vob_dbids_back {
    int32_t status;
    typename S::cursor cursor;
    uint32_t count;
    vob_dbid_t *dbids;
    uint32_t dbids_max; // not sent: the request's batch size
    template <class Over>
    void limit(const Over &o) { dbids_max = o.batch; }
    template <class C>
    bool_t code(C &c) { return c.i32(status) && c.cursor(cursor) && c.list(xdr_u_int32_t, count, dbids, dbids_max); }
};

// 15: label types and the versions bearing them, in parallel.
template <class S>
struct vob_label_vers_back {
    int32_t status;
    typename S::cursor cursor;
    uint32_t count;
    vob_dbid_t *labels;
    vob_dbid_t *vers;
    uint32_t max;
    template <class Over>
    void limit(const Over &o) { max = o.batch; }
    template <class C>
    bool_t code(C &c) { return c.i32(status) && c.cursor(cursor) && c.pair_lists(count, labels, vers, max); }
};

template <class S>
struct vob_ckout_back {
    int32_t status;
    vob_ckout_t ckout;
    template <class C>
    bool_t code(C &c) { return c.i32(status) && c.rec(xdr_vob_ckout_t, ckout); }
};

template <class S>
struct vob_ckouts_back {
    int32_t status;
    typename S::cursor cursor;
    uint32_t count;
    vob_ckout_t *ckouts;
    uint32_t ckouts_max;
    template <class Over>
    void limit(const Over &o) { ckouts_max = o.batch; }
    template <class C>
    bool_t code(C &c) { return c.i32(status) && c.cursor(cursor) && c.list(xdr_vob_ckout_t, count, ckouts, ckouts_max); }
};

template <class S>
struct vob_events_legacy_back {
    int32_t status;
    uint32_t count;
    vob_event_legacy_t *events;
    uint32_t events_max;
    template <class Over>
    void limit(const Over &o) { events_max = o.batch; }
    template <class C>
    bool_t code(C &c) { return c.i32(status) && c.list(xdr_vob_event_legacy_t, count, events, events_max); }
};

template <class S>
struct vob_events_back {
    int32_t status;
    uint32_t count;
    vob_event_t *events;
    uint32_t events_max;
    template <class Over>
    void limit(const Over &o) { events_max = o.batch; }
    template <class C>
    bool_t code(C &c) { return c.i32(status) && c.list(xdr_vob_event_t, count, events, events_max); }
};

template <class S>
struct vob_fstat_back {
    int32_t status;
    tbs_fstat_db_t fstat;
    template <class C>
    bool_t code(C &c) { return c.i32(status) && c.fstat(fstat); }
};

// 71 (oid of the object) and 72 (dbid of the object).
template <class S>
struct vob_view_info_back {
    int32_t status;
    tbs_oid_t oid;
    int32_t mtype;
    uint32_t elem;
    tbs_fstat_db_t fstat;
    uint32_t checked_out; // checked out to this view
    template <class C>
    bool_t code(C &c)
    {
        return c.i32(status) && c.oid(oid) && c.i32(mtype) && c.u32(elem) && c.fstat(fstat) && c.u32(checked_out);
    }
};

template <class S>
struct vob_view_info_oid_back {
    int32_t status;
    uint32_t dbid;
    int32_t mtype;
    uint32_t elem;
    tbs_fstat_db_t fstat;
    uint32_t checked_out;
    template <class C>
    bool_t code(C &c)
    {
        return c.i32(status) && c.u32(dbid) && c.i32(mtype) && c.u32(elem) && c.fstat(fstat) && c.u32(checked_out);
    }
};

// 74: the owner's credentials, the caller's once taken.
template <class S>
struct vob_owner_sid_back {
    int32_t status;
    credutl_sid_credentials_t *owner;
    template <class C>
    bool_t code(C &c) { return c.i32(status) && c.pointer(xdr_credutl_sid_credentials_t, owner); }
};

template <class S>
struct vob_eacl_back {
    int32_t status;
    vob_eacl_info_t info;
    tbs_timeval_t acl_time;
    tbs_oid_t policy_oid;
    template <class C>
    bool_t code(C &c)
    {
        return c.i32(status) && c.rec(xdr_vob_eacl_info_t, info) && c.tv(acl_time) && c.oid(policy_oid);
    }
};

// 17 and 18: entries of the batch and the end-of-directory flag.
template <class S>
struct vob_nsdir_back {
    int32_t status;
    uint32_t count;
    vob_nsdir_entry_t *entries;
    char *names;
    uint32_t end;
    uint32_t entries_max;
    uint32_t names_max;
    template <class Over>
    void limit(const Over &o)
    {
        entries_max = o.entries_len;
        names_max = o.names_size;
    }
    template <class C>
    bool_t code(C &c)
    {
        return c.i32(status) && c.nsdir_entries(count, entries, names, entries_max, names_max) && c.u32(end);
    }
};

// --- The procedures --------------------------------------------------------------------------
// X(number, procedure name, call-layer base name, request shape, reply shape),
// with the arguments of the word shapes in order.

#define VOB_PROC_LIST(X)                                                                                           \
    X(1, vobrpc_contact_call, vobrpc_contact_call_with_connect, vob_contact_over, vob_contact_back)                \
    X(2, vob_branch_get_elem, vob_branch_get_elem, vob_w1_over, vob_word_back)             /* branch */            \
    X(3, vob_branch_get_label_ver, vob_branch_get_label_ver, vob_w2_over, vob_word_back)   /* branch, label type */ \
    X(4, vob_branch_get_parent_branch, vob_branch_get_parent_branch, vob_w1_over, vob_word_back) /* branch */      \
    X(5, vob_branch_get_sub_branch, vob_branch_get_sub_branch, vob_w2_over, vob_word_back) /* branch, branch type */ \
    X(6, vob_branch_get_ver, vob_branch_get_ver, vob_w2_over, vob_word_back)           /* branch, version number */ \
    X(7, vob_branch_next_sub_branches, vob_branch_next_sub_branches, vob_batch_over, vob_dbids_back) /* branch */   \
    X(8, vob_branch_next_vers, vob_branch_next_vers, vob_batch_over, vob_dbids_back)   /* branch */                 \
    X(9, vob_do_oid_update_ref, vob_do_oid_update_ref, vob_do_ref_over, vob_status_back)                           \
    X(10, vob_elem_get_branch, vob_elem_get_branch, vob_w2_over, vob_word_back)        /* element, branch type */   \
    X(12, vob_elem_get_main_branch, vob_elem_get_main_branch, vob_w1_over, vob_word_back) /* element */            \
    X(13, vob_elem_idstr_to_version, vob_elem_idstr_to_version, vob_w1_str_over, vob_word_back) /* element, id */  \
    X(15, vob_elem_next_label_vers, vob_elem_next_label_vers, vob_batch_over, vob_label_vers_back) /* element */   \
    X(16, vob_nsdir_lookup_obj, vob_nsdir_lookup_obj, vob_w1_str_over, vob_word_back)  /* dir version, name */      \
    X(19, vob_ob_all_cache_action, vob_ob_all_cache_action, vob_w2_over, vob_status_back) /* action, argument */  \
    X(20, vob_ob_destroy_handle, vob_ob_destroy_handle, vob_h_over, vob_status_back)                              \
    X(21, vob_ob_cursor_close, vob_ob_cursor_close, vob_cursor_over, vob_cursor_back)                             \
    X(22, vob_ob_enable_idle_timeout, vob_ob_enable_idle_timeout, vob_w1_over, vob_status_back) /* flag */        \
    X(23, vob_ob_gen_oid, vob_ob_gen_oid, vob_h_over, vob_oid_back)                                                \
    X(24, vob_ob_get_gen_num, vob_ob_get_gen_num, vob_h_over, vob_word_back)                                       \
    X(25, vob_ob_get_root_nsdir_elem, vob_ob_get_root_nsdir_elem, vob_h_over, vob_word_back)                       \
    X(26, vob_ob_get_time, vob_ob_get_time, vob_h_over, vob_time_back)                                             \
    X(27, vob_ob_get_wk_obj, vob_ob_get_wk_obj, vob_w1_over, vob_word_back)            /* well-known index */       \
    X(28, vob_ob_view_uuid_to_view, vob_ob_view_uuid_to_view, vob_uuid_over, vob_word_back)                        \
    X(32, vob_obj_get_name, vob_obj_get_name, vob_text_over, vob_text_back)            /* object, size */           \
    X(33, vob_obj_get_oid, vob_obj_get_oid, vob_w1_over, vob_oid_back)                 /* object */                 \
    X(34, vob_obj_get_type, vob_obj_get_type, vob_w1_over, vob_word_back)              /* object */                 \
    X(37, vob_obj_next_parent_nsdirs, vob_obj_next_parent_nsdirs, vob_batch2_over, vob_dbids_back) /* obj, flag */  \
    X(38, vob_obj_oid_to_dbid, vob_obj_oid_to_dbid, vob_oid_over, vob_word_back)                                   \
    X(39, vob_obj_resolve, vob_obj_resolve, vob_w1_str_over, vob_word_back)            /* meta type, name */        \
    X(40, vob_slink_get_text, vob_slink_get_text, vob_text_over, vob_text_back)        /* link, size */             \
    X(41, vob_type_get_occurs, vob_type_get_occurs, vob_w1_over, vob_word_back)        /* type */                   \
    X(42, vob_ver_get_branch, vob_ver_get_branch, vob_w1_over, vob_word_back)          /* version */                \
    X(44, vob_ver_get_ver_num, vob_ver_get_ver_num, vob_w1_over, vob_word_back)        /* version */                \
    X(45, vob_branch_get_ckout_ver, vob_branch_get_ckout_ver, vob_w1_uuid_over, vob_word_back) /* branch, view */  \
    X(47, vob_elem_idstr_time_to_version, vob_elem_idstr_time_to_version, vob_idstr_time_over, vob_word2_back)     \
    X(48, vob_ver_next_labels, vob_ver_next_labels, vob_batch_over, vob_dbids_back)    /* version */                \
    X(49, vob_obj_get_data_pname, vob_obj_get_data_pname, vob_data_pname_over, vob_text_back)                     \
    X(51, vob_ob_start_op_group, vob_ob_start_op_group, vob_h_over, vob_status_back)                               \
    X(52, vob_ob_stop_op_group, vob_ob_stop_op_group, vob_h_over, vob_status_back)                                 \
    X(53, vob_ob_stop_op_group_next, vob_ob_stop_op_group_next, vob_h_over, vob_status_back)                       \
    X(54, vob_ver_construct_cltxt_cleanup, vob_ver_construct_cltxt_cleanup, vob_cltxt_cleanup_over, vob_text_back) \
    X(55, vob_ver_construct_cltxt_prep_suf, vob_ver_construct_cltxt_prep_suf, vob_cltxt_prep_over,                \
      vob_cltxt_prep_back)                                                                                         \
    X(56, vob_ob_what_changed_legacy, vob_ob_what_changed_legacy, vob_events_over, vob_events_legacy_back)            \
    X(57, vob_elem_is_text_file, vob_elem_is_text_file, vob_w1_over, vob_word_back)    /* element */                \
    X(58, vob_ob_register_replica, vob_ob_register_replica_with_connect, vob_register_over, vob_register_back)    \
    X(59, vob_ob_is_replicated, vob_ob_is_replicated, vob_h_over, vob_word_back)                                   \
    X(63, vob_ob_is_pc_line_count, vob_ob_is_pc_line_count, vob_h_over, vob_word_back)                             \
    X(64, vob_work_view_has_work, vob_work_view_has_work, vob_w1_over, vob_word_back)  /* view's object */          \
    X(65, vob_hlink_view_has_hlink, vob_hlink_view_has_hlink, vob_w1_over, vob_word_back) /* view's object */      \
    X(66, vob_vermap_get_info, vob_vermap_get_info, vob_w1_over, vob_word_back)        /* type */                   \
    X(67, vob_elem_get_ckout, vob_elem_get_ckout, vob_w1_uuid_over, vob_ckout_back)    /* element, view */          \
    X(68, vob_elem_next_ckouts, vob_elem_next_ckouts, vob_batch_over, vob_ckouts_back) /* element */                \
    X(69, vob_ver_get_ckout_info, vob_ver_get_ckout_info, vob_w1_over, vob_ckout_back) /* version */                \
    X(70, vob_obj_get_fstat_db, vob_obj_get_fstat_db, vob_w2_over, vob_fstat_back)     /* object, text mode */      \
    X(71, vob_obj_get_view_info, vob_obj_get_view_info, vob_view_info_over, vob_view_info_back)                    \
    X(72, vob_obj_get_view_info_by_oid, vob_obj_get_view_info_by_oid, vob_view_info_oid_over,                      \
      vob_view_info_oid_back)                                                                                      \
    X(73, vob_ver_construct_cltxt_pname, vob_ver_construct_cltxt_pname, vob_cltxt_pname_over, vob_text_flag_back)  \
    X(74, vob_ob_get_vob_owner_sid, vob_ob_get_vob_owner_sid_rpc, vob_h_over, vob_owner_sid_back)                  \
    X(75, vob_ob_close_resources, vob_ob_close_resources, vob_h_over, vob_status_back)                             \
    X(76, vobrpc_exit, vobrpc_exit, vob_h_over, vob_status_back)                                                   \
    X(77, vob_obj_is_readable, vob_obj_is_readable, vob_w1_over, vob_word_back)        /* object */                 \
    X(78, vob_ob_is_enforcing_acls, vob_ob_is_enforcing_acls, vob_w1_over, vob_word_back) /* meta type */          \
    X(79, vob_nsdir_is_view_writable, vob_nsdir_is_view_writable, vob_w1_over, vob_word_back) /* directory */      \
    X(80, vob_nsdir_is_searchable, vob_nsdir_is_searchable, vob_w1_over, vob_word_back) /* directory */             \
    X(81, vob_rolemap_get_effective_acl_info_by_oid, vob_rolemap_get_effective_acl_info_by_oid, vob_oid_w1_over,  \
      vob_eacl_back)                                                                                               \
    X(82, vob_obj_get_rolemap_oid, vob_obj_get_rolemap_oid, vob_w2_over, vob_oid_back) /* object, flag */          \
    X(83, vob_ob_what_changed, vob_ob_what_changed, vob_events_over, vob_events_back)                                  \
    X(84, vob_ob_check_vob_access, vob_ob_check_vob_access, vob_sid_creds_over, vob_word_back)                     \
    X(85, vob_obj_next_parent_nsdir_vers_byelem, vob_obj_next_parent_nsdir_vers_byelem, vob_batch2_over,          \
      vob_dbids_back) /* element, directory element */                                                             \
    X(86, vob_ob_check_vob_access_whole, vob_ob_check_vob_access_whole, vob_whole_creds_over, vob_word_back)     \
    X(87, vob_ob_next_objs, vob_ob_next_objs, vob_batch_over, vob_dbids_back) /* meta type (this project's own) */

// The directory entry readers: routines, but no call-layer function.
#define VOB_PROC_LIST_DIRECT(X)                                                                                    \
    X(17, vob_nsdir_next_entries, vob_nsdir_next_entries, vob_nsdir_next_over, vob_nsdir_back)                     \
    X(18, vob_nsdir_obj_next_entries, vob_nsdir_obj_next_entries, vob_nsdir_obj_next_over, vob_nsdir_back)

// Client-side record types and routines: <procedure>_V2_over_t and
// _V2_back_t, xdr_<procedure>_V2_over and xdr_<procedure>_V2_back.
#define VOB_DECLARE_ROUTINES(n, proc, call, over, back)                                                           \
    typedef over<vob_client_side> proc##_V2_over_t;                                                               \
    typedef back<vob_client_side> proc##_V2_back_t;                                                               \
    bool_t xdr_##proc##_V2_over(XDR *xdrs, proc##_V2_over_t *rec);                                                \
    bool_t xdr_##proc##_V2_back(XDR *xdrs, proc##_V2_back_t *rec);
VOB_PROC_LIST(VOB_DECLARE_ROUTINES)
VOB_PROC_LIST_DIRECT(VOB_DECLARE_ROUTINES)
#undef VOB_DECLARE_ROUTINES

// Copies a request's buffer and batch sizes into the bounds of its reply,
// for replies that have any.
template <class Over, class Back>
void vob_limit(const Over &over, Back &back)
{
    if constexpr (requires { back.limit(over); })
        back.limit(over);
}

// --- The procedure table ---------------------------------------------------------------------

// One procedure number: its name (the statistics name; "old-rpc" for a
// retired number), its call-layer function's name (NULL when it has none),
// its routines (NULL for a retired number), and whether the program sends it.
struct vobrpc_proc_t {
    int proc;
    const char *name;
    const char *call_name;
    xdrproc_t xdr_over;
    xdrproc_t xdr_back;
    bool sent;
};

// The row of a number 1 to 87, or NULL.
const vobrpc_proc_t *vobrpc_proc_lookup(int proc);
