// One wrapper per repository procedure: each fills its request and names
// the results it copies out; vob_run does the rest.
#include "lib/vob/vob_wrap.h"

namespace {

// The shapes that recur: one word out, a text out, a batch of dbids out.
template <int N>
tbs_status_t word_call(vob_call_t<N> &c, auto *out)
{
    // The call is made even when out is null; vob_out then drops the value and the caller learns
    // just the status. A non-null out gets rp.value cast to its own type, which lets one helper
    // serve dbids, ints and unsigned words.
    return vob_run(c, [&](auto &rp) { vob_out(out, rp.value); });
}

// The caller must already have put vob_size(size) into the request, because this helper uses size
// for the copy alone. The two have to agree: the text is held to the size that was sent, and out
// is filled on the strength of it.
template <int N>
tbs_status_t text_call(vob_call_t<N> &c, int size, char *out)
{
    // A null text in the reply becomes an empty string in out, while a size of zero or less leaves
    // out untouched.
    return vob_run(c, [&](auto &rp) { vob_out_text(out, size, rp.text); });
}

// Shared tail of the readers that return one array of dbids. The wrapper sets its own arguments
// first, since the call goes out from here. out needs room for batch elements: with batch 100 and
// a reply of 3, three dbids are copied and *count becomes 3.
template <int N>
tbs_status_t dbids_call(vob_call_t<N> &c, vob_cursor_h_t *cursor, int batch, vob_dbid_t *out, int *count)
{
    c.req.batch = vob_size(batch);
    // Has to come before vob_run, which sends req.cursor and settles the caller's variable on
    // every way out. With a null cursor variable the request carries a null cursor and the one in
    // the reply is freed, so the reading cannot be continued.
    c.use_cursor(cursor);
    return vob_run(c, [&](auto &rp) {
        vob_out_array(out, rp.dbids, rp.count);
        // Written apart from the array, so a caller may pass a null out and still learn how many
        // elements came.
        vob_out(count, rp.count);
    });
}

} // namespace

// --- Contact and registration (before a handle exists) ----------------------------------------

tbs_status_t vobrpc_contact_call_with_connect(int revision, int *server_revision, CLIENT *client)
{
    // There is no handle yet, so vob_run works on the client given as its last argument, and an
    // RPC failure is mapped by the registration error hook instead of the one that takes a handle.
    vob_call_t<1> c(nullptr);
    c.req.revision = revision;
    return vob_run(c, [&](auto &rp) { vob_out(server_revision, rp.revision); }, client);
}

tbs_status_t vob_ob_register_replica_with_connect(const tbs_uuid_t *replica_uuid, const tbs_oid_t *vob_oid,
                                                  const char *host, const char *host_pname, int flag,
                                                  vob_vob_h_t **handle, CLIENT *client)
{
    // replica_uuid and vob_oid are copied into the request and must not be null. The two strings
    // are not copied: the request borrows the caller's pointers, and the casts merely drop the
    // const that its fields lack.
    vob_call_t<58> c(nullptr);
    c.req.replica_uuid = *replica_uuid;
    c.req.vob_oid = *vob_oid;
    c.req.host = const_cast<char *>(host);
    c.req.host_pname = const_cast<char *>(host_pname);
    c.req.flag = (uint32_t)flag;
    // Stays null when a hook refuses or the RPC fails, as the copy step does not run then. *handle
    // is therefore set on every path, to null in those cases.
    vob_vob_h_t *made = nullptr;
    const tbs_status_t st = vob_run(
        c,
        [&](auto &rp) {
            // Clearing the reply's field leaves a single owner of the handle. The copy step runs
            // before the reply's status is looked at, so a handle that arrives together with an
            // error status is passed on as well.
            made = rp.handle;
            rp.handle = nullptr;
        },
        client);
    // The reply's handle is not freed with the reply: it is the caller's, or freed here.
    if (handle != nullptr)
        *handle = made;
    else
        stg_free(made);
    return st;
}

// --- Values ------------------------------------------------------------------------------------

