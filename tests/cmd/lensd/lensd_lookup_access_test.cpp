// Who may look names up and find objects: AUTH_UNIX callers (the view's
// owner, a member of its group, anybody else, uid 0 from this host and uid 0
// from another host's address) against views and directories of several
// modes, on lookup (SEARCH on the view and the directory) and find by oid
// (READ on the view). The other host is an address of a private network
// namespace's loopback, where lensd's UDP socket is made before it is handed
// over; nothing is sent outside that namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/cmd/lensd/lensd_lookup_fixture.h"
#include "tests/support/foreign_net.h"

using namespace lensdtest;

namespace {

constexpr uint32_t OWNER = 4000, MEMBER = 4001, OTHER = 4002, GROUP = 4100, OTHER_GROUP = 4200;

// A private network namespace whose loopback also carries a foreign
// address: a UDP socket on its 127.0.0.1 for lensd, and a client socket
// bound to the foreign address (a reserved port, so that only the address
// makes a uid 0 claim count for nothing).
struct ForeignSide {
    int server_fd = -1, client_fd = -1, port = 0;
    std::string error;
    ForeignSide()
    {
        const std::string foreign = vlmtest::foreign_address();
        if (foreign.empty()) {
            error = "every documentation address is near one of this host's";
            return;
        }
        std::thread ns([&] {
            error = vlmtest::enter_foreign_loopback(foreign);
            if (!error.empty())
                return;
            sockaddr_in fa{};
            fa.sin_family = AF_INET;
            inet_pton(AF_INET, foreign.c_str(), &fa.sin_addr);
            server_fd = bound_socket(SOCK_DGRAM, &port); // inherited by lensd
            client_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            fa.sin_port = htons(1023);
            if (client_fd < 0 || bind(client_fd, (sockaddr *)&fa, sizeof fa) != 0)
                error = std::string("foreign bind: ") + strerror(errno);
        });
        ns.join();
    }
    ~ForeignSide()
    {
        if (server_fd >= 0) close(server_fd);
        if (client_fd >= 0) close(client_fd);
    }

    // A call as uid 0 from the foreign address: the reply's status, -1 when
    // it was not accepted, -2 when none came.
    template <class Req, class Rep>
    int call(uint32_t proc, bool_t (*xreq)(XDR *, Req *), Req *req, bool_t (*xrep)(XDR *, Rep *), uint32_t xid)
    {
        req->hdr.time = (uint32_t)time(nullptr);
        req->hdr.xid = xid;
        req->hdr.view_uuid = uuid_of(VIEW_UUID);
        const bytes msg = rpcw::call_msg(xid, VIEW_PROGRAM, VIEW_VERSION, proc, rpcw::FL_UNIX,
                                         rpcw::authunix_body("elsewhere", 0, 0, {}), encode(xreq, req));
        bytes rep;
        for (int tries = 0; tries < 5; tries++) {
            rpcw::udp_send(client_fd, port, msg);
            while (rpcw::udp_recv(client_fd, rep, 2000))
                if (rep.size() >= 4 && rpcw::get32(rep, 0) == xid) {
                    const rpcw::reply_t r = rpcw::parse_reply(rep);
                    Rep out{};
                    if (r.accept_stat != 0 || !decode(xrep, r.results, &out)) return -1;
                    const int st = out.hdr.status;
                    xdr_free((xdrproc_t)xrep, (char *)&out);
                    return st;
                }
        }
        return -2;
    }
    int lookup(const view_fhandle_t &dir, const std::string &name, uint32_t xid)
    {
        view_lookup_req_t req{};
        req.dir = dir;
        req.name = const_cast<char *>(name.c_str());
        req.residual = const_cast<char *>("");
        return call(107, xdr_view_lookup_req_t, &req, xdr_view_lookup_reply_t, xid);
    }
    int find(const tbs_oid_t &oid, uint32_t xid)
    {
        view_find_oid_req_t req{};
        req.file.vob_uuid = uuid_of(LOOKUP_REPLICA);
        req.oid = oid;
        return call(120, xdr_view_find_oid_req_t, &req, xdr_view_find_oid_reply_t, xid);
    }
};

// Directories of four modes under the root, all owned by OWNER and GROUP,
// each holding a file "f"; element 300 + 10 * i, version 302 + 10 * i.
const struct {
    const char *name;
    unsigned mode;
} DIRS[] = {{"open", 0755}, {"grp", 0750}, {"own", 0700}, {"shut", 0}};

std::string access_records()
{
    Repo r;
    r.file(290, 1, "mode=644 uid=4000 gid=4100");
    for (int i = 0; i < 4; i++) {
        char attrs[64];
        snprintf(attrs, sizeof attrs, "mode=%o uid=%u gid=%u", DIRS[i].mode, OWNER, GROUP);
        r.dir(300 + 10 * i, 1, attrs).entry(102, DIRS[i].name, 300 + 10 * i).entry(302 + 10 * i, "f", 290);
    }
    return r.text;
}

enum Who { W_OWNER, W_MEMBER, W_OTHER, W_ROOT, W_FOREIGN_ROOT };

} // namespace

