// The view protocol's dispatch table: a row for each number of the procedure
// list (VIEW_NPROCS in all), indexed by procedure number, each with its stub,
// request and reply records, free routine, name text, post hook and
// statistics, made from VIEW_PROC_LIST. Rows without a stub keep their name
// and answer PROC_UNAVAIL.
#include "lib/view/server/stubs/view_stubs.h"
#include "lib/view/server/view_server.h"
#include "lib/view/view_procs.h"

namespace {

// One served row. The explicit record types make the stub, both XDR
// routines and the free routine agree on them, or the row does not compile.
template <class Req, class Reply>
constexpr view_disp_row_t row(int (*stub)(Req *, Reply *, view_call_ctx *, ks_svc_req_t *), bool_t (*req_xdr)(XDR *, Req *),
                              bool_t (*reply_xdr)(XDR *, Reply *), void (*des)(Reply *, int), view_post_t post,
                              const char *name)
{
    view_disp_row_t r{};
    r.stub = reinterpret_cast<view_stub_t>(stub);
    r.req_xdr = reinterpret_cast<xdrproc_t>(req_xdr);
    r.req_size = sizeof(Req);
    r.reply_xdr = reinterpret_cast<xdrproc_t>(reply_xdr);
    r.reply_size = sizeof(Reply);
    r.des = reinterpret_cast<view_des_t>(des);
    r.name = name;
    r.post = post;
    return r;
}

} // namespace

view_disp_row_t view_dir_disp_table[VIEW_NPROCS];

const char *lensd_proc_name(unsigned proc) { return view_proc_name(proc); }

void lensd_init_disp_table(void)
{
    for (unsigned p = 0; p < VIEW_NPROCS; p++) {
        view_dir_disp_table[p] = view_disp_row_t{};
        view_dir_disp_table[p].name = view_proc_name(p);
    }
#define LENSD_ROW(n, id, name, req, reply, stub, des, post, flags)                                                    \
    view_dir_disp_table[n] = row<req, reply>(stub, xdr_##req, xdr_##reply, des, post, name);
    VIEW_PROC_LIST(LENSD_ROW, VIEW_PROC_SKIP)
#undef LENSD_ROW
}
