// The view protocol's namespace records over real sockets: each record is
// encoded by its XDR routine, carried to the runtime's test server and back
// (its echo procedure, over UDP and TCP), decoded, and encoded again to the
// same bytes. The records the view server already serves make the same trip
// through lensd itself (lensd_test.cpp).
#include <gtest/gtest.h>
#include <string.h>

#include "tests/cmd/lensd/lensd_client.h"

using namespace lensdtest;

namespace {

// Sends b through rpctestd's echo procedure; the bytes that came back.
bytes echo(const rpcw::Server &srv, Proto p, const bytes &b, uint32_t xid)
{
    bytes args;
    // The record travels as one counted opaque, so the server carries its bytes without knowing
    // the record's type.
    rpcw::put_opaque(args, b);
    const bytes msg = rpcw::call_msg(xid, rpcw::PROG, 1, 1, rpcw::FL_NONE, {}, args);
    rpcw::reply_t r;
    // tcp_call returns a parsed reply, while the UDP helpers hand over raw bytes, so only the UDP
    // branch calls parse_reply.
    if (p == TCP) {
        r = rpcw::tcp_call(srv.tcp(), msg);
    } else {
        const int fd = rpcw::udp_socket();
        rpcw::udp_send(fd, srv.udp(), msg);
        bytes rep;
        const bool got = rpcw::udp_recv(fd, rep, 5000);
        // Closed before the result is looked at, so that a timeout, which throws, does not leave
        // the descriptor open.
        close(fd);
        if (!got) throw std::runtime_error("no UDP reply");
        r = rpcw::parse_reply(rep);
    }
    // An accept_stat other than 0 means the call was not carried out, so the results would hold no
    // opaque to unpack.
    if (r.accept_stat != 0) throw std::runtime_error("echo refused");
    // The results start with the opaque's 4-byte count n; the n bytes after it are the record, and
    // XDR padding behind them is left out.
    const uint32_t n = rpcw::get32(r.results, 0);
    return bytes(r.results.begin() + 4, r.results.begin() + 4 + n);
}

// Takes one record after another through a single server. The xid goes up with each call, two
// calls a record, so 39 records use 100 to 177.
struct Trip {
    rpcw::Server srv;
    uint32_t xid = 100;
    int records = 0;

    // T is deduced from both the routine and the record, so a routine paired with another type's
    // record does not compile.
    template <class T>
    void operator()(bool_t (*fn)(XDR *, T *), T *rec)
    {
        // Encoded once, before the loop, so both transports are held to the same reference bytes.
        const bytes a = encode(fn, rec);
        for (Proto p : {UDP, TCP}) {
            const bytes b = echo(srv, p, a, xid++);
            // Must start zeroed: XDR allocates a string only where the pointer is null, and
            // otherwise decodes into the memory it points to.
            T back{};
            // A failure returns from this call alone: the record is not counted, the test goes on
            // with the next one, and the total at the end falls short too.
            ASSERT_TRUE(decode(fn, b, &back));
            // Bytes are compared, not structs, since the decoded strings have addresses of their
            // own. EXPECT lets the loop reach xdr_free after a mismatch.
            EXPECT_EQ(a, encode(fn, &back));
            // Frees what decoding allocated in back. The record passed in must not be freed this
            // way, as its strings are the test's local arrays.
            xdr_free((xdrproc_t)fn, (char *)&back);
        }
        records++;
    }
};

} // namespace

