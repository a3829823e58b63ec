// Opening a replica against the repository test double, found through its
// own registry and broker records: revision negotiation, the broker's
// addresses, a server that is gone, the registry's failures, and the
// handle's accessors and close.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <string.h>

#include "lib/ks/cred/sysutl.h"
#include "lib/platform/rgy.h"
#include "tests/support/broker_records.h"
#include "tests/vob/vob_site.h"

using namespace vobtest;

namespace {

// Open sockets of the process (the library opens other descriptors once,
// for its own use, on first need).
int open_fds()
{
    // A socket's link under /proc/self/fd reads "socket:" followed by its inode, so the
    // seven-character prefix picks sockets out. The descriptor that opendir itself holds points at
    // a directory and is not counted.
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d)) {
        // readlink does not terminate its result. The zeroed buffer and the size less one keep a
        // terminator at the end, and a longer target is cut without harm to the prefix.
        char link[64] = "";
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(path.c_str(), link, sizeof link - 1) > 0 && strncmp(link, "socket:", 7) == 0)
            n++;
    }
    closedir(d);
    return n;
}

// The port of the handle's server (-1 when the addresses cannot be had).
int peer_port(const vob_vob_h_t *h)
{
    sockaddr_in local{}, peer{};
    if (vobrpc_identify_addrs(h, sizeof local, reinterpret_cast<sockaddr *>(&local),
                              reinterpret_cast<sockaddr *>(&peer)) != 0 ||
        local.sin_family != AF_INET)
        return -1;
    // Converted to host order so that it can be compared with repo->port() directly.
    return ntohs(peer.sin_port);
}

class VobOpen : public VobSite {};

} // namespace

TEST_F(VobOpen, AcceptedRevisionRegistersOnceAndFillsTheHandle)
{
    start(replica_line("alpha", UUID_A, "mntopts=rw,poolmap=cdft:/pools/c;ddft:/pools/d"));
    // Taken after start(), so sockets held by the set-up are already in the count and the
    // comparison after the close measures the open and close alone.
    const int fds = open_fds();
    ASSERT_EQ(0, open());
    ASSERT_NE(nullptr, handle);

    const std::vector<std::string> lines = repo->log_lines();
    ASSERT_EQ(2u, lines.size()) << repo->log();
    // Both requests go out before a server handle exists, hence the dashes. Procedure 1 settles
    // revision 7, then procedure 58 registers replica alpha and is answered with new=1, the number
    // that server_handle must hold afterwards.
    EXPECT_NE(std::string::npos, lines[0].find(" proc=1 handle=- group=- replica=- result=0 rev=7")) << lines[0];
    EXPECT_NE(std::string::npos, lines[1].find(" proc=58 handle=- group=- replica=alpha result=0 new=1")) << lines[1];

    EXPECT_EQ(7, handle->revision);
    EXPECT_EQ(1u, handle->server_handle);
    EXPECT_EQ(VOB_GROUP_NONE, handle->group_state);
    EXPECT_EQ(1, handle->is_local);
    // The connection does not outlive an exec.
    ASSERT_GE(handle->fd, 0);
    EXPECT_NE(0, fcntl(handle->fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(repo->port(), peer_port(handle));

    tbs_uuid_t u{};
    EXPECT_EQ(0, vob_ob_get_replica_uuid(handle, &u));
    const tbs_uuid_t want = uuid_of(UUID_A);
    EXPECT_TRUE(tbs_uuid_eq(&u, &want));
    const std::string stg = dir / "stg";
    char path[1024], host_buf[64], host_path[1024];
    EXPECT_EQ(0, vob_ob_get_stg_pname(handle, sizeof path, path));
    EXPECT_EQ(stg, path);
    // Four bytes cannot hold the path, and the call reports that instead of returning a shortened
    // one.
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, vob_ob_get_stg_pname(handle, 4, path));
    EXPECT_EQ(0, vob_ob_get_fsname(handle, sizeof host_buf, host_buf, sizeof host_path, host_path));
    EXPECT_STREQ(sysutl_myhostname(), host_buf);
    EXPECT_EQ(stg, host_path);
    // The host buffer is large enough here, so the error comes from the path's size alone.
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, vob_ob_get_fsname(handle, sizeof host_buf, host_buf, 4, host_path));
    // Starting at -1 tells a flag the call has written from one it left alone.
    int flag = -1;
    EXPECT_EQ(0, vobrpc_supports_acl_rpcs(handle, &flag));
    EXPECT_EQ(1, flag);
    EXPECT_EQ(0, vobrpc_supports_new_events(handle, &flag));
    EXPECT_EQ(1, flag);

    // The pool map of the tag record's mount options.
    vob_poolmaps_t *maps = nullptr;
    EXPECT_EQ(0, vob_ob_get_poolmaps(handle, &maps));
    ASSERT_NE(nullptr, maps);
    EXPECT_NE(0u, maps->base);
    // The poolmap option lists two pools separated by a semicolon, cdft and ddft, each with its
    // directory after a colon.
    EXPECT_EQ(2, maps->count);
    char out[64] = "junk";
    EXPECT_EQ(0, vob_ob_translate_poolname(handle, "ddft", sizeof out, out));
    EXPECT_STREQ("/pools/d", out);
    // The first component is looked up as a pool and replaced by its directory: cdft becomes
    // /pools/c and the rest, /1f/obj, is kept.
    EXPECT_EQ(0, vob_ob_translate_pathname(handle, "cdft/1f/obj", sizeof out, out));
    EXPECT_STREQ("/pools/c/1f/obj", out);
    // A pool that is not in the map is no error: the status is 0 and the buffer is emptied,
    // overwriting the path left there by the call before.
    EXPECT_EQ(0, vob_ob_translate_poolname(handle, "sdft", sizeof out, out));
    EXPECT_STREQ("", out);

    // A generated oid is a fresh random id.
    tbs_oid_t a{}, b{};
    EXPECT_EQ(0, vob_ob_gen_oid(handle, &a));
    EXPECT_EQ(0, vob_ob_gen_oid(handle, &b));
    EXPECT_FALSE(tbs_oid_eq(&a, &b));
    // The top four bits of this field hold the UUID version, and 4 marks a random one.
    EXPECT_EQ(0x4000, a.time_hi_and_version & 0xf000);

    // Closing sends nothing and leaves no descriptor behind.
    EXPECT_EQ(0, vob_ob_destroy_handle(&handle));
    EXPECT_EQ(nullptr, handle);
    EXPECT_EQ(fds, open_fds());
    EXPECT_EQ(2u, repo->log_lines().size());
}