#define VOB_W1(n, name, a1, out_t)                                                                                \
    tbs_status_t name(vob_vob_h_t *h, vob_dbid_t a1, out_t *out)                                                  \
    {                                                                                                             \
        vob_call_t<n> c(h);                                                                                       \
        c.req.arg1 = a1;                                                                                          \
        return word_call(c, out);                                                                                 \
    }
// The second argument goes out as an unsigned word, so a negative int travels as its 32-bit
// pattern: a ver_num of -1 is sent as 4294967295.
#define VOB_W2(n, name, a1, a2_t, a2, out_t)                                                                      \
    tbs_status_t name(vob_vob_h_t *h, vob_dbid_t a1, a2_t a2, out_t *out)                                         \
    {                                                                                                             \
        vob_call_t<n> c(h);                                                                                       \
        c.req.arg1 = a1;                                                                                          \
        c.req.arg2 = (uint32_t)a2;                                                                                \
        return word_call(c, out);                                                                                 \
    }
// For procedures whose request needs nothing beyond the handle, which the vob_call_t constructor
// fills in.
#define VOB_W0(n, name, out_t)                                                                                    \
    tbs_status_t name(vob_vob_h_t *h, out_t *out)                                                                 \
    {                                                                                                             \
        vob_call_t<n> c(h);                                                                                       \
        return word_call(c, out);                                                                                 \
    }

// The number in each row picks everything else: the request and reply types, the call function and
// the hooks all hang on it. A wrong number that still has arg1 and value would compile and call
// another procedure. The last column is the type the caller receives, to which vob_out casts the
// reply's word.
VOB_W1(2, vob_branch_get_elem, branch, vob_dbid_t)
VOB_W2(3, vob_branch_get_label_ver, branch, vob_dbid_t, lbtype, vob_dbid_t)
VOB_W1(4, vob_branch_get_parent_branch, branch, vob_dbid_t)
VOB_W2(5, vob_branch_get_sub_branch, branch, vob_dbid_t, brtype, vob_dbid_t)
VOB_W2(6, vob_branch_get_ver, branch, int, ver_num, vob_dbid_t)
VOB_W2(10, vob_elem_get_branch, elem, vob_dbid_t, brtype, vob_dbid_t)
VOB_W1(12, vob_elem_get_main_branch, elem, vob_dbid_t)
VOB_W0(24, vob_ob_get_gen_num, uint32_t)
VOB_W0(25, vob_ob_get_root_nsdir_elem, vob_dbid_t)
VOB_W1(34, vob_obj_get_type, obj, vob_dbid_t)
VOB_W1(41, vob_type_get_occurs, type, uint32_t)
VOB_W1(42, vob_ver_get_branch, ver, vob_dbid_t)
VOB_W1(44, vob_ver_get_ver_num, ver, int)
VOB_W1(57, vob_elem_is_text_file, elem, int)
VOB_W0(59, vob_ob_is_replicated, int)
VOB_W0(63, vob_ob_is_pc_line_count, int)
VOB_W1(64, vob_work_view_has_work, view_obj, int)
VOB_W1(65, vob_hlink_view_has_hlink, view_obj, int)
VOB_W1(66, vob_vermap_get_info, type, uint32_t)
VOB_W1(77, vob_obj_is_readable, obj, int)
VOB_W1(79, vob_nsdir_is_view_writable, dir, int)
VOB_W1(80, vob_nsdir_is_searchable, dir, int)

#undef VOB_W0
#undef VOB_W1
#undef VOB_W2

tbs_status_t vob_ob_get_wk_obj(vob_vob_h_t *h, int index, vob_dbid_t *obj)
{
    // Written out by hand because VOB_W1 fixes the type of the first argument as vob_dbid_t, and
    // here it is an int.
    vob_call_t<27> c(h);
    c.req.arg1 = (uint32_t)index;
    return word_call(c, obj);
}

tbs_status_t vob_ob_is_enforcing_acls(vob_vob_h_t *h, int mtype, int *flag)
{
    vob_call_t<78> c(h);
    c.req.arg1 = (uint32_t)mtype;
    return word_call(c, flag);
}