TEST(LensdLookupAccess, CallersByViewAndDirectoryModes)
{
    ForeignSide foreign;
    const bool with_foreign = foreign.error.empty();
    if (!with_foreign)
        std::cout << "no private network namespace (" << foreign.error << "): the other host's uid 0 is not tried\n";

    // Expected results: per view mode, per directory (open, grp, own, shut),
    // per caller (owner, member, other, root, root from elsewhere); then find
    // by oid per caller. Root from elsewhere is nobody: an "other" caller.
    struct ViewCase {
        unsigned view_mode;
        int lookup[4][5];
        int find[5];
    } const cases[] = {
        {0755,
         {{0, 0, 0, 0, 0}, {0, 0, TBS_ST_EACCES, 0, TBS_ST_EACCES}, {0, TBS_ST_EACCES, TBS_ST_EACCES, 0, TBS_ST_EACCES}, {TBS_ST_EACCES, TBS_ST_EACCES, TBS_ST_EACCES, 0, TBS_ST_EACCES}},
         {0, 0, 0, 0, 0}},
        // The group may search the view but not read it, and a selected
        // version needs READ_ACLS (the view's read bit) as well.
        {0710,
         {{0, TBS_ST_EACCES, TBS_ST_EACCES, 0, TBS_ST_EACCES}, {0, TBS_ST_EACCES, TBS_ST_EACCES, 0, TBS_ST_EACCES}, {0, TBS_ST_EACCES, TBS_ST_EACCES, 0, TBS_ST_EACCES}, {TBS_ST_EACCES, TBS_ST_EACCES, TBS_ST_EACCES, 0, TBS_ST_EACCES}},
         {0, TBS_ST_EACCES, TBS_ST_EACCES, 0, TBS_ST_EACCES}},
    };
    for (const ViewCase &vc : cases) {
        SCOPED_TRACE("view mode " + std::to_string(vc.view_mode));
        LookupView v(access_records(), spec::standard());
        v.build_db([](vlmtest::ViewDbBuilder &, int32_t, int32_t) {});
        // The view belongs to OWNER and GROUP, with the mode of the case; the
        // server runs as the view's owner.
        ASSERT_TRUE(v.give_to(OWNER, GROUP, vc.view_mode));
        if (with_foreign) {
            // UDP from the private namespace, TCP from here.
            int tcp_port = 0;
            const int tfd = bound_socket(SOCK_STREAM, &tcp_port);
            v.start_on(foreign.server_fd, foreign.port, tfd, tcp_port);
            close(tfd);
        } else {
            v.start();
        }
        const Answer r = v.root();
        ASSERT_EQ(0, r.status) << v.srv().output();
        Client &cl = v.cl();
        const uint32_t uids[] = {OWNER, MEMBER, OTHER, 0};
        const uint32_t gids[] = {GROUP, GROUP, OTHER_GROUP, 0};
        uint32_t xid = 0x7000;
        for (int d = 0; d < 4; d++) {
            const Answer dir = lookup(cl, TCP, r.file, DIRS[d].name);
            ASSERT_EQ(0, dir.status) << DIRS[d].name;
            for (int w = W_OWNER; w <= W_FOREIGN_ROOT; w++) {
                SCOPED_TRACE(std::string(DIRS[d].name) + " caller " + std::to_string(w));
                int st;
                if (w == W_FOREIGN_ROOT) {
                    if (!with_foreign) continue;
                    st = foreign.lookup(dir.file, "f", xid++);
                } else {
                    cl.uid = uids[w];
                    cl.gid = gids[w];
                    st = lookup(cl, TCP, dir.file, "f").status;
                    cl.uid = 0;
                    cl.gid = 0;
                }
                EXPECT_EQ(vc.lookup[d][w], st);
            }
        }
        for (int w = W_OWNER; w <= W_FOREIGN_ROOT; w++) {
            SCOPED_TRACE("find by oid, caller " + std::to_string(w));
            if (w == W_FOREIGN_ROOT) {
                if (with_foreign) {
                    EXPECT_EQ(vc.find[w], foreign.find(oid_num(292), xid++));
                }
                continue;
            }
            cl.uid = uids[w];
            cl.gid = gids[w];
            EXPECT_EQ(vc.find[w], find_oid(cl, TCP, uuid_of(LOOKUP_REPLICA), oid_num(292)).status);
        }
        cl.uid = 0;
        cl.gid = 0;
    }
}