TEST(ViewXdrWire, NamespaceRequestsAndRepliesRoundTripOverLoopback)
{
    Trip trip;
    char name[] = "file.c", path[] = "/vobs/x", host[] = "hostA", p1[] = "/p/one", p2[] = "/p/two@@/main/1";
    const tbs_uuid_t u = uuid_of(VIEW_UUID);
    view_hdr_req_t h{0x11223344, 0x55667788, u, {7, 9}};
    view_fhandle_t fh{};
    fh.obj_dbid = 42;
    fh.gen = 3;
    fh.vob_uuid = u;

    view_null_req_t nr{h};
    trip(xdr_view_null_req_t, &nr);
    view_getattr_req_t ga{h, fh};
    trip(xdr_view_getattr_req_t, &ga);
    view_dir_req_t dr{h, fh, name, {5, 6}};
    trip(xdr_view_dir_req_t, &dr);
    view_lookup_req_t lu{h, fh, name, 2, path};
    trip(xdr_view_lookup_req_t, &lu);
    view_replica_root_req_t rr{h, u, u, host, path, 1, path};
    trip(xdr_view_replica_root_req_t, &rr);
    view_setattr_req_t sa{h, fh, {}};
    // Set before the create, mkdir and symlink requests below, which copy sa.sattr.
    sa.sattr.usid = CREDUTL_SID_NOBODY;
    sa.sattr.gsid = CREDUTL_SID_NOBODY;
    trip(xdr_view_setattr_req_t, &sa);
    view_readlink_req_t rl{h, fh, 5000};
    trip(xdr_view_readlink_req_t, &rl);
    view_create_req_t cr{h, fh, name, sa.sattr, 1024, {1, 2}};
    trip(xdr_view_create_req_t, &cr);
    view_mkdir_req_t mk{h, fh, name, sa.sattr, {1, 2}};
    trip(xdr_view_mkdir_req_t, &mk);
    view_symlink_req_t sl{h, fh, name, path, sa.sattr, {1, 2}};
    trip(xdr_view_symlink_req_t, &sl);
    view_link_req_t ln{h, fh, fh, name, {3, 4}};
    trip(xdr_view_link_req_t, &ln);
    view_rename_req_t rn{h, fh, name, fh, name, {5, 6}};
    trip(xdr_view_rename_req_t, &rn);
    view_readdir_req_t rd{h, fh, 3, 8192};
    trip(xdr_view_readdir_req_t, &rd);
    view_readdir_ext_req_t rx{h, fh, 1, name, 2, 3};
    trip(xdr_view_readdir_ext_req_t, &rx);
    view_invalidate_req_t iv{h, 4, u, {}, name};
    trip(xdr_view_invalidate_req_t, &iv);
    view_change_mtype_req_t cm{h, fh, 3};
    trip(xdr_view_change_mtype_req_t, &cm);
    view_change_oid_req_t co{h, fh, 1};
    trip(xdr_view_change_oid_req_t, &co);
    view_gpath_req_t gp{h, fh, 1, 100, 200};
    trip(xdr_view_gpath_req_t, &gp);
    view_getprop_req_t pr{h, 6};
    trip(xdr_view_getprop_req_t, &pr);
    view_eacl_rolemap_req_t ea{h, u, {}, {{1, 2}, 3}};
    trip(xdr_view_eacl_rolemap_req_t, &ea);

    view_hdr_reply_t ok{11, 0};
    view_vstat_t vs{};
    vs.fstat.usid = CREDUTL_SID_NOBODY;
    vs.fstat.gsid = CREDUTL_SID_NOBODY;
    // Needs more than 32 bits: the high word is 1 and the low word 0x23456789, so a decoder that
    // lost the high word would change the bytes.
    vs.fstat.size = 0x123456789ull;
    vs.mtype = 3;
    view_vstat_v8_t v8{};
    // Copies the leading bytes of vs, so vs must be filled in first, and the v8 struct must be no
    // larger than vs and laid out like its start.
    memcpy(&v8, &vs, sizeof v8);
    view_null_reply_t nrep{ok};
    trip(xdr_view_null_reply_t, &nrep);
    view_dir_reply_t d{ok, vs};
    trip(xdr_view_dir_reply_t, &d);
    view_dir_v8_reply_t d8{ok, v8};
    trip(xdr_view_dir_v8_reply_t, &d8);
    view_dir_mod_reply_t dm{ok, {vs, 1}};
    trip(xdr_view_dir_mod_reply_t, &dm);
    view_dir_mod_v8_reply_t dm8{ok, {v8, 0}};
    trip(xdr_view_dir_mod_v8_reply_t, &dm8);
    view_root_reply_t ro{ok, vs, fh, 0};
    trip(xdr_view_root_reply_t, &ro);
    view_root_v8_reply_t ro8{ok, v8, fh, 0};
    trip(xdr_view_root_v8_reply_t, &ro8);
    view_lookup_reply_t lr{ok, 0x100000, fh, vs, 3, 1, {1, 1}};
    trip(xdr_view_lookup_reply_t, &lr);
    view_lookup_v8_reply_t lr8{ok, 0, fh, v8, 3, 1, {1, 1}};
    trip(xdr_view_lookup_v8_reply_t, &lr8);
    view_getattr_reply_t gar{ok, vs, 0, fh, {1, 2}, 1};
    trip(xdr_view_getattr_reply_t, &gar);
    view_getattr_v8_reply_t gar8{ok, v8, fh, {1, 2}, 1};
    trip(xdr_view_getattr_v8_reply_t, &gar8);
    view_readlink_reply_t rlr{ok, 6, p1};
    trip(xdr_view_readlink_reply_t, &rlr);
    view_cltxt_reply_t ct{ok, 6, p1, 1};
    trip(xdr_view_cltxt_reply_t, &ct);
    view_create_reply_t crr{ok, fh, vs, {vs, 1}, 6, p1};
    trip(xdr_view_create_reply_t, &crr);
    view_create_v8_reply_t cr8{ok, fh, v8, v8, 1, 6, p1};
    trip(xdr_view_create_v8_reply_t, &cr8);
    view_symlink_reply_t sy{ok, fh, vs, vs, 0};
    trip(xdr_view_symlink_reply_t, &sy);
    view_symlink_v8_reply_t sy8{ok, fh, v8, v8, 0};
    trip(xdr_view_symlink_v8_reply_t, &sy8);
    // The lengths leave out the terminating null: "/p/one" is 6 characters and "/p/two@@/main/1"
    // is 15.
    view_gpath_reply_t gpr{ok, 6, p1, 15, p2};
    trip(xdr_view_gpath_reply_t, &gpr);
    // The one reply with a header of its own, its second word 1063 where ok has 0.
    view_getprop_reply_t gpp{{11, 1063}, 5};
    trip(xdr_view_getprop_reply_t, &gpp);
    // 20 requests and 19 replies; a record added above must raise this number.
    EXPECT_EQ(39, trip.records);
}