tbs_status_t vob_elem_idstr_to_version(vob_vob_h_t *h, vob_dbid_t elem, const char *idstr, vob_dbid_t *ver)
{
    // idstr is borrowed for the length of the call, not copied, so it has to stay valid until the
    // wrapper returns.
    vob_call_t<13> c(h);
    c.req.arg1 = elem;
    c.req.str = const_cast<char *>(idstr);
    return word_call(c, ver);
}

tbs_status_t vob_nsdir_lookup_obj(vob_vob_h_t *h, vob_dbid_t dir, const char *name, vob_dbid_t *elem)
{
    vob_call_t<16> c(h);
    c.req.arg1 = dir;
    c.req.str = const_cast<char *>(name);
    return word_call(c, elem);
}

tbs_status_t vob_obj_resolve(vob_vob_h_t *h, int mtype, const char *name, vob_dbid_t *dbid)
{
    // The same request shape as the name lookup in a directory, but arg1 carries the mtype instead
    // of a dbid.
    vob_call_t<39> c(h);
    c.req.arg1 = (uint32_t)mtype;
    c.req.str = const_cast<char *>(name);
    return word_call(c, dbid);
}

tbs_status_t vob_ob_view_uuid_to_view(vob_vob_h_t *h, const tbs_uuid_t *view_uuid, vob_dbid_t *view_obj)
{
    // The uuid is copied by value, so view_uuid must point to a record; there is no null form of
    // this argument.
    vob_call_t<28> c(h);
    c.req.uuid = *view_uuid;
    return word_call(c, view_obj);
}

tbs_status_t vob_obj_oid_to_dbid(vob_vob_h_t *h, const tbs_oid_t *oid, vob_dbid_t *dbid)
{
    vob_call_t<38> c(h);
    c.req.oid = *oid;
    return word_call(c, dbid);
}

tbs_status_t vob_branch_get_ckout_ver(vob_vob_h_t *h, vob_dbid_t branch, const tbs_uuid_t *view_uuid,
                                      vob_dbid_t *ver)
{
    vob_call_t<45> c(h);
    c.req.arg1 = branch;
    c.req.uuid = *view_uuid;
    return word_call(c, ver);
}

tbs_status_t vob_elem_idstr_time_to_version(vob_vob_h_t *h, vob_dbid_t elem, const char *idstr, int time,
                                            vob_dbid_t *ver, uint32_t *word)
{
    // The reply has two words, which word_call cannot deliver, so the copying is spelled out.
    // Either output may be null without affecting the other.
    vob_call_t<47> c(h);
    c.req.elem = elem;
    c.req.idstr = const_cast<char *>(idstr);
    c.req.time = time;
    return vob_run(c, [&](auto &rp) {
        vob_out(ver, rp.value);
        vob_out(word, rp.value2);
    });
}

tbs_status_t vob_ob_check_vob_access(vob_vob_h_t *h, const credutl_sid_credentials_t *creds, int *flag)
{
    vob_call_t<84> c(h);
    c.req.creds = *creds;
    return word_call(c, flag);
}

tbs_status_t vob_ob_check_vob_access_whole(vob_vob_h_t *h, const credutl_whole_credentials_t *creds, int *flag)
{
    vob_call_t<86> c(h);
    // The caller's record, shared until the before hook puts the mapped one in its place.
    c.req.creds = *creds;
    // Once the before hook has run, c.req.creds is the mapped record, and it is freed after the
    // call: by vob_run when the RPC fails, by the after hook otherwise. If the caller's record
    // were still there at that point, its contents would be freed under the caller.
    return word_call(c, flag);
}

// --- Status only -------------------------------------------------------------------------------

tbs_status_t vob_do_oid_update_ref(vob_vob_h_t *h, const tbs_oid_t *do_oid, const tbs_uuid_t *view_uuid, int change)
{
    // This procedure has its own before and after hooks, which are handed this request. All three
    // fields must be set before vob_run, since the before hook is the first thing it calls.
    vob_call_t<9> c(h);
    c.req.do_oid = *do_oid;
    c.req.view_uuid = *view_uuid;
    c.req.change = change;
    // The copy step is empty because the status is the whole result; vob_run reads it from the
    // reply itself.
    return vob_run(c, [](auto &) {});
}