// The view's mode is followed while the server runs: a chmod of the storage
// directory, and the mode .view may carry over it ("-vmode", as lensmkview
// --shared writes it), count at the next call of a caller they concern, with
// no restart.
TEST(LensdLookupAccess, TheViewsModeIsFollowedWithoutARestart)
{
    LookupView v(access_records(), spec::standard());
    v.build_db([](vlmtest::ViewDbBuilder &, int32_t, int32_t) {});
    ASSERT_TRUE(v.give_to(OWNER, GROUP, 0700));
    v.start();
    const Answer r = v.root();
    ASSERT_EQ(0, r.status) << v.srv().output();
    Client &cl = v.cl();
    const Answer dir = lookup(cl, TCP, r.file, "open");
    ASSERT_EQ(0, dir.status);
    auto other_looks = [&] {
        cl.uid = OTHER;
        cl.gid = OTHER_GROUP;
        const int st = lookup(cl, TCP, dir.file, "f").status;
        cl.uid = 0;
        cl.gid = 0;
        return st;
    };
    const std::string def = v.site().view() + "/.view";
    auto set_vmode = [&](const std::string &line) {
        std::string t = vlmtest::read_file(def);
        const size_t at = t.find("-vmode");
        if (at != std::string::npos)
            t.erase(at);
        const std::string tmp = v.site().view() + "/.view.new";
        vlmtest::write_file(tmp, t + line);
        return rename(tmp.c_str(), def.c_str()) == 0;
    };
    const pid_t pid = v.srv().pid();
    EXPECT_EQ(TBS_ST_EACCES, other_looks()) << "the view is its owner's";
    ASSERT_EQ(0, chmod(v.site().view().c_str(), 0755));
    EXPECT_EQ(0, other_looks()) << "opened to others by its storage's mode";
    ASSERT_TRUE(set_vmode("-vmode 0700\n"));
    EXPECT_EQ(TBS_ST_EACCES, other_looks()) << ".view's mode over the storage's";
    ASSERT_TRUE(set_vmode("-vmode 0777\n"));
    ASSERT_EQ(0, chmod(v.site().view().c_str(), 0700));
    EXPECT_EQ(0, other_looks()) << "shared by .view, the storage its owner's alone";
    ASSERT_TRUE(set_vmode(""));
    EXPECT_EQ(TBS_ST_EACCES, other_looks()) << "no longer shared";
    EXPECT_EQ(pid, v.srv().pid());
}

