// Caller identity of RPC requests, the server group-list cache, the AUTH_UNIX
// machine name and the client identity handle.
//
// Tests named ChildOnly* run only inside a child process started by a parent test.
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ks/cred/credutl.h"
#include "lib/rpc/credutl_rpc.h"
#include "lib/rpc/ks_rpc_svc.h"
#include "tests/rpc/rpcwire.h"
#include "lib/ks/cred/credutl_int.h"
#include "lib/ks/cred/sysutl.h"
#include "lib/ks/proc/rt.h"
#include "tests/support/clocks.h"
#include "tests/support/testutil.h"

namespace {

// A request from an unreserved port of this host's loopback address (its
// transport holds only the caller's address, and who owns the caller's
// socket: the claimed user unless the test says otherwise).
struct Request {
    // The C structures below point into these members and into the Request itself, so a Request
    // must stay where it was built. Copying or moving one would leave aup, xprt and req pointing
    // at the old object.
    ks_authunix_parms_t aup{};
    std::vector<gid_t> gids;
    std::string machname;
    struct sockaddr_in caller{};
    ks_svcxprt_t xprt{};
    ks_svc_req_t req{};
    ks_svc_owner_t owner{};

    // Answers the transport's question about who owns the caller's socket. The request finds its
    // way back here through xp_p1, and the owner is read at the time of the call, so a test may
    // change it after construction.
    static bool_t control(ks_svcxprt_t *x, unsigned request, void *arg)
    {
        // Refusing other requests keeps arg from being written as an owner record when the asker
        // passed something else.
        if (request != KS_SVCGET_CALLER_OWNER) return FALSE;
        *static_cast<ks_svc_owner_t *>(arg) = static_cast<const Request *>(x->xp_p1)->owner;
        return TRUE;
    }
    static constexpr ks_xp_ops2_t ops2 = {control};

    // The owner starts as {0, uid}: error 0 means the owner is known, and it is the same uid that
    // the credential claims. An ordinary user's claim is therefore believed unless a test
    // overrides the owner, the port or the address.
    Request(int flavor, uid_t uid, gid_t gid, std::vector<gid_t> g, std::string mach)
        : gids(std::move(g)), machname(std::move(mach)), owner{0, uid}
    {
        caller.sin_family = AF_INET;
        // A port of 1024 or above is unreserved, so a uid 0 claim built with the defaults comes
        // out as nobody even though its owner is also 0.
        caller.sin_port = htons(40000);
        caller.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The transport refers to caller rather than holding its own copy, so a later change to
        // caller.sin_port is seen by the next crack of this request.
        xprt.xp_rtaddr.buf = &caller;
        xprt.xp_rtaddr.len = xprt.xp_rtaddr.maxlen = sizeof caller;
        xprt.xp_ops2 = &ops2;
        xprt.xp_p1 = this;
        req.rq_xprt = &xprt;
        // For a short name the characters may lie inside the string object itself, which is one
        // more reason why the Request cannot be moved.
        aup.aup_machname = machname.data();
        aup.aup_uid = uid;
        aup.aup_gid = gid;
        aup.aup_len = (unsigned)gids.size();
        aup.aup_gids = gids.data();
        req.rq_prog = 390513;
        req.rq_vers = 4;
        req.rq_cred.oa_flavor = flavor;
        // Only AUTH_UNIX requests carry a credential body. For other flavours the pointer is null,
        // so the cracking code has to decide by flavour before it looks at the body.
        req.rq_clntcred = flavor == KS_AUTH_UNIX ? &aup : nullptr;
    }
};

// An address and source port (reserved by default).
struct sockaddr_storage addr(const char *text, uint16_t port = 1023)
{
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    if (strchr(text, ':') != nullptr) {
        auto *s6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(port);
        inet_pton(AF_INET6, text, &s6->sin6_addr);
    } else {
        auto *s4 = reinterpret_cast<struct sockaddr_in *>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(port);
        inet_pton(AF_INET, text, &s4->sin_addr);
    }
    return ss;
}

// The result points into s, so the storage has to outlive every use of the pointer. Callers keep
// the address in a named variable for this reason.
const struct sockaddr *sa(const struct sockaddr_storage &s) { return reinterpret_cast<const struct sockaddr *>(&s); }

// The text is copied into the returned string before the local buffer goes out of scope.
std::string str(const credutl_sid_t &s)
{
    char buf[CREDUTL_SID_STR_LEN];
    return credutl_sid_to_str(&s, buf);
}

std::vector<std::string> groups_of(const credutl_whole_credentials_t &w)
{
    std::vector<std::string> v;
    // With a count of 0 the array is never touched, so a null groups pointer is fine here.
    for (int i = 0; i < w.count; i++) v.push_back(str(w.groups[i]));
    return v;
}

// The parent tests put this variable in the child's environment. In an ordinary run it is absent,
// and the ChildOnly tests skip themselves instead of changing the state of the whole test process.
bool is_child() { return getenv("VLM_I5_CHILD") != nullptr; }

} // namespace