tbs_status_t vob_ob_all_cache_action(vob_vob_h_t *h, int action, int arg)
{
    vob_call_t<19> c(h);
    c.req.arg1 = (uint32_t)action;
    c.req.arg2 = (uint32_t)arg;
    return vob_run(c, [](auto &) {});
}

tbs_status_t vob_ob_stop_op_group(vob_vob_h_t *h)
{
    // Has its own before hook but the common after hook. When the before hook returns nonzero,
    // nothing is sent and the status it stored is the result, so a return from here does not prove
    // that the server was called.
    vob_call_t<52> c(h);
    return vob_run(c, [](auto &) {});
}

tbs_status_t vob_ob_cursor_close(vob_vob_h_t *h, vob_cursor_h_t *cursor)
{
    vob_call_t<21> c(h);
    // The cursor is both input and output here. The caller's variable ends up with whatever the
    // reply left: null if decoding freed the cell, the same cursor if no reply came. A caller
    // should test the variable afterwards and not keep a second copy of the pointer.
    c.use_cursor(cursor);
    return vob_run(c, [](auto &) {});
}

// --- Records -----------------------------------------------------------------------------------

tbs_status_t vob_ob_get_time(vob_vob_h_t *h, tbs_timeval_t *time)
{
    vob_call_t<26> c(h);
    // For records the cast in vob_out is to the same type, so this is a plain structure copy into
    // the caller's variable.
    return vob_run(c, [&](auto &rp) { vob_out(time, rp.time); });
}

tbs_status_t vob_obj_get_oid(vob_vob_h_t *h, vob_dbid_t obj, tbs_oid_t *oid)
{
    vob_call_t<33> c(h);
    c.req.arg1 = obj;
    return vob_run(c, [&](auto &rp) { vob_out(oid, rp.oid); });
}

tbs_status_t vob_obj_get_rolemap_oid(vob_vob_h_t *h, vob_dbid_t obj, int flag, tbs_oid_t *rolemap)
{
    vob_call_t<82> c(h);
    c.req.arg1 = obj;
    c.req.arg2 = (uint32_t)flag;
    return vob_run(c, [&](auto &rp) { vob_out(rolemap, rp.oid); });
}

tbs_status_t vob_elem_get_ckout(vob_vob_h_t *h, vob_dbid_t elem, const tbs_uuid_t *view_uuid, vob_ckout_t *ckout)
{
    vob_call_t<67> c(h);
    c.req.arg1 = elem;
    c.req.uuid = *view_uuid;
    // Like the other outputs, the record is copied whatever status the reply carries. It is left
    // alone when a hook refuses or the RPC fails, so callers should check the status before
    // reading it.
    return vob_run(c, [&](auto &rp) { vob_out(ckout, rp.ckout); });
}

tbs_status_t vob_ver_get_ckout_info(vob_vob_h_t *h, vob_dbid_t ver, vob_ckout_t *ckout)
{
    vob_call_t<69> c(h);
    c.req.arg1 = ver;
    return vob_run(c, [&](auto &rp) { vob_out(ckout, rp.ckout); });
}

tbs_status_t vob_obj_get_fstat_db(vob_vob_h_t *h, vob_dbid_t obj, int text_mode, tbs_fstat_db_t *fstat)
{
    vob_call_t<70> c(h);
    c.req.arg1 = obj;
    c.req.arg2 = (uint32_t)text_mode;
    return vob_run(c, [&](auto &rp) { vob_out(fstat, rp.fstat); });
}