// A user who cannot search another's 0700 directory reaches nothing in it by
// counting handles. From a socket of his own he counts the dbids around his
// own file's with generation 0, all ones and those near his own: none names
// the file inside (no attributes, no container path, no truncation), while
// its owner and root still name it with generation 0. Before, generation 0
// took any object's own and generations were counted up one per object, so
// the file's mode, owner, container path and a cut to 0 bytes were his.
TEST(LensdLookupAccess, CountingHandlesReachesNothingInADirectoryOneCannotSearch)
{
    LookupView v(access_records(), spec::standard());
    v.build_db([](vlmtest::ViewDbBuilder &, int32_t, int32_t) {});
    ASSERT_TRUE(v.give_to(OWNER, GROUP, 0777));
    v.start();
    const Answer r = v.root();
    ASSERT_EQ(0, r.status) << v.srv().output();
    Client &cl = v.cl();
    cl.uid = OWNER;
    cl.gid = GROUP;
    const Answer open = lookup(cl, TCP, r.file, "open");
    ASSERT_EQ(0, open.status);
    const Answer p = ns_mkdir(cl, TCP, open.file, "p", set_attr(TBS_FTYPE_DIR, 0700));
    ASSERT_EQ(0, p.status);
    const Answer key = ns_create(cl, TCP, p.file, "key", set_attr(TBS_FTYPE_REG, 0666));
    ASSERT_EQ(0, key.status);
    view_set_attr_t grow{};
    grow.mask = VIEW_SATTR_SIZE;
    grow.size = 100;
    ASSERT_EQ(0, ns_setattr(cl, TCP, key.file, grow).status);
    const Answer pub = ns_mkdir(cl, TCP, open.file, "pub", set_attr(TBS_FTYPE_DIR, 0777));
    ASSERT_EQ(0, pub.status);

    Client other(v.srv().udp(), v.srv().tcp());
    other.uid = OTHER;
    other.gid = OTHER_GROUP;
    other.reserved = false;
    other.socket_owner = OTHER;
    ASSERT_EQ(TBS_ST_EACCES, lookup(other, TCP, p.file, "key").status) << "p is not his to search";
    const Answer mine = ns_create(other, TCP, pub.file, "mine", set_attr(TBS_FTYPE_REG, 0644));
    ASSERT_EQ(0, mine.status) << v.srv().output();

    // He counts: the dbids from a little below the lower of his file's and
    // the key's to a little above the higher (records made one after the
    // other lie close), each with the generations he may guess.
    const int32_t his = (int32_t)mine.file.obj_dbid, target = (int32_t)key.file.obj_dbid;
    ASSERT_LT(std::abs((int64_t)his - target), 64) << "the records lie close";
    std::vector<uint32_t> gens = {0, UINT32_MAX};
    for (int d = -8; d <= 8; d++)
        if (d != 0)
            gens.push_back(mine.file.gen + (uint32_t)d);
    int reached = 0;
    for (int32_t dbid = std::min(his, target) - 4; dbid <= std::max(his, target) + 4; dbid++)
        for (uint32_t gen : gens) {
            view_fhandle_t fh = mine.file;
            fh.obj_dbid = fh.elem_dbid = (uint32_t)dbid;
            fh.gen = gen;
            const Answer a = getattr(other, TCP, fh);
            if (a.status == 0 && dbid == target)
                reached++;
        }
    EXPECT_EQ(0, reached) << "counted handles that named the key";

    view_set_attr_t cut{};
    cut.mask = VIEW_SATTR_SIZE;
    cut.size = 0;
    for (uint32_t gen : {0u, UINT32_MAX}) {
        SCOPED_TRACE("generation " + std::to_string(gen));
        view_fhandle_t fh = key.file;
        fh.gen = gen;
        EXPECT_EQ(TBS_ST_ESTALE, getattr(other, TCP, fh).status) << "its mode and owner";
        EXPECT_EQ(TBS_ST_ESTALE, cltxt(other, TCP, fh, false).status) << "its container";
        EXPECT_EQ(TBS_ST_ESTALE, ns_setattr(other, TCP, fh, cut).status) << "a cut";
    }

    // Its owner and root may still leave the generation out.
    view_fhandle_t any = key.file;
    any.gen = 0;
    const Answer owners = getattr(cl, TCP, any);
    ASSERT_EQ(0, owners.status);
    EXPECT_EQ(100u, owners.vstat.fstat.size) << "not cut";
    EXPECT_EQ(key.file.gen, owners.file.gen);
    cl.uid = 0;
    cl.gid = 0;
    EXPECT_EQ(0, getattr(cl, TCP, any).status);
    EXPECT_TRUE(v.srv().alive());
}