TEST(CredutlRpc, AuthNoneAndOtherFlavoursAreNobody)
{
    for (int flavor : {KS_AUTH_NONE, 3, 390003}) {
        Request r(flavor, 0, 0, {}, "");
        // The buffers start with text so that the checks for "" prove they were written, not
        // merely left alone.
        char d[64] = "junk", h[64] = "junk";
        credutl_whole_credentials_t w;
        int rc = credutl_crack_whole_rpc_auth(&r.req, &w, sizeof d, d, sizeof h, h);
        // The code tells no authentication (2) from a flavour that is not handled (1). In both
        // cases the credentials and the name buffers are still filled in, with nobody and empty
        // strings.
        EXPECT_EQ(rc, flavor == KS_AUTH_NONE ? 2 : 1);
        EXPECT_EQ(str(w.user), "NOBODY");
        EXPECT_EQ(str(w.group), "NOBODY");
        EXPECT_EQ(w.count, 0);
        // No array was made for nobody, so this test has nothing to free.
        EXPECT_EQ(w.groups, nullptr);
        EXPECT_STREQ(d, "");
        EXPECT_STREQ(h, "");
    }
}

TEST(CredutlRpc, AuthUnixKeepsIdsInOrder)
{
    // The claim holds because the Request reports uid 1000 as the owner of the loopback socket.
    Request r(KS_AUTH_UNIX, 1000, 100, {100, 7, 5, 100}, "dom.example/client1");
    char d[64], h[64];
    credutl_whole_credentials_t w;
    ASSERT_EQ(credutl_crack_whole_rpc_auth(&r.req, &w, sizeof d, d, sizeof h, h), 0);
    EXPECT_EQ(str(w.user), "UNIX:UID-1000");
    EXPECT_EQ(str(w.group), "UNIX:GID-100");
    EXPECT_EQ(groups_of(w), (std::vector<std::string>{"UNIX:GID-100", "UNIX:GID-7", "UNIX:GID-5", "UNIX:GID-100"}))
        << "the groups as sent, a repeated primary group kept";
    EXPECT_STREQ(d, "dom.example");
    EXPECT_STREQ(h, "client1");
    credutl_free_whole_credentials(&w);

    // SID form: primary group removed, sorted, unique.
    credutl_sid_credentials_t s;
    // From {100, 7, 5, 100} with primary group 100, both 100s go and {7, 5} is sorted to {5, 7},
    // hence a count of 2. Zero sizes with null buffers mean that the domain and host are not
    // wanted.
    ASSERT_EQ(credutl_crack_rpc_auth(&r.req, &s, 0, nullptr, 0, nullptr), 0);
    ASSERT_EQ(s.count, 2);
    EXPECT_EQ(str(s.groups[0]), "UNIX:GID-5");
    EXPECT_EQ(str(s.groups[1]), "UNIX:GID-7");

    // No "/" in the machine name: empty domain, the whole name as host; cut to the buffers.
    Request plain(KS_AUTH_UNIX, 5, 5, {}, "justahost");
    // Five bytes hold four characters and the terminating NUL, so "justahost" is cut to "just".
    char small[5];
    ASSERT_EQ(credutl_crack_whole_rpc_auth(&plain.req, &w, sizeof d, d, sizeof small, small), 0);
    EXPECT_STREQ(d, "");
    EXPECT_STREQ(small, "just");
    EXPECT_EQ(w.count, 0);
    EXPECT_NE(w.groups, nullptr) << "an array is made even for no groups";
    // The empty array still belongs to the caller and must be freed, although the count is 0.
    credutl_free_whole_credentials(&w);

    // The nobody uid maps to the nobody SID.
    Request nob(KS_AUTH_UNIX, (uid_t)-2, 9, {}, "a/b");
    ASSERT_EQ(credutl_crack_whole_rpc_auth(&nob.req, &w, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(str(w.user), "NOBODY");
    // The claim itself was accepted here, so the group stays as sent. When a claim is refused, the
    // group becomes nobody as well.
    EXPECT_EQ(str(w.group), "UNIX:GID-9");
    credutl_free_whole_credentials(&w);
}

// An ordinary user's claim is believed from this host and from the hosts
// VLM_TRUSTED_HOSTS names; from any other address, or with no address at
// all, the caller is nobody. Root stays local-only even from a trusted host.
// A process reads the list once, at its first look, as a server does at its
// start: the rows run in a process of their own that has the list in its
// environment from the start.
TEST(CredutlRpc, OtherHostsAreBelievedOnlyWhenTrusted)
{
    // The test binary starts itself again with a filter that selects just the one child test.
    auto r = vlmtest::run_program({vlmtest::self_exe(), "--gtest_filter=ChildOnlyCredutlRpc.TrustedHosts"},
                                  {"VLM_I5_CHILD=1", std::string(CREDUTL_TRUSTED_HOSTS_EV) + "=198.51.100.7, 198.51.100.9"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // An exit status of 0 is not enough, because a skipped test or a filter that matches nothing
    // also ends with 0. The "1 test" text shows that the child test really ran and passed.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST(ChildOnlyCredutlRpc, TrustedHosts)
{
    if (!is_child()) GTEST_SKIP() << "runs inside CredutlRpc.OtherHostsAreBelievedOnlyWhenTrusted";
    // The list in the environment has a space after its comma. This confirms that it is accepted
    // before the rows depend on it.
    ASSERT_EQ(0, credutl_trusted_hosts_check());
    const struct {
        const char *addr; // "" for no address
        uid_t uid;
        const char *want;
    } rows[] = {
        {"127.0.0.1", 1000, "UNIX:UID-1000"},        {"127.3.4.5", 1000, "UNIX:UID-1000"},
        {"::1", 1000, "UNIX:UID-1000"},              {"198.51.100.7", 1000, "UNIX:UID-1000"},
        {"::ffff:198.51.100.9", 1000, "UNIX:UID-1000"}, {"198.51.100.8", 1000, "NOBODY"},
        {"2001:db8::7", 1000, "NOBODY"},             {"", 1000, "NOBODY"},
        {"198.51.100.7", 0, "NOBODY"},
    };
    for (const auto &row : rows) {
        Request r(KS_AUTH_UNIX, row.uid, 100, {100}, "d/h");
        // The row without an address still needs some text that addr can parse. That result is not
        // used, since a null pointer is passed for the row.
        const auto caller = addr(*row.addr != '\0' ? row.addr : "127.0.0.1", 1023);
        credutl_whole_credentials_t w;
        // The return value is 0 for refused claims too, so a refusal shows only in the resulting
        // user and a caller must not take 0 to mean that the claim was believed.
        ASSERT_EQ(0, credutl_crack_whole_rpc_auth_from(&r.req, *row.addr != '\0' ? sa(caller) : nullptr, &w, 0,
                                                        nullptr, 0, nullptr));
        EXPECT_EQ(row.want, str(w.user)) << row.addr << " uid " << row.uid;
        credutl_free_whole_credentials(&w);
    }
}

// From this host a claim holds only for the user owning the caller's
// socket, but that root's socket on a reserved port speaks for anyone, and
// uid 0 needs a reserved port besides; when the owner is not known, only a
// reserved port is believed.
TEST(CredutlRpc, ALocalClaimHoldsOnlyForTheOwnerOfTheCallersSocket)
{
    // Taking the rows with a claim of 2000: owner 1000 is refused on port 40000 and on 1023 alike,
    // owner 0 is believed on 1023 but not on 40000, and an unknown owner (EPERM) is also believed
    // on 1023 only.
    const struct {
        int err;   // 0: the owner is known
        uid_t owner;
        uint16_t port;
        uid_t claim;
        const char *want;
    } rows[] = {
        {0, 1000, 40000, 1000, "UNIX:UID-1000"}, {0, 1000, 40000, 2000, "NOBODY"},
        {0, 1000, 40000, 0, "NOBODY"},           {0, 1000, 1023, 2000, "NOBODY"},
        {0, 1000, 1023, 0, "NOBODY"},            {0, 0, 1023, 2000, "UNIX:UID-2000"},
        {0, 0, 1023, 0, "UNIX:UID-0"},           {0, 0, 40000, 2000, "NOBODY"},
        {0, 0, 40000, 0, "NOBODY"},              {EPERM, 0, 1023, 2000, "UNIX:UID-2000"},
        {EPERM, 0, 40000, 2000, "NOBODY"},       {ENOENT, 0, 40000, 1000, "NOBODY"},
    };
    for (const auto &row : rows) {
        Request r(KS_AUTH_UNIX, row.claim, 100, {}, "d/h");
        // The constructor made the claimed uid the owner, so the row's owner has to be set before
        // the request is cracked.
        r.owner = {row.err, row.owner};
        r.caller.sin_port = htons(row.port);
        credutl_whole_credentials_t w;
        testing::internal::CaptureStderr(); // the kernel's silence is said once
        ASSERT_EQ(0, credutl_crack_whole_rpc_auth(&r.req, &w, 0, nullptr, 0, nullptr));
        (void)testing::internal::GetCapturedStderr();
        EXPECT_EQ(row.want, str(w.user)) << "owner " << row.owner << " (error " << row.err << "), port " << row.port
                                         << ", claiming " << row.claim;
        credutl_free_whole_credentials(&w);
    }
}

TEST(CredutlRpc, RootOnlyFromALocalAddressAndAReservedPort)
{
    const std::string own_name = sysutl_myhostname();
    std::string upper = own_name;
    // toupper is defined only for EOF and values that fit an unsigned char, so a plain char that
    // might be negative is converted first.
    for (char &c : upper) c = (char)toupper((unsigned char)c);
    std::vector<std::string> local = {"127.0.0.1", "127.0.0.2", "::1", "::ffff:127.0.0.1"};
    const std::string own = rpcw::own_address();
    // When no address of this host was found, the test goes on with the loopback forms alone.
    if (!own.empty()) {
        local.push_back(own);
        local.push_back("::ffff:" + own);
    }
    // One name belongs to another host, one is this host's own in capitals and one is empty. The
    // expected users are the same for all three, so the name a client sends has no say in whether
    // root is believed.
    for (const std::string &mach : {std::string("x/otherhost"), "d/" + upper, std::string("")}) {
        for (const auto &a : local) {
            // Ports 1 and 1023 are the two ends of the reserved range.
            for (uint16_t port : {1, 600, 1023}) {
                Request r(KS_AUTH_UNIX, 0, 0, {1, 2}, mach);
                auto caller = addr(a.c_str(), port);
                credutl_whole_credentials_t w;
                ASSERT_EQ(credutl_crack_whole_rpc_auth_from(&r.req, sa(caller), &w, 0, nullptr, 0, nullptr), 0);
                EXPECT_EQ(str(w.user), "UNIX:UID-0") << a << ":" << port << " " << mach;
                EXPECT_EQ(w.count, 2);
                credutl_free_whole_credentials(&w);
            }
        }
        // Any local process may send from a port of 1024 or above (or claim
        // to from 0): such a uid 0 claim is nobody, like one from afar.
        std::vector<std::pair<std::string, uint16_t>> refused = {
            {"198.51.100.7", 1023}, {"2001:db8::7", 600}, {"::ffff:198.51.100.7", 1}};
        for (const auto &a : local) {
            // 1024 is the first port outside the reserved range and 65535 the last one there is.
            refused.push_back({a, 1024});
            refused.push_back({a, 65535});
            refused.push_back({a, 0});
        }
        for (const auto &[a, port] : refused) {
            Request r(KS_AUTH_UNIX, 0, 0, {1, 2}, mach);
            auto caller = addr(a.c_str(), port);
            char d[64] = "junk", h[64] = "junk";
            credutl_whole_credentials_t w;
            ASSERT_EQ(credutl_crack_whole_rpc_auth_from(&r.req, sa(caller), &w, sizeof d, d, sizeof h, h), 0);
            EXPECT_EQ(str(w.user), "NOBODY") << a << ":" << port << " claiming " << mach;
            EXPECT_EQ(str(w.group), "NOBODY");
            EXPECT_EQ(w.count, 0);
            EXPECT_EQ(w.groups, nullptr);
            // The names it gave are still handed back.
            std::string expect_host = mach.empty() ? "" : mach.substr(mach.find('/') + 1);
            EXPECT_EQ(h, expect_host);
        }
    }
    // Without the runtime's caller address a root caller is remote.
    Request r(KS_AUTH_UNIX, 0, 0, {}, "d/" + own_name);
    credutl_whole_credentials_t w;
    // The transport of this request gives loopback, port 40000 and root as the socket's owner. The
    // port is not reserved, so the uid 0 claim fails.
    ASSERT_EQ(credutl_crack_whole_rpc_auth(&r.req, &w, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(str(w.user), "NOBODY");
    EXPECT_EQ(credutl_addr_is_local(nullptr), 0);
}

TEST(CredutlRpc, GroupCacheElapsedRule)
{
    struct timeval stamp = {10, 900000};
    struct timeval t1 = {20, 500000}, t2 = {20, 900000}, t3 = {10, 900001};
    // The stamp is 10.9 s. At 20.5 s only 9.6 s have passed, which counts as 9, although the
    // seconds fields alone differ by 10. At 20.9 s it is exactly 10, and one microsecond after the
    // stamp it is 0.
    EXPECT_EQ(credutl_elapsed_seconds(&t1, &stamp), 9);
    EXPECT_EQ(credutl_elapsed_seconds(&t2, &stamp), 10);
    EXPECT_EQ(credutl_elapsed_seconds(&t3, &stamp), 0);
}

TEST(CredutlRpc, GroupCacheUsesTheServersGroups)
{
    // A lifetime above 0 turns the cache on for the whole process. It is set back to 0 further
    // down so that later tests see the groups as sent.
    ASSERT_EQ(credutl_set_server_group_lifetime(100), 0);
    // Two requests of root with different group lists get the server's groups.
    std::vector<std::string> first;
    // Neither the sent lists nor the sent primary group 4321 may show up in the results. The first
    // pass records the server's list and the second must give the same one.
    for (std::vector<gid_t> sent : {std::vector<gid_t>{11, 12}, std::vector<gid_t>{13}}) {
        Request r(KS_AUTH_UNIX, 0, 4321, sent, "d/h");
        // The default port 1023 matters here: root must first be believed before its groups are
        // looked up.
        auto caller = addr("127.0.0.1");
        credutl_whole_credentials_t w;
        ASSERT_EQ(credutl_crack_whole_rpc_auth_from(&r.req, sa(caller), &w, 0, nullptr, 0, nullptr), 0);
        EXPECT_EQ(str(w.user), "UNIX:UID-0");
        EXPECT_EQ(str(w.group), "UNIX:GID-0") << "root's primary group from its password entry";
        if (first.empty())
            first = groups_of(w);
        else
            EXPECT_EQ(groups_of(w), first);
        credutl_free_whole_credentials(&w);
    }
    // A uid the server does not know: 1 and nobody.
    Request r(KS_AUTH_UNIX, 4242, 1, {1}, "d/h");
    credutl_whole_credentials_t w;
    testing::internal::CaptureStderr();
    EXPECT_EQ(credutl_crack_whole_rpc_auth(&r.req, &w, 0, nullptr, 0, nullptr), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("No group list for uid 4242"), std::string::npos) << err;
    EXPECT_EQ(str(w.user), "NOBODY");

    // SID credentials go through the cache too; a nobody user is looked up as well.
    credutl_sid_credentials_t s;
    memset(&s, 0, sizeof s);
    s.user = credutl_uid_to_sid(0);
    s.group = credutl_gid_to_sid(99);
    // The record says group 99, but with the cache on root's own primary group 0 replaces it.
    ASSERT_EQ(credutl_interpret_client_sid_credentials(&s, &w), 0);
    EXPECT_EQ(str(w.group), "UNIX:GID-0");
    credutl_free_whole_credentials(&w);

    ASSERT_EQ(credutl_set_server_group_lifetime(0), 0);
    int done = -1;
    // The return value is 0 whether or not the cache was used, so done has to be checked before w
    // is read. It starts at -1 to show that the call really sets it to 0.
    EXPECT_EQ(credutl_interpret_client_uid(0, &w, &done), 0);
    EXPECT_EQ(done, 0) << "cache off: nothing written";
    ASSERT_EQ(credutl_interpret_client_sid_credentials(&s, &w), 0);
    EXPECT_EQ(str(w.group), "UNIX:GID-99") << "cache off: the record as given";
    EXPECT_EQ(w.groups, nullptr);
}

TEST(ChildOnlyCredutlRpc, GroupCacheLifetime)
{
    if (!is_child()) GTEST_SKIP() << "runs inside CredutlRpc.GroupCacheRefreshesAfterItsLifetime";
    const std::string dir = getenv("VLM_I5_DIR");
    // From here on, mounts made by this process are in its own namespace.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    // Private propagation has to be set before the bind mounts. On a system whose root mount is
    // shared, they would otherwise spread to the host and replace its real account files.
    ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(mount((dir + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount((dir + "/group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr), 0);

    // The age of a cached list is measured with this clock, so the test steps through the lifetime
    // without sleeping.
    vlmtest::HandClock clock(1000);
    credutl_set_server_group_lifetime(2);
    credutl_whole_credentials_t w;
    int done = 0;
    ASSERT_EQ(credutl_interpret_client_uid(5004, &w, &done), 0);
    ASSERT_EQ(done, 1);
    // The groups g6000 to g6069 make 70, and the primary group 5001 from the password entry is the
    // 71st.
    EXPECT_EQ(w.count, 71) << "a user in 70 groups gets all of them and the primary one";
    EXPECT_EQ(str(w.group), "UNIX:GID-5001");
    credutl_free_whole_credentials(&w);

    // The group file changes: the cached list is used until it is stale.
    vlmtest::write_file(dir + "/group", "staff:x:5001:\ng6000:x:6000:many\n");
    ASSERT_EQ(credutl_interpret_client_uid(5004, &w, &done), 0);
    EXPECT_EQ(w.count, 71);
    credutl_free_whole_credentials(&w);
    clock.advance(1);
    ASSERT_EQ(credutl_interpret_client_uid(5004, &w, &done), 0);
    EXPECT_EQ(w.count, 71) << "a second old, the list is still fresh";
    credutl_free_whole_credentials(&w);
    // The list is now 2 seconds old with a lifetime of 2. Reaching the lifetime is enough to make
    // it stale, and the new read finds g6000 and the primary group 5001.
    clock.advance(1);
    ASSERT_EQ(credutl_interpret_client_uid(5004, &w, &done), 0);
    EXPECT_EQ(w.count, 2) << "two seconds old, the list is read again";
    credutl_free_whole_credentials(&w);
    credutl_set_server_group_lifetime(0);
}

TEST(CredutlRpc, GroupCacheRefreshesAfterItsLifetime)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    vlmtest::TempDir dir;
    // The user many has uid 5004 and primary group 5001. The staff line names no members, so group
    // 5001 can reach the result only through this password entry.
    vlmtest::write_file(dir / "passwd", "root:x:0:0:root:/root:/bin/sh\nmany:x:5004:5001::/:/bin/sh\n");
    std::string g = "root:x:0:\nstaff:x:5001:\n";
    // Seventy groups are far more than the 16 that an AUTH_UNIX credential can carry, so a full
    // list has to come from the server's own files.
    for (int i = 0; i < 70; i++) {
        char line[64];
        snprintf(line, sizeof line, "g%d:x:%d:many\n", 6000 + i, 6000 + i);
        g += line;
    }
    vlmtest::write_file(dir / "group", g);
    auto r = vlmtest::run_program({vlmtest::self_exe(), "--gtest_filter=ChildOnlyCredutlRpc.GroupCacheLifetime"},
                                  {"VLM_I5_CHILD=1", "VLM_I5_DIR=" + dir.path()});
    // The child has ended by now, so the directory behind its bind mounts is still there for as
    // long as it needs it.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST(CredutlRpc, MachineName)
{
    char buf[300];
    const std::string expect = std::string(credutl_get_domain()) + "/" + sysutl_myhostname();
    EXPECT_EQ(std::string(credutl_mk_authunix_machname(buf, sizeof buf)), expect);
    char small[8];
    testing::internal::CaptureStderr();
    // Eight bytes hold seven characters of the bogus text and the NUL. This relies on the real
    // domain, slash and host name not fitting into eight bytes.
    EXPECT_STREQ(credutl_mk_authunix_machname(small, sizeof small), "<credut");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("exceed 8 bytes.  Using bogus string \"<credutl authunix machname too long>\""),
              std::string::npos)
        << err;

    char d[8], h[8];
    // The name is split first and each part is then cut to 7 characters and a NUL, so the long
    // domain takes nothing away from the host.
    credutl_crack_authunix_machname("domain.long/hostname", d, sizeof d, h, sizeof h);
    EXPECT_STREQ(d, "domain.");
    EXPECT_STREQ(h, "hostnam");
    credutl_crack_authunix_machname(nullptr, d, sizeof d, h, sizeof h);
    EXPECT_STREQ(d, "");
    EXPECT_STREQ(h, "");
    // The split is at the first slash, and later ones stay in the host.
    credutl_crack_authunix_machname("a/b/c", d, sizeof d, h, sizeof h);
    EXPECT_STREQ(d, "a");
    EXPECT_STREQ(h, "b/c");
}

TEST(CredutlRpc, ClientHandles)
{
    credutl_sid_credentials_t s;
    credutl_string_credentials_t sc;
    memset(&sc, 0, sizeof sc);
    char d[64], h[64];
    // The flags are answered with 0 or 1, so a start value of -1 exposes one that was never set.
    int sid_form = -1, name_form = -1, priv = -1;

    // No identity.
    ASSERT_EQ(credutl_crack_client(nullptr, &sid_form, &name_form, &s, &sc, sizeof d, d, sizeof h, h), 0);
    // The two flags say which result to read: sid_form for the SID record, name_form for the
    // string record.
    EXPECT_EQ(sid_form, 1);
    EXPECT_EQ(name_form, 0);
    EXPECT_EQ(str(s.user), "NOBODY");
    EXPECT_STREQ(d, "<unknown>");
    EXPECT_STREQ(h, "<unknown>");
    EXPECT_EQ(credutl_client_is_privileged(nullptr, &priv), 0);
    EXPECT_EQ(priv, 0);

    // An RPC request.
    Request r(KS_AUTH_UNIX, 1000, 100, {100, 3}, "/client1");
    // The handle only points at the request, so r has to outlive it.
    credutl_client_t onc = {CREDUTL_AUTH_FAMILY_ONC, &r.req};
    ASSERT_EQ(credutl_crack_client(&onc, &sid_form, &name_form, &s, &sc, sizeof d, d, sizeof h, h), 0);
    EXPECT_EQ(sid_form, 1);
    EXPECT_EQ(str(s.user), "UNIX:UID-1000");
    ASSERT_EQ(s.count, 1);
    EXPECT_STREQ(d, "<unknown>") << "an empty domain becomes <unknown>";
    EXPECT_STREQ(h, "client1");
    Request root(KS_AUTH_UNIX, 0, 0, {}, std::string(credutl_get_domain()) + "/" + sysutl_myhostname());
    credutl_client_t onc_root = {CREDUTL_AUTH_FAMILY_ONC, &root.req};
    EXPECT_EQ(credutl_client_is_privileged(&onc_root, &priv), 0);
    EXPECT_EQ(priv, 0) << "a root caller whose address is unknown is not privileged";
    Request none(KS_AUTH_NONE, 0, 0, {}, "");
    credutl_client_t onc_none = {CREDUTL_AUTH_FAMILY_ONC, &none.req};
    // Cracking this request directly returns 2, but through a client handle it counts as success
    // with a nobody user.
    ASSERT_EQ(credutl_crack_client(&onc_none, &sid_form, &name_form, &s, &sc, sizeof d, d, sizeof h, h), 0);
    EXPECT_EQ(str(s.user), "NOBODY");
    EXPECT_STREQ(h, "<unknown>");

    // The product's own record.
    credutl_vellum_auth_t rec;
    credutl_client_t own;
    // The caller provides the storage for both the record and the handle. Freeing the handle also
    // clears rec, as the end of this test shows, so rec must live as long as own is in use.
    ASSERT_EQ(credutl_mk_client_vellum(0, &rec, &own), 0);
    EXPECT_EQ(own.auth_family, CREDUTL_AUTH_FAMILY_VELLUM);
    EXPECT_STREQ(rec.domain, credutl_get_domain());
    ASSERT_EQ(credutl_crack_client(&own, &sid_form, &name_form, &s, &sc, sizeof d, d, sizeof h, h), 0);
    EXPECT_EQ(sid_form, 0);
    EXPECT_EQ(name_form, 1);
    EXPECT_STREQ(sc.user, "nobody");
    EXPECT_STREQ(h, rec.host);
    // The string record owns its texts, so it is freed apart from the client handle.
    credutl_free_string_credentials(&sc);
    EXPECT_EQ(credutl_client_is_privileged(&own, &priv), 0);
    EXPECT_EQ(priv, 0) << "kind 0 is nobody";
    EXPECT_EQ(credutl_free_client(&own), 0);
    EXPECT_EQ(own.auth_family, 0);
    EXPECT_EQ(own.data, nullptr);

    ASSERT_EQ(credutl_mk_client_vellum(1, &rec, &own), 0);
    ASSERT_NE(rec.creds.user, nullptr);
    ASSERT_EQ(credutl_crack_client(&own, &sid_form, &name_form, &s, &sc, sizeof d, d, sizeof h, h), 0);
    EXPECT_STREQ(sc.user, rec.creds.user);
    EXPECT_NE(sc.user, rec.creds.user) << "the texts are copies";
    credutl_free_string_credentials(&sc);
    EXPECT_EQ(credutl_client_is_privileged(&own, &priv), 0);
    // Kind 1 stands for the user running this process, so the expected answer depends on whether
    // the tests run as root.
    EXPECT_EQ(priv, geteuid() == 0 ? 1 : 0) << rec.creds.user;
    credutl_free_client(&own);
    EXPECT_EQ(rec.creds.user, nullptr);
    EXPECT_STREQ(rec.host, "");
}