namespace {

// 71 and 72: the object (its oid, or its dbid) and what the view needs of it.
template <int N, class Id>
tbs_status_t view_info_call(vob_call_t<N> &c, int want_fstat, vob_dbid_t view_obj, int text_mode, Id *id, int *mtype,
                            vob_dbid_t *elem, tbs_fstat_db_t *fstat, int *checked_out)
{
    // The object itself is not set here: the two procedures name it in different fields, so each
    // wrapper fills in its own before calling.
    c.req.want_fstat = (uint32_t)want_fstat;
    c.req.view_obj = view_obj;
    c.req.text_mode = (uint32_t)text_mode;
    return vob_run(c, [&](auto &rp) {
        // The caller gets the identity it did not have: 71 was sent a dbid and returns the oid, 72
        // was sent an oid and returns the dbid. The choice is made at compile time because id has
        // a different type in each case, and the other branch could not be compiled.
        if constexpr (N == 71)
            vob_out(id, rp.oid);
        else
            vob_out(id, rp.dbid);
        vob_out(mtype, rp.mtype);
        vob_out(elem, rp.elem);
        // Copied whatever want_fstat was. A caller that passes 0 for it but a non-null fstat has
        // its record overwritten with what the reply holds.
        vob_out(fstat, rp.fstat);
        vob_out(checked_out, rp.checked_out);
    });
}

} // namespace

tbs_status_t vob_obj_get_view_info(vob_vob_h_t *h, vob_dbid_t obj, int want_fstat, vob_dbid_t view_obj,
                                   int text_mode, tbs_oid_t *oid, int *mtype, vob_dbid_t *elem,
                                   tbs_fstat_db_t *fstat, int *checked_out)
{
    vob_call_t<71> c(h);
    c.req.obj = obj;
    return view_info_call(c, want_fstat, view_obj, text_mode, oid, mtype, elem, fstat, checked_out);
}

tbs_status_t vob_obj_get_view_info_by_oid(vob_vob_h_t *h, const tbs_oid_t *oid, int want_fstat,
                                          vob_dbid_t view_obj, int text_mode, vob_dbid_t *dbid, int *mtype,
                                          vob_dbid_t *elem, tbs_fstat_db_t *fstat, int *checked_out)
{
    vob_call_t<72> c(h);
    c.req.oid = *oid;
    return view_info_call(c, want_fstat, view_obj, text_mode, dbid, mtype, elem, fstat, checked_out);
}

tbs_status_t vob_rolemap_get_effective_acl_info_by_oid(vob_vob_h_t *h, const tbs_oid_t *rolemap, int arg,
                                                       vob_eacl_info_t *info, tbs_timeval_t *acl_time,
                                                       tbs_oid_t *policy_oid)
{
    // *info is overwritten without being released, so a caller that reuses the record must first
    // release the ACLs from the earlier call.
    vob_call_t<81> c(h);
    c.req.oid = *rolemap;
    c.req.arg1 = (uint32_t)arg;
    return vob_run(c, [&](auto &rp) {
        // A caller that passes a null info leaves the ACLs in the reply, and vob_release frees
        // them with it.
        if (info != nullptr) {
            // The ACLs change hands: the reply no longer frees them.
            *info = rp.info;
            // The structure copy above duplicated the ACL handles, so the reply's must be cleared
            // or both sides would own them. The loop covers the whole pairs array, not just the
            // first count entries, and has to follow the copy: clearing first would hand the
            // caller null handles.
            for (vob_eacl_pair_t &pair : rp.info.pairs)
                pair.acl = TBS_SID_ACL_H_NULL;
            rp.info.count = 0;
        }
        vob_out(acl_time, rp.acl_time);
        vob_out(policy_oid, rp.policy_oid);
    });
}

tbs_status_t vob_ob_get_vob_owner_sid_rpc(vob_vob_h_t *h, credutl_sid_credentials_t **owner)
{
    vob_call_t<74> c(h);
    // The copy step returns nothing to vob_run, so a failed allocation is carried out in this
    // variable.
    tbs_status_t copied = 0;
    const tbs_status_t st = vob_run(c, [&](auto &rp) {
        if (owner == nullptr)
            return;
        *owner = nullptr;
        // An absent owner leaves *owner null without an error of its own, so a zero status is not
        // enough: callers must also test the pointer.
        if (rp.owner == nullptr)
            return;
        // Handed out from the heap wrappers, as every block the caller frees.
        *owner = static_cast<credutl_sid_credentials_t *>(stg_malloc(sizeof(credutl_sid_credentials_t)));
        if (*owner == nullptr)
            copied = TBS_ST_SYNCMGR_NOMEM;
        else
            **owner = *rp.owner;
    });
    // The status of the call takes precedence over the allocation failure. As the copy step also
    // runs for a reply with an error status, *owner may hold a block even when this returns
    // nonzero.
    return st != 0 ? st : copied;
}

