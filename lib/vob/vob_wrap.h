// The one shape of every repository procedure wrapper, inside the library:
// build the request, run the hooks around the call-layer function, copy the
// results out, release the reply. A wrapper fills a vob_call_t of its
// procedure and hands vob_run the copying of its results.
#pragma once

#include <string.h>

#include "lib/ks/mem/strutl.h"
#include "lib/vob/vob_client.h"
#include "lib/vob/vob_proto.h"
#include "lib/vob/vobrpc_call.h"

// --- Per-procedure traits -------------------------------------------------------------------

typedef int (*vob_hook_t)(int proc, void *request, void *reply, int *status);

template <int N>
struct vob_proc;

#define VOB_PROC_TRAITS(n, proc, call_base, over, back)                                                           \
    template <>                                                                                                   \
    struct vob_proc<n> {                                                                                          \
        typedef proc##_V2_over_t over_t;                                                                          \
        typedef proc##_V2_back_t back_t;                                                                          \
        static enum clnt_stat call(over_t *rq, CLIENT *c, back_t *rp, const struct timeval *t)                    \
        {                                                                                                         \
            return call_base##_V2(rq, c, rp, t);                                                                  \
        }                                                                                                         \
        static xdrproc_t xdr_back() { return reinterpret_cast<xdrproc_t>(xdr_##proc##_V2_back); }                 \
    };
VOB_PROC_LIST(VOB_PROC_TRAITS)
#undef VOB_PROC_TRAITS

// The directory entry readers have no call-layer function: they call the
// exchange themselves and name it "vob_nsdir_next_entries" when it fails.
#define VOB_PROC_TRAITS_DIRECT(n, proc, call_base, over, back)                                                    \
    template <>                                                                                                   \
    struct vob_proc<n> {                                                                                          \
        typedef proc##_V2_over_t over_t;                                                                          \
        typedef proc##_V2_back_t back_t;                                                                          \
        static enum clnt_stat call(over_t *rq, CLIENT *c, back_t *rp, const struct timeval *t)                    \
        {                                                                                                         \
            vob_limit(*rq, *rp);                                                                                  \
            return vobrpc_call_proc(n, #call_base, "vob_nsdir_next_entries",                                      \
                                    reinterpret_cast<xdrproc_t>(xdr_##proc##_V2_over), rq, c, xdr_back(), rp, t); \
        }                                                                                                         \
        static xdrproc_t xdr_back() { return reinterpret_cast<xdrproc_t>(xdr_##proc##_V2_back); }                 \
    };
VOB_PROC_LIST_DIRECT(VOB_PROC_TRAITS_DIRECT)
#undef VOB_PROC_TRAITS_DIRECT

// The hooks of a procedure: the common ones, or its own.
template <int N>
inline constexpr vob_hook_t vob_before_hook = vobrpc_c_stub_exit_before;
template <int N>
inline constexpr vob_hook_t vob_after_hook = vobrpc_c_stub_exit_after;
#define VOB_OWN_BEFORE(n, hook)                                                                                   \
    template <>                                                                                                   \
    inline constexpr vob_hook_t vob_before_hook<n> = hook;
#define VOB_OWN_HOOKS(n, before, after)                                                                           \
    VOB_OWN_BEFORE(n, before)                                                                                     \
    template <>                                                                                                   \
    inline constexpr vob_hook_t vob_after_hook<n> = after;
VOB_OWN_HOOKS(9, vob_do_oid_update_ref_exit_before, vob_do_oid_update_ref_exit_after)
VOB_OWN_BEFORE(52, vob_ob_stop_op_group_exit_before)
VOB_OWN_HOOKS(54, vob_ver_construct_cltxt_cleanup_exit_before, vob_ver_construct_cltxt_cleanup_exit_after)
VOB_OWN_HOOKS(55, vob_ver_construct_cltxt_prep_suf_exit_before, vob_ver_construct_cltxt_prep_suf_exit_after)
VOB_OWN_HOOKS(73, vob_ver_construct_cltxt_pname_exit_before, vob_ver_construct_cltxt_pname_exit_after)
#undef VOB_OWN_HOOKS
#undef VOB_OWN_BEFORE

// --- One call --------------------------------------------------------------------------------

// The records of one call of procedure N. A batch reader hands its caller's
// cursor variable to use_cursor; the reply's cursor then settles it on
// every path, so that the variable never names a cell the reply freed.
template <int N>
struct vob_call_t {
    typename vob_proc<N>::over_t req{};
    typename vob_proc<N>::back_t rep{};
    vob_cursor_h_t *cursor_var = nullptr;
    char *names = nullptr;                 // directory readers: the caller's buffers
    vob_nsdir_entry_t *entries = nullptr;

    explicit vob_call_t(vob_vob_h_t *h)
    {
        if constexpr (requires { req.handle = h; })
            req.handle = h;
    }

    void use_cursor(vob_cursor_h_t *var)
    {
        cursor_var = var;
        req.cursor = var != nullptr ? *var : nullptr;
        // Decoding rewrites this cell, frees it (0) or leaves it (no reply):
        // either way rep.cursor ends as what the caller now holds.
        rep.cursor = req.cursor;
    }

    // The directory readers decode into the caller's buffers (any may be NULL).
    void use_buffers(char *n, vob_nsdir_entry_t *e)
    {
        rep.names = names = n;
        rep.entries = entries = e;
    }
};

// The caller's cursor variable takes the reply's cursor; a cursor nobody
// asked for is freed.
template <int N>
void vob_settle_cursor(vob_call_t<N> &c)
{
    if constexpr (requires { c.rep.cursor; }) {
        if (c.cursor_var != nullptr)
            *c.cursor_var = c.rep.cursor;
        else
            stg_free(c.rep.cursor);
        c.rep.cursor = nullptr;
    }
}

// Releases the reply: the cursor settled, the caller's buffers (preset into
// the directory readers' replies) taken out, the rest freed.
template <int N>
void vob_release(vob_call_t<N> &c, CLIENT *client)
{
    vob_settle_cursor(c);
    if constexpr (N == 17 || N == 18) {
        if (c.rep.names == c.names)
            c.rep.names = nullptr;
        if (c.rep.entries == c.entries)
            c.rep.entries = nullptr;
    }
    vobrpc_free_result(client, vob_proc<N>::xdr_back(), &c.rep);
}

// Runs procedure N on the handle's client, or on conn for the calls made
// before a handle exists (contact, registration). copy(rep) copies the
// results into the caller's variables. Returns the first of: a hook's
// refusal, the RPC failure status, the after hook's refusal, the reply's
// status.
template <int N, class Copy>
tbs_status_t vob_run(vob_call_t<N> &c, Copy &&copy, CLIENT *conn = nullptr)
{
    vob_vob_h_t *h = nullptr;
    if constexpr (requires { c.req.handle->clnt; })
        h = c.req.handle;
    CLIENT *client = h != nullptr ? h->clnt : conn;
    int status = 0;
    if (vob_before_hook<N>(N, &c.req, &c.rep, &status) != 0) {
        vob_settle_cursor(c);
        return status;
    }
    const enum clnt_stat rpc = vob_proc<N>::call(&c.req, client, &c.rep, &vobrpc_timeout);
    if (rpc != RPC_SUCCESS) {
        if (h != nullptr)
            (void)vobrpc_c_stub_exit_error(h, rpc, &status);
        else
            (void)vobrpc_c_stub_register_exit_error(client, rpc, &status);
        // The mapped credentials are the after hook's to free, which will not run.
        if constexpr (N == 86)
            credutl_free_whole_credentials(&c.req.creds);
        // A reply cut off in the middle may hold what it decoded so far.
        vob_release(c, client);
        return status;
    }
    if (vob_after_hook<N>(N, &c.req, &c.rep, &status) != 0) {
        vob_release(c, client);
        return status;
    }
    copy(c.rep);
    status = c.rep.status;
    c.rep.status = 0;
    vob_release(c, client);
    return status;
}

// --- Copying results --------------------------------------------------------------------------

// *out = value when the caller asked for it.
template <class T, class V>
inline void vob_out(T *out, const V &value)
{
    if (out != nullptr)
        *out = static_cast<T>(value);
}

// count elements of a decoded array into the caller's array.
template <class T>
inline void vob_out_array(T *out, const T *values, uint32_t count)
{
    if (out != nullptr && values != nullptr && count > 0)
        memcpy(out, values, count * sizeof(T));
}

// A decoded text into the caller's buffer; the decoder held it to the size
// the request sent, which is the buffer's.
inline void vob_out_text(char *out, int size, const char *text)
{
    if (out != nullptr && size > 0)
        (void)strutl_cpy_buf(out, text != nullptr ? text : "", (size_t)size);
}

// A caller's size as the request's unsigned word (a negative size asks for nothing).
inline uint32_t vob_size(int size) { return size > 0 ? (uint32_t)size : 0; }