TEST_F(VobOpen, RevisionFallBackAndRefusal)
{
    // The client first offers 7. A refusal that offers 5 or 6 is retried with that number, which
    // makes two contacts. An offer of 3 or 8 is not taken up, so the open ends after one contact
    // with a version mismatch.
    const struct {
        const char *revision;
        tbs_status_t st;
        size_t contacts;
        int handle_revision;
    } cases[] = {
        {"accept=5 offer=5", 0, 2, 5},
        {"accept=4,6 offer=6", 0, 2, 6},
        {"accept=3 offer=3", TBS_ST_VERSION_MISMATCH, 1, 0},
        {"accept=8 offer=8", TBS_ST_VERSION_MISMATCH, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.revision);
        start(replica_line("alpha", UUID_A) + "revision " + c.revision + "\n");
        // Counted again for each row, because start() has just set up the site anew with another
        // fixture.
        const int fds = open_fds();
        EXPECT_EQ(c.st, open());
        EXPECT_EQ(c.contacts, requests(1).size()) << repo->log();
        if (c.st == 0) {
            ASSERT_NE(nullptr, handle);
            EXPECT_EQ(c.handle_revision, handle->revision);
            // The second contact offers the server's revision.
            EXPECT_NE(std::string::npos, requests(1)[1].find(" rev=" + std::to_string(c.handle_revision)));
            // Registration waits for an agreed revision: it is logged once after a successful
            // negotiation and not at all after a refused one.
            EXPECT_EQ(1u, requests(58).size());
            EXPECT_EQ(0, vob_ob_destroy_handle(&handle));
        } else {
            EXPECT_EQ(nullptr, handle);
            EXPECT_EQ(0u, requests(58).size()) << repo->log();
        }
        EXPECT_EQ(fds, open_fds());
    }
}

TEST_F(VobOpen, OlderRevisionsLimitTheProcedures)
{
    start(replica_line("alpha", UUID_A) + "revision accept=4 offer=4\n");
    ASSERT_EQ(0, open());
    // At revision 4 both answers are 0, where a handle at revision 7 gives 1. The queries
    // themselves still succeed.
    int flag = -1;
    EXPECT_EQ(0, vobrpc_supports_acl_rpcs(handle, &flag));
    EXPECT_EQ(0, flag);
    EXPECT_EQ(0, vobrpc_supports_new_events(handle, &flag));
    EXPECT_EQ(0, flag);
}