// --- Texts -------------------------------------------------------------------------------------

tbs_status_t vob_obj_get_name(vob_vob_h_t *h, vob_dbid_t obj, int size, char *name)
{
    vob_call_t<32> c(h);
    c.req.obj = obj;
    // Clamped for the request: a size of 256 is sent as 256, and -1 as 0 instead of a huge
    // unsigned number. text_call still gets the raw size, which vob_out_text tests itself.
    c.req.size = vob_size(size);
    return text_call(c, size, name);
}

tbs_status_t vob_obj_get_any_name(vob_vob_h_t *h, vob_dbid_t obj, int flags, int reserved, int size, char *name)
{
    return vob_obj_get_name(h, obj, size, name);
}

tbs_status_t vob_slink_get_text(vob_vob_h_t *h, vob_dbid_t slink, int size, char *text)
{
    vob_call_t<40> c(h);
    c.req.obj = slink;
    c.req.size = vob_size(size);
    return text_call(c, size, text);
}

tbs_status_t vob_obj_get_data_pname(vob_vob_h_t *h, vob_dbid_t obj, const tbs_oid_t *oid, vob_dbid_t elem, int flag,
                                    int size, char *pname)
{
    // The oid is copied unconditionally, so it must be non-null even though the object is also
    // given by dbid.
    vob_call_t<49> c(h);
    c.req.obj = obj;
    c.req.oid = *oid;
    c.req.elem = elem;
    c.req.flag = (uint32_t)flag;
    c.req.size = vob_size(size);
    return text_call(c, size, pname);
}

tbs_status_t vob_ver_construct_cltxt_cleanup(vob_vob_h_t *h, const vob_cltxt_prep_t *prep, int size, char *pname)
{
    vob_call_t<54> c(h);
    // A copy of the record goes into the request, of the same type that
    // vob_ver_construct_cltxt_prep_suf gives out through prep. This procedure has its own hooks,
    // and they see this copy, not the caller's record.
    c.req.prep = *prep;
    c.req.size = vob_size(size);
    return text_call(c, size, pname);
}

tbs_status_t vob_ver_construct_cltxt_prep_suf(vob_vob_h_t *h, vob_dbid_t ver, const tbs_oid_t *oid, vob_dbid_t elem,
                                              int word, const char *text_mode, int size, char *pname,
                                              vob_cltxt_prep_t *prep)
{
    vob_call_t<55> c(h);
    c.req.ver = ver;
    c.req.oid = *oid;
    c.req.elem = elem;
    c.req.word = (uint32_t)word;
    // text_mode is a string here, borrowed for the call, whereas vob_ver_construct_cltxt_pname
    // takes a number under the same name.
    c.req.text_mode = const_cast<char *>(text_mode);
    c.req.size = vob_size(size);
    // Two results, so text_call does not fit. The text and the prep record are independent: a
    // caller may pass null for either one.
    return vob_run(c, [&](auto &rp) {
        vob_out_text(pname, size, rp.text);
        vob_out(prep, rp.prep);
    });
}

tbs_status_t vob_ver_construct_cltxt_pname(vob_vob_h_t *h, vob_dbid_t ver, const tbs_oid_t *oid, vob_dbid_t elem,
                                           int text_mode, int size, char *pname, int *constructed)
{
    vob_call_t<73> c(h);
    c.req.ver = ver;
    c.req.oid = *oid;
    c.req.elem = elem;
    c.req.text_mode = (uint32_t)text_mode;
    c.req.size = vob_size(size);
    // The flag is delivered even if pname is null or size is not positive, as the text copy then
    // does nothing.
    return vob_run(c, [&](auto &rp) {
        vob_out_text(pname, size, rp.text);
        vob_out(constructed, rp.flag);
    });
}

// --- Batch readers -----------------------------------------------------------------------------

tbs_status_t vob_branch_next_sub_branches(vob_vob_h_t *h, vob_dbid_t branch, vob_cursor_h_t *cursor, int batch,
                                          vob_dbid_t *subs, int *count)
{
    // Successive calls are chained by the cursor variable: what one call leaves in it is what the
    // next one sends. The same variable must be passed each time, along with the same branch.
    vob_call_t<7> c(h);
    c.req.arg1 = branch;
    return dbids_call(c, cursor, batch, subs, count);
}

tbs_status_t vob_branch_next_vers(vob_vob_h_t *h, vob_dbid_t branch, vob_cursor_h_t *cursor, int batch,
                                  vob_dbid_t *vers, int *count)
{
    vob_call_t<8> c(h);
    c.req.arg1 = branch;
    return dbids_call(c, cursor, batch, vers, count);
}

tbs_status_t vob_ob_next_objs(vob_vob_h_t *h, int mtype, vob_cursor_h_t *cursor, int batch, vob_dbid_t *objs,
                              int *count)
{
    vob_call_t<87> c(h);
    c.req.arg1 = (uint32_t)mtype;
    return dbids_call(c, cursor, batch, objs, count);
}

tbs_status_t vob_ver_next_labels(vob_vob_h_t *h, vob_dbid_t ver, vob_cursor_h_t *cursor, int batch,
                                 vob_dbid_t *lbtypes, int *count)
{
    vob_call_t<48> c(h);
    c.req.arg1 = ver;
    return dbids_call(c, cursor, batch, lbtypes, count);
}

tbs_status_t vob_obj_next_parent_nsdirs(vob_vob_h_t *h, vob_dbid_t obj, int flag, vob_cursor_h_t *cursor, int batch,
                                        vob_dbid_t *dirs, int *count)
{
    vob_call_t<37> c(h);
    c.req.arg1 = obj;
    // Set before dbids_call, which adds the batch and the cursor and then sends the request at
    // once.
    c.req.arg2 = (uint32_t)flag;
    return dbids_call(c, cursor, batch, dirs, count);
}

tbs_status_t vob_obj_next_parent_nsdir_vers_byelem(vob_vob_h_t *h, vob_dbid_t elem, vob_dbid_t dir_elem,
                                                   vob_cursor_h_t *cursor, int batch, vob_dbid_t *dirs, int *count)
{
    vob_call_t<85> c(h);
    c.req.arg1 = elem;
    c.req.arg2 = dir_elem;
    return dbids_call(c, cursor, batch, dirs, count);
}

tbs_status_t vob_elem_next_label_vers(vob_vob_h_t *h, vob_dbid_t elem, vob_cursor_h_t *cursor, int batch,
                                      vob_dbid_t *lbtypes, vob_dbid_t *vers, int *count)
{
    // Does not use dbids_call because the reply holds two arrays. They run in parallel under one
    // count: lbtypes[i] belongs with vers[i], and both arrays need room for batch elements.
    vob_call_t<15> c(h);
    c.req.arg1 = elem;
    c.req.batch = vob_size(batch);
    c.use_cursor(cursor);
    return vob_run(c, [&](auto &rp) {
        // Each array may be null on its own; the count tells how many pairs came in either case.
        vob_out_array(lbtypes, rp.labels, rp.count);
        vob_out_array(vers, rp.vers, rp.count);
        vob_out(count, rp.count);
    });
}