TEST_F(VobOpen, RefusedBrokerAddressesAreSkipped)
{
    start(replica_line("alpha", UUID_A));
    // Two ports that refuse connections (bound, not listening, kept so nobody takes them).
    int holders[2];
    unsigned ports[2];
    for (int i = 0; i < 2; i++) {
        holders[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left at zero, so the kernel picks a free one and getsockname reads it back.
        ASSERT_EQ(0, bind(holders[i], reinterpret_cast<sockaddr *>(&sin), sizeof sin));
        socklen_t len = sizeof sin;
        getsockname(holders[i], reinterpret_cast<sockaddr *>(&sin), &len);
        ports[i] = ntohs(sin.sin_port);
    }
    // The double's record lists them before its own port.
    const std::string record = host.path() + "/locbroker/" + UUID_A + "." + std::to_string(repo->pid());
    const std::string own = vlmtest::read_file(record);
    // The double's own entry must open the record. Only then does text put in front of it make the
    // two refusing ports come first.
    ASSERT_EQ(0u, own.find("390518 2 tcp " + std::to_string(repo->port()) + " ")) << own;
    std::string listed;
    for (unsigned p : ports)
        listed += "390518 2 tcp " + std::to_string(p) + " " + vlmtest::record_writer(repo->pid()) + " /x\n";
    vlmtest::write_file(record, listed + own);

    ASSERT_EQ(0, open());
    // The peer's port shows which address was used in the end: the third one listed.
    EXPECT_EQ(repo->port(), peer_port(handle));
    for (int fd : holders)
        close(fd);
}

TEST_F(VobOpen, ServerKilledLeavesItsRecordAndNoConnection)
{
    start(replica_line("alpha", UUID_A));
    const int fds = open_fds();
    // SIGKILL cannot be caught, so the double gets no chance to withdraw its broker record.
    repo->signal(SIGKILL);
    // Dead but not reaped: its broker record still names a live process.
    siginfo_t info{};
    // WEXITED blocks until the process is dead, and WNOWAIT leaves it as a zombie, so its pid
    // still exists while open() runs.
    ASSERT_EQ(0, waitid(P_PID, (id_t)repo->pid(), &info, WEXITED | WNOWAIT));
    tbs_status_t st = 0;
    const std::string err = vlmtest::stderr_of([&] { st = open(); });
    // The address is found but the connection is refused. The caller sees a timeout status, and
    // the real cause appears in the text on stderr.
    EXPECT_EQ(TBS_ST_TIMEOUT, st);
    EXPECT_EQ(nullptr, handle);
    EXPECT_NE(std::string::npos, err.find("cellard: RPC: Remote system error - Connection refused")) << err;
    EXPECT_EQ(fds, open_fds());
}

TEST_F(VobOpen, ServerStoppedHasNoAddress)
{
    start(replica_line("alpha", UUID_A));
    repo->signal(SIGTERM);
    // The open must run after the double has gone. Unlike the killed server, this one leaves no
    // address to try, so the status is not-found and not a timeout.
    ASSERT_EQ(0, repo->wait_exit());
    tbs_status_t st = 0;
    const std::string err = vlmtest::stderr_of([&] { st = open(); });
    EXPECT_EQ(TBS_ST_NOT_FOUND, st);
    EXPECT_NE(std::string::npos, err.find("Unable to get cellard address\n")) << err;
}

TEST_F(VobOpen, RegistryFailuresNameWhatIsMissing)
{
    start(replica_line("alpha", UUID_A));
    const std::string rgy = host.path() + "/rgy/";
    // Both records are kept in memory so that each row can put back the ones it wants.
    const std::string tag = vlmtest::read_file(rgy + "vob_tag/" + UUID_A);
    const std::string obj = vlmtest::read_file(rgy + "vob_object/" + UUID_A);
    const std::string stg = dir / "stg";
    // The message names the VOB by what could still be learned: host and storage path when the tag
    // record is gone, the storage path when the object record is gone, and the bare uuid when
    // neither is left.
    const struct {
        bool tag, obj;
        std::string shown;
    } cases[] = {
        {false, true, "Unable to get VOB tag registry information for VOB \"" + std::string(sysutl_myhostname()) + ":" +
                          stg + "\".\n"},
        {true, false, "Unable to get VOB object registry information for VOB \"" + stg + "\".\n"},
        {false, false, "Unable to get VOB object registry information for VOB \"" + std::string(UUID_A) + "\".\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        // Removing both first gives each row the same starting point, whatever the row before
        // wrote back.
        unlink((rgy + "vob_tag/" + UUID_A).c_str());
        unlink((rgy + "vob_object/" + UUID_A).c_str());
        if (c.tag)
            vlmtest::write_file(rgy + "vob_tag/" + UUID_A, tag);
        if (c.obj)
            vlmtest::write_file(rgy + "vob_object/" + UUID_A, obj);
        tbs_status_t st = 0;
        const std::string err = vlmtest::stderr_of([&] { st = open(); });
        EXPECT_EQ(TBS_ST_NOT_FOUND, st);
        EXPECT_EQ(nullptr, handle);
        EXPECT_NE(std::string::npos, err.find("Error: " + c.shown)) << err;
    }
    // A registry failure ends the open before the server is contacted, so the log is still empty
    // after the three rows.
    EXPECT_EQ(0u, repo->log_lines().size());
}

TEST_F(VobOpen, FailureAfterConnectingClosesTheConnection)
{
    // The rows fail at different steps. An error status from procedure 58 is passed on, a
    // procedure the server lacks turns into a version mismatch, and the pool directory "relative",
    // which has no leading slash, is an invalid argument.
    const struct {
        const char *name;
        std::string fixture;
        tbs_status_t st;
    } cases[] = {
        {"registration refused", replica_line("alpha", UUID_A) + "fault proc=58 status=1002\n", TBS_ST_NOT_FOUND},
        {"registration lacking", replica_line("alpha", UUID_A) + "fault proc=58 unavailable\n", TBS_ST_VERSION_MISMATCH},
        {"contact lacking", replica_line("alpha", UUID_A) + "fault proc=1 unavailable\n", TBS_ST_VERSION_MISMATCH},
        {"pool map unreadable", replica_line("alpha", UUID_A, "mntopts=poolmap=cdft:relative"), TBS_ST_EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start(c.fixture);
        const int fds = open_fds();
        EXPECT_EQ(c.st, open());
        EXPECT_EQ(nullptr, handle);
        EXPECT_EQ(fds, open_fds());
    }
}

TEST_F(VobOpen, HandleWithoutClientOrReplica)
{
    start(replica_line("alpha", UUID_A));
    ASSERT_EQ(0, open());
    // Empty mount options: an empty map and empty translations.
    vob_poolmaps_t *maps = nullptr;
    // Without a poolmap option the call still succeeds and returns a map object, but its base and
    // count are 0.
    EXPECT_EQ(0, vob_ob_get_poolmaps(handle, &maps));
    ASSERT_NE(nullptr, maps);
    EXPECT_EQ(0u, maps->base);
    EXPECT_EQ(0, maps->count);
    char out[16] = "junk";
    EXPECT_EQ(0, vob_ob_translate_poolname(handle, "cdft", sizeof out, out));
    EXPECT_STREQ("", out);
    // The call before emptied the buffer, so it is filled again; otherwise an untouched buffer
    // would pass the next check.
    strcpy(out, "junk");
    EXPECT_EQ(0, vob_ob_translate_pathname(handle, "cdft/x", sizeof out, out));
    EXPECT_STREQ("", out);

    // Without a client nothing is freed.
    CLIENT *client = handle->clnt;
    handle->clnt = nullptr;
    vob_vob_h_t *kept = handle;
    EXPECT_EQ(TBS_ST_ERROR, vob_ob_destroy_handle(&handle));
    // A refused close must leave the caller's pointer as it was, where a successful one sets it to
    // null. Reading host then shows that the handle's contents are still there.
    EXPECT_EQ(kept, handle);
    EXPECT_NE(nullptr, handle->host);
    handle->clnt = client;

    const tbs_uuid_t saved = handle->replica_uuid;
    // The null uuid stands for a handle without a replica, and the getter answers it with an
    // error.
    handle->replica_uuid = TBS_UUID_NULL;
    tbs_uuid_t u{};
    EXPECT_EQ(TBS_ST_ERROR, vob_ob_get_replica_uuid(handle, &u));
    handle->replica_uuid = saved;
    vob_vob_h_t *none = nullptr;
    EXPECT_EQ(TBS_ST_ERROR, vob_ob_destroy_handle(&none));
}