tbs_status_t vob_elem_next_ckouts(vob_vob_h_t *h, vob_dbid_t elem, vob_cursor_h_t *cursor, int batch,
                                  vob_ckout_t *ckouts, int *count)
{
    vob_call_t<68> c(h);
    c.req.arg1 = elem;
    c.req.batch = vob_size(batch);
    c.use_cursor(cursor);
    return vob_run(c, [&](auto &rp) {
        // vob_out_array takes a single element type for both sides, so the caller's array must be
        // of the reply's own record type. The records are copied byte for byte.
        vob_out_array(ckouts, rp.ckouts, rp.count);
        vob_out(count, rp.count);
    });
}

namespace {

// 56 and 83: the events after event_num, in the short or the long form.
template <int N, class Event>
tbs_status_t events_call(vob_call_t<N> &c, int mode, uint32_t event_num, int batch, Event *events, int *count)
{
    // No cursor is involved: event_num is the position, and a caller continues by passing a later
    // number. Nothing has to be closed or freed between calls.
    c.req.mode = (uint32_t)mode;
    c.req.event_num = event_num;
    c.req.batch = vob_size(batch);
    return vob_run(c, [&](auto &rp) {
        // Event must match the reply's element type or this does not compile, which keeps the
        // short and long forms from being mixed up.
        vob_out_array(events, rp.events, rp.count);
        vob_out(count, rp.count);
    });
}

} // namespace

tbs_status_t vob_ob_what_changed_legacy(vob_vob_h_t *h, int mode, uint32_t event_num, int batch,
                                        vob_event_legacy_t *events, int *count)
{
    // The array type fixes the form: procedure 56 fills vob_event_legacy_t records, 83 fills
    // vob_event_t.
    vob_call_t<56> c(h);
    return events_call(c, mode, event_num, batch, events, count);
}

tbs_status_t vob_ob_what_changed(vob_vob_h_t *h, int mode, uint32_t event_num, int batch, vob_event_t *events,
                                 int *count)
{
    vob_call_t<83> c(h);
    return events_call(c, mode, event_num, batch, events, count);
}

// --- Directory entry readers -------------------------------------------------------------------
// The reply is decoded straight into the caller's arrays (vob_release
// takes them out of the reply before it is freed).

tbs_status_t vob_nsdir_next_entries(vob_vob_h_t *h, vob_dbid_t dir, int cookie, char *names, int names_size,
                                    vob_nsdir_entry_t *entries, int entries_len, int *count, int *end)
{
    vob_call_t<17> c(h);
    c.req.dir = dir;
    c.req.cookie = (uint32_t)cookie;
    // The sizes must describe the real buffers. Decoding writes into them directly, so no later
    // copy could cut the result down.
    c.req.names_size = vob_size(names_size);
    c.req.entries_len = vob_size(entries_len);
    // Must precede vob_run: the pointers have to be in the reply before decoding starts. They are
    // also remembered in the call record, and vob_release compares the two. Equal pointers are the
    // caller's and are taken out; if a null buffer was given and the reply holds an array of its
    // own, the pointers differ and that array is freed.
    c.use_buffers(names, entries);
    // Names and entries are already in place by now, so just the two words remain. If the after
    // hook refuses or the reply breaks off, the buffers may have been written while count and end
    // keep their old values; on such an error the contents must not be used.
    return vob_run(c, [&](auto &rp) {
        vob_out(count, rp.count);
        vob_out(end, rp.end);
    });
}

tbs_status_t vob_nsdir_obj_next_entries(vob_vob_h_t *h, vob_dbid_t dir, vob_dbid_t obj, int cookie, char *names,
                                        int names_size, vob_nsdir_entry_t *results, int results_len, int *count,
                                        int *end)
{
    // Differs from procedure 17 in that the request also carries obj. vob_release lists 17 and 18
    // by number for taking the caller's buffers out; another reader that uses use_buffers must be
    // added there, or those buffers would be freed with the reply.
    vob_call_t<18> c(h);
    c.req.dir = dir;
    c.req.obj = obj;
    c.req.cookie = (uint32_t)cookie;
    c.req.names_size = vob_size(names_size);
    c.req.entries_len = vob_size(results_len);
    c.use_buffers(names, results);
    return vob_run(c, [&](auto &rp) {
        vob_out(count, rp.count);
        vob_out(end, rp.end);
    });
}
