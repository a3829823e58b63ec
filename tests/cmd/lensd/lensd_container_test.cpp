// The view-private storage pool of a running lensd: the pool a fresh view
// gets at start-up, and the container procedures (25, 26, 27, 96, 97, 98)
// over TCP, above all that no client path reaches past the pool's
// containers, through a link or otherwise.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/cmd/lensd/lensd_client.h"
#include "tests/support/fault_inject.h"

using namespace lensdtest;

namespace {

constexpr uint32_t CALLER_GID = 4242;  // the authenticated caller's primary group
constexpr uint32_t REQUEST_GID = 777;  // the group a request names inside itself

std::set<std::string> entries(const std::string &dir)
{
    std::set<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (const dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            out.insert(e->d_name);
    closedir(d);
    return out;
}

struct stat lstat_of(const std::string &p)
{
    struct stat st {};
    lstat(p.c_str(), &st);
    return st;
}

// lensd on a fresh sample view whose database it makes, the dictionary
// coming from the build tree.
struct PoolView {
    Site site;
    std::unique_ptr<Lensd> srv;
    std::unique_ptr<Client> cl;

    // owner: a user other than root who owns the view, whom lensd becomes
    // and the client claims to be.
    explicit PoolView(uid_t owner = 0) : owner_(owner)
    {
        if (owner != 0) {
            const std::string ids = std::to_string(owner) + ":" + std::to_string(owner);
            if (vlmtest::run_program({"/bin/chown", "-R", ids, site.view()}).status != 0 ||
                chmod(site.root().c_str(), 0755) != 0)
                throw std::runtime_error("cannot hand the view over");
        }
        start();
    }
    ~PoolView() { stop(); }

    void start()
    {
        struct stat st;
        if (stat((site.view() + "/view_db.state").c_str(), &st) != 0)
            vlmtest::write_file(site.view() + "/.new_db", "");
        srv = std::make_unique<Lensd>(
            site, Lensd::Options{{"-d"}, "", {}, {std::string("VELLUMHOME=") + VLM_BIN_DIR + "/.."}, false, ""});
        if (!srv->find_ports())
            throw std::runtime_error("lensd did not start: " + srv->output());
        cl = std::make_unique<Client>(srv->udp(), srv->tcp());
        cl->uid = owner_;
        cl->gid = CALLER_GID;
        for (int i = 0;; i++) {
            try {
                if (cl->contact(TCP, 10).hdr.status == 0)
                    break;
            } catch (const std::exception &) {
                cl->reconnect();
            }
            if (i == 100 || !srv->alive())
                throw std::runtime_error("lensd did not answer: " + srv->output());
            usleep(100000);
        }
    }
    // Stops through procedure 2: the exit status.
    int stop()
    {
        if (!srv)
            return -1;
        int st = -1;
        if (srv->alive()) {
            Client root(srv->udp(), srv->tcp());
            (void)root.null_call(TCP, 2);
            st = srv->wait_exit(10000);
        }
        cl.reset();
        srv.reset();
        return st;
    }

    uid_t owner_ = 0;

    std::string at(const std::string &rel) const { return site.view() + "/" + rel; }

    credutl_sid_credentials_t request_creds() const
    {
        credutl_sid_credentials_t c{};
        c.user = credutl_uid_to_sid(1234);
        c.group = credutl_gid_to_sid((int)REQUEST_GID);
        return c;
    }

    // Procedure 25: the status and the path made.
    int create(const std::string &path, uint32_t type, uint32_t mode, bool unique = false, std::string *made = nullptr)
    {
        view_create_container_req_t req{};
        req.hdr = cl->hdr();
        req.path = const_cast<char *>(path.c_str());
        req.unique = unique;
        req.creds = request_creds();
        req.type = type;
        req.mode = mode;
        view_create_container_reply_t rep{};
        cl->call(TCP, 25, xdr_view_create_container_req_t, &req, xdr_view_create_container_reply_t, &rep);
        if (rep.hdr.status == 0 && made != nullptr)
            *made = rep.path != nullptr ? rep.path : "";
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_view_create_container_reply_t), reinterpret_cast<char *>(&rep));
        return rep.hdr.status;
    }
    int one_path(uint32_t proc, const std::string &path, tbs_fstat_db_t *fs = nullptr)
    {
        view_remove_container_req_t req{};
        req.hdr = cl->hdr();
        req.path = const_cast<char *>(path.c_str());
        if (proc == 98) {
            view_fstat_container_reply_t rep{};
            cl->call(TCP, 98, xdr_view_remove_container_req_t, &req, xdr_view_fstat_container_reply_t, &rep);
            if (fs != nullptr)
                *fs = rep.fstat;
            return rep.hdr.status;
        }
        view_null_reply_t rep{};
        cl->call(TCP, proc, xdr_view_remove_container_req_t, &req, xdr_view_null_reply_t, &rep);
        return rep.hdr.status;
    }
    int remove(const std::string &path) { return one_path(26, path); }
    int fstat(const std::string &path, tbs_fstat_db_t *fs) { return one_path(98, path, fs); }
    // Procedures 27 (rename) and 96 (replace).
    int two_paths(uint32_t proc, const std::string &from, const std::string &to)
    {
        view_rename_container_req_t req{};
        req.hdr = cl->hdr();
        req.old_path = const_cast<char *>(from.c_str());
        req.new_path = const_cast<char *>(to.c_str());
        view_null_reply_t rep{};
        cl->call(TCP, proc, xdr_view_rename_container_req_t, &req, xdr_view_null_reply_t, &rep);
        return rep.hdr.status;
    }
    int protect(const std::string &path, uint32_t mode)
    {
        view_protect_container_req_t req{};
        req.hdr = cl->hdr();
        req.path = const_cast<char *>(path.c_str());
        req.creds = request_creds();
        req.mode = mode;
        view_null_reply_t rep{};
        cl->call(TCP, 97, xdr_view_protect_container_req_t, &req, xdr_view_null_reply_t, &rep);
        return rep.hdr.status;
    }
};

std::string listing(const std::set<std::string> &names)
{
    std::string out;
    for (const std::string &n : names)
        out += n + " ";
    return out;
}

// The 57 hash directories, and the database's config-record file, which
// the database makes in the pool when it is created.
std::set<std::string> hash_dirs()
{
    std::set<std::string> want{"view_db.crs_file"};
    for (int n = 0; n <= 56; n++) {
        char b[8];
        snprintf(b, sizeof b, "%05d", n);
        want.insert(b);
    }
    return want;
}

} // namespace

TEST(LensdPool, FreshViewGetsItsHashDirectoriesAndARestartAcceptsThem)
{
    PoolView v;
    EXPECT_EQ(listing(hash_dirs()), listing(entries(v.at(".s"))));
    for (const std::string &d : hash_dirs())
        EXPECT_TRUE(d == "view_db.crs_file" || S_ISDIR(lstat_of(v.at(".s/" + d)).st_mode)) << d;
    vlmtest::write_file(v.at(".s/00007/kept"), "k");
    for (const std::string &d : {std::string(".s"), std::string(".s/00007")})
        EXPECT_EQ(0700u, lstat_of(v.at(d)).st_mode & 07777) << d << ": the owner's alone";
    ASSERT_EQ(0, v.stop());
    // As a pool made before: open to every user; the start closes it.
    ASSERT_EQ(0, chmod(v.at(".s").c_str(), 0755));
    ASSERT_EQ(0, chmod(v.at(".s/00007").c_str(), 0777));
    v.start();
    EXPECT_EQ(0, v.create(".s/00001/after", 1, 0644)) << "served after the restart";
    EXPECT_EQ("k", vlmtest::read_file(v.at(".s/00007/kept")));
    EXPECT_EQ(listing(hash_dirs()), listing(entries(v.at(".s"))));
    for (const std::string &d : {std::string(".s"), std::string(".s/00007")})
        EXPECT_EQ(0700u, lstat_of(v.at(d)).st_mode & 07777) << d << ": tightened by the start";
}

TEST(LensdPool, UnusablePoolStopsStartUp)
{
    Site site;
    vlmtest::write_file(site.view() + "/.new_db", "");
    ASSERT_EQ(0, rmdir((site.view() + "/.s").c_str()));
    vlmtest::write_file(site.view() + "/.s", "not a directory");
    Lensd srv(site, Lensd::Options{{"-d"}, "", {}, {std::string("VELLUMHOME=") + VLM_BIN_DIR + "/.."}, false, ""});
    EXPECT_EQ(1, srv.wait_exit(20000));
    EXPECT_NE(std::string::npos, srv.output().find("storage_init failed")) << srv.output();
    EXPECT_FALSE(exists(site.view() + "/view_db.state")) << "no database is made without a pool";
}

TEST(LensdPool, ContainerProceduresOverTcp)
{
    PoolView v;
    tbs_fstat_db_t fs{};

    // Modes: the owner's bits alone (only the view's owner reads the pool),
    // no set-id or sticky bit.
    ASSERT_EQ(0, v.create(".s/00001/f", 1, 06755));
    EXPECT_EQ(0700u, lstat_of(v.at(".s/00001/f")).st_mode & 07777);
    ASSERT_EQ(0, v.create(".s/00001/g", 1, 06745));
    EXPECT_EQ(0700u, lstat_of(v.at(".s/00001/g")).st_mode & 07777);
    ASSERT_EQ(0, v.protect(".s/00001/g", 06655));
    EXPECT_EQ(0600u, lstat_of(v.at(".s/00001/g")).st_mode & 07777);
    ASSERT_EQ(0, v.protect(".s/00001/f", 02545));
    EXPECT_EQ(0500u, lstat_of(v.at(".s/00001/f")).st_mode & 07777);

    // Owner: the view's (root here); group: the authenticated caller's, not the request's.
    EXPECT_EQ(0u, lstat_of(v.at(".s/00001/f")).st_uid);
    EXPECT_EQ(CALLER_GID, lstat_of(v.at(".s/00001/f")).st_gid);
    ASSERT_EQ(0, chown(v.at(".s/00001/g").c_str(), 0, 0));
    ASSERT_EQ(0, v.protect(".s/00001/g", 0640));
    EXPECT_EQ(CALLER_GID, lstat_of(v.at(".s/00001/g")).st_gid);

    // Fstat: permission bits only, SIDs of the owner and group.
    ASSERT_EQ(0, v.fstat(".s/00001/f", &fs));
    EXPECT_EQ(0500u, fs.mode);
    EXPECT_EQ((uint32_t)TBS_FTYPE_REG, fs.type);
    EXPECT_EQ(0, credutl_sid_to_uid(&fs.usid));
    EXPECT_EQ((int)CALLER_GID, credutl_sid_to_gid(&fs.gsid));

    // Unique names.
    std::string made;
    ASSERT_EQ(0, v.create(".s/00002/x", 1, 0644, true, &made));
    EXPECT_EQ(".s/00002/x", made);
    ASSERT_EQ(0, v.create(".s/00002/x", 1, 0644, true, &made));
    EXPECT_EQ(".s/00002/x.1", made);
    ASSERT_EQ(0, v.create(".s/00002/x", 2, 0755, true, &made));
    EXPECT_EQ(".s/00002/x.2", made);
    EXPECT_TRUE(S_ISDIR(lstat_of(v.at(".s/00002/x.2")).st_mode));
    EXPECT_EQ(TBS_ST_EEXIST, v.create(".s/00002/x", 1, 0644));
    EXPECT_EQ(TBS_ST_EINVAL, v.create(".s/00002/y", 3, 0644));
    EXPECT_FALSE(exists(v.at(".s/00002/y")));

    // Remove: a directory with its tree; a fifo is not a container.
    ASSERT_EQ(0, v.create(".s/00003/d", 2, 0755));
    ASSERT_EQ(0, v.create(".s/00003/d/sub", 2, 0755));
    ASSERT_EQ(0, v.create(".s/00003/d/sub/file", 1, 0644));
    EXPECT_EQ(0, v.remove(".s/00003/d"));
    EXPECT_FALSE(exists(v.at(".s/00003/d")));
    ASSERT_EQ(0, mkfifo(v.at(".s/00003/p").c_str(), 0600));
    EXPECT_EQ(TBS_ST_EINVAL, v.remove(".s/00003/p"));
    EXPECT_TRUE(exists(v.at(".s/00003/p")));
    EXPECT_EQ(TBS_ST_ENOENT, v.remove(".s/00003/none"));

    // Rename and replace.
    vlmtest::write_file(v.at(".s/00004/a"), "A");
    vlmtest::write_file(v.at(".s/00004/b"), "B");
    EXPECT_EQ(TBS_ST_EEXIST, v.two_paths(27, ".s/00004/a", ".s/00004/b"));
    EXPECT_EQ(0, v.two_paths(27, ".s/00004/a", ".s/00005/a"));
    EXPECT_EQ("A", vlmtest::read_file(v.at(".s/00005/a")));
    EXPECT_EQ(0, v.two_paths(96, ".s/00005/a", ".s/00004/b"));
    EXPECT_EQ("A", vlmtest::read_file(v.at(".s/00004/b")));
    EXPECT_FALSE(exists(v.at(".s/00005/a")));
    EXPECT_EQ(0, v.two_paths(96, ".s/00004/b", ".s/00004/absent"));
    EXPECT_EQ("A", vlmtest::read_file(v.at(".s/00004/absent")));
    ASSERT_EQ(0, v.create(".s/00004/dir", 2, 0755));
    EXPECT_EQ(TBS_ST_EINVAL, v.two_paths(96, ".s/00004/dir", ".s/00004/absent")) << "a file replaced by a directory";
    EXPECT_EQ("A", vlmtest::read_file(v.at(".s/00004/absent")));

    // A component merely starting with two dots is a name like any other.
    EXPECT_EQ(0, v.create(".s/00001/..x", 1, 0644));
    EXPECT_TRUE(exists(v.at(".s/00001/..x")));
    EXPECT_EQ(0, v.fstat(".s/00001/..x", &fs));
}

TEST(LensdPool, PathsOutsideThePoolsContainersAreRefused)
{
    PoolView v;
    vlmtest::write_file(v.at(".s/00001/f"), "F");
    vlmtest::write_file(v.at(".s/x"), "X"); // for paths that climb back into the pool
    vlmtest::write_file(v.at(".s/view_db.crs_file"), "CR");
    ASSERT_EQ(0, mkdir(v.at("db/x").c_str(), 0755));
    const std::string view_def = vlmtest::read_file(v.at(".view"));
    const std::set<std::string> top = entries(v.site.view()), db = entries(v.at("db"));

    const std::string refused[] = {"/x", "../x", ".s/a/../b", ".s/00001/../x", ".view", "db/x", "db",
                                   "view_db.state", ".s", ".s/", "./.s/.", ".s/view_db.crs_file",
                                   ".s//view_db.crs_file", v.at(".s/00001/f"), ""};
    for (const std::string &p : refused) {
        SCOPED_TRACE("path \"" + p + "\"");
        tbs_fstat_db_t fs{};
        EXPECT_EQ(TBS_ST_EACCES, v.create(p, 1, 0644));
        EXPECT_EQ(TBS_ST_EACCES, v.create(p, 2, 0755, true));
        EXPECT_EQ(TBS_ST_EACCES, v.remove(p));
        EXPECT_EQ(TBS_ST_EACCES, v.fstat(p, &fs));
        EXPECT_EQ(TBS_ST_EACCES, v.protect(p, 0777));
        EXPECT_EQ(TBS_ST_EACCES, v.two_paths(27, p, ".s/00001/new"));
        EXPECT_EQ(TBS_ST_EACCES, v.two_paths(27, ".s/00001/f", p));
        EXPECT_EQ(TBS_ST_EACCES, v.two_paths(96, p, ".s/00001/f"));
        EXPECT_EQ(TBS_ST_EACCES, v.two_paths(96, ".s/00001/f", p));
    }
    EXPECT_EQ(top, entries(v.site.view()));
    EXPECT_EQ(db, entries(v.at("db")));
    EXPECT_EQ(view_def, vlmtest::read_file(v.at(".view")));
    EXPECT_EQ("F", vlmtest::read_file(v.at(".s/00001/f")));
    EXPECT_EQ("X", vlmtest::read_file(v.at(".s/x")));
    EXPECT_EQ("CR", vlmtest::read_file(v.at(".s/view_db.crs_file")));
    EXPECT_EQ(0444u, lstat_of(v.at(".view")).st_mode & 07777);
    EXPECT_FALSE(exists(v.at(".s/00001/new")));

    // A caller without WRITE on the view.
    v.cl->uid = STRANGER;
    v.cl->gid = STRANGER;
    EXPECT_EQ(TBS_ST_EACCES, v.create(".s/00001/s", 1, 0644));
    EXPECT_EQ(TBS_ST_EACCES, v.remove(".s/00001/f"));
    EXPECT_EQ(TBS_ST_EACCES, v.protect(".s/00001/f", 0777));
    EXPECT_EQ(TBS_ST_EACCES, v.two_paths(27, ".s/00001/f", ".s/00001/s"));
    EXPECT_EQ(TBS_ST_EACCES, v.two_paths(96, ".s/00001/f", ".s/00001/s"));
    EXPECT_EQ("F", vlmtest::read_file(v.at(".s/00001/f")));
}

TEST(LensdPool, LinksInThePoolNeverLeadOutOfIt)
{
    PoolView v;
    vlmtest::TempDir outside;
    vlmtest::write_file(outside / "secret", "S");
    ASSERT_EQ(0, chmod((outside / "secret").c_str(), 0600));
    ASSERT_EQ(0, mkdir((outside / "dir").c_str(), 0700));
    vlmtest::write_file(outside / "dir/victim", "V");
    const std::string file_link = v.at(".s/00001/out"), dir_link = v.at(".s/00001/outdir");
    ASSERT_EQ(0, symlink((outside / "secret").c_str(), file_link.c_str()));
    ASSERT_EQ(0, symlink((outside / "dir").c_str(), dir_link.c_str()));
    // A hash directory swapped for a link to the outside directory.
    ASSERT_EQ(0, rmdir(v.at(".s/00009").c_str()));
    ASSERT_EQ(0, symlink((outside / "dir").c_str(), v.at(".s/00009").c_str()));
    vlmtest::write_file(v.at(".s/00001/f"), "F");

    tbs_fstat_db_t fs{};
    // fstat reports the link itself.
    ASSERT_EQ(0, v.fstat(".s/00001/out", &fs));
    EXPECT_EQ((uint32_t)TBS_FTYPE_LNK, fs.type);
    // Protect changes nothing through a link.
    EXPECT_NE(0, v.protect(".s/00001/out", 0777));
    // Nothing below a link is reached.
    for (const std::string dir : {".s/00001/outdir", ".s/00009"}) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(TBS_ST_EACCES, v.fstat(dir + "/victim", &fs));
        EXPECT_EQ(TBS_ST_EACCES, v.protect(dir + "/victim", 0777));
        EXPECT_EQ(TBS_ST_EACCES, v.remove(dir + "/victim"));
        EXPECT_EQ(TBS_ST_EACCES, v.create(dir + "/new", 1, 0644));
        EXPECT_EQ(TBS_ST_EACCES, v.two_paths(27, ".s/00001/f", dir + "/moved"));
        EXPECT_EQ(TBS_ST_EACCES, v.two_paths(96, ".s/00001/f", dir + "/victim"));
        EXPECT_EQ(TBS_ST_EACCES, v.two_paths(96, dir + "/victim", ".s/00001/f"));
    }
    // Replacing a link by a file: the types differ.
    EXPECT_EQ(TBS_ST_EINVAL, v.two_paths(96, ".s/00001/f", ".s/00001/out"));
    // Remove takes the links themselves.
    EXPECT_EQ(0, v.remove(".s/00001/out"));
    EXPECT_EQ(0, v.remove(".s/00001/outdir"));
    EXPECT_FALSE(exists(file_link));
    EXPECT_FALSE(exists(dir_link));

    EXPECT_EQ("S", vlmtest::read_file(outside / "secret"));
    EXPECT_EQ(0600u, lstat_of(outside / "secret").st_mode & 07777);
    EXPECT_EQ(0u, lstat_of(outside / "secret").st_gid);
    EXPECT_EQ("V", vlmtest::read_file(outside / "dir/victim"));
    EXPECT_EQ(0700u, lstat_of(outside / "dir").st_mode & 07777);
    EXPECT_EQ((std::set<std::string>{"victim"}), entries(outside / "dir"));
    EXPECT_EQ("F", vlmtest::read_file(v.at(".s/00001/f")));
}

TEST(LensdPool, ServerNotRunningAsRootKeepsWhatItMayNotGiveAway)
{
    constexpr uid_t OWNER = 5557; // not in the caller's group
    PoolView v(OWNER);
    ASSERT_EQ(0, v.create(".s/00001/f", 1, 0777));
    ASSERT_EQ(0, v.create(".s/00001/d", 2, 0));
    ASSERT_EQ(0, v.create(".s/00001/g", 1, 02740));
    const struct stat f = lstat_of(v.at(".s/00001/f")), d = lstat_of(v.at(".s/00001/d"));
    EXPECT_EQ(0700u, f.st_mode & 07777) << "the owner's bits asked, whatever the umask";
    EXPECT_EQ(0u, d.st_mode & 07777);
    EXPECT_EQ(OWNER, f.st_uid);
    EXPECT_EQ(OWNER, f.st_gid) << "the caller's group is not the server's to give";
    EXPECT_EQ(0700u, lstat_of(v.at(".s/00001/g")).st_mode & 07777) << "no set-group-id bit";
    ASSERT_EQ(0, v.protect(".s/00001/f", 0604));
    EXPECT_EQ(0600u, lstat_of(v.at(".s/00001/f")).st_mode & 07777);
    EXPECT_EQ(0, v.remove(".s/00001/d"));
    tbs_fstat_db_t fs{};
    ASSERT_EQ(0, v.fstat(".s/00001/f", &fs));
    EXPECT_EQ((int)OWNER, credutl_sid_to_uid(&fs.usid));
    EXPECT_EQ(0600u, fs.mode);
}

// The pool's subdirectories replaced while the server runs: removed and
// made again from outside (as a restore from a copy does), or renamed away
// and made again through the container procedures. Containers then go to,
// and are found in, the directories that stand there now.
TEST(LensdPool, ContainersGoToSubdirectoriesMadeAgainWhileRunning)
{
    PoolView v;
    tbs_fstat_db_t fs{};
    ASSERT_EQ(0, v.create(".s/00006/before", 1, 0644));
    ASSERT_EQ(0, v.fstat(".s/00006/before", &fs));
    // From outside: the directory goes and comes back with other contents.
    ASSERT_EQ(0, unlink(v.at(".s/00006/before").c_str()));
    ASSERT_EQ(0, rmdir(v.at(".s/00006").c_str()));
    ASSERT_EQ(0, mkdir(v.at(".s/00006").c_str(), 0755));
    vlmtest::write_file(v.at(".s/00006/restored"), "R");
    ASSERT_EQ(0, v.fstat(".s/00006/restored", &fs));
    EXPECT_EQ((uint32_t)TBS_FTYPE_REG, fs.type);
    EXPECT_EQ(TBS_ST_ENOENT, v.fstat(".s/00006/before", &fs));
    ASSERT_EQ(0, v.create(".s/00006/after", 1, 0644));
    EXPECT_TRUE(exists(v.at(".s/00006/after")));
    ASSERT_EQ(0, v.remove(".s/00006/restored"));
    EXPECT_FALSE(exists(v.at(".s/00006/restored")));

    // Through the procedures: renamed into another subdirectory, made anew.
    ASSERT_EQ(0, v.create(".s/00007/old", 1, 0644));
    ASSERT_EQ(0, v.two_paths(27, ".s/00007", ".s/00001/was7"));
    EXPECT_EQ(TBS_ST_ENOENT, v.create(".s/00007/lost", 1, 0644));
    ASSERT_EQ(0, v.create(".s/00007", 2, 0755));
    ASSERT_EQ(0, v.create(".s/00007/new", 1, 0644));
    EXPECT_TRUE(exists(v.at(".s/00007/new")));
    EXPECT_FALSE(exists(v.at(".s/00001/was7/new")));
    EXPECT_EQ((std::set<std::string>{"old"}), entries(v.at(".s/00001/was7")));
    ASSERT_EQ(0, v.two_paths(27, ".s/00007/new", ".s/00007/renamed"));
    EXPECT_TRUE(exists(v.at(".s/00007/renamed")));
    // And removed through them: creating below it fails until it is back.
    ASSERT_EQ(0, v.remove(".s/00007"));
    EXPECT_EQ(TBS_ST_ENOENT, v.create(".s/00007/gone", 1, 0644));
    ASSERT_EQ(0, v.create(".s/00007", 2, 0755));
    EXPECT_EQ(0, v.create(".s/00007/back", 1, 0644));
    EXPECT_TRUE(exists(v.at(".s/00007/back")));
}

// What the server does with the file system for each container call, traced
// with strace: no open of the pool's subdirectory (its descriptor is kept),
// and no change of group that the server was refused once already.
TEST(LensdPool, ContainerCallsOpenNoSubdirectoryAndRepeatNoRefusedChown)
{
    constexpr uid_t OWNER = 5558; // not in the caller's group
    PoolView v(OWNER);
    ASSERT_EQ(0, v.create(".s/00001/first", 1, 0644)); // refused the caller's group once
    ASSERT_EQ(0, v.create(".s/00003/sub", 2, 0755));
    const std::string out = v.site.root() + "/strace.out";
    vlmtest::StraceAttached strace(v.srv->pid(),
                                   {"-f", "-e", "trace=openat,openat2,open,fchown,fchownat,chown,lchown", "-o", out});
    const bool attached = strace.attached();
    tbs_fstat_db_t fs{};
    for (int i = 0; attached && i < 5; i++) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(0, v.create(".s/00001/c" + n, 1, 0644));
        EXPECT_EQ(0, v.fstat(".s/00001/c" + n, &fs));
        EXPECT_EQ(0, v.create(".s/00003/sub/d" + n, 1, 0644));
    }
    strace.stop();
    ASSERT_TRUE(attached) << strace.said();
    std::ifstream in(out);
    int opens = 0;
    for (std::string line; std::getline(in, line);) {
        SCOPED_TRACE(line);
        EXPECT_EQ(std::string::npos, line.find("chown")) << "a change of group tried again";
        if (line.find("open") == std::string::npos)
            continue;
        opens++;
        EXPECT_EQ(std::string::npos, line.find("\"00001\"")) << "the subdirectory opened";
        EXPECT_EQ(std::string::npos, line.find("\"00003\""));
    }
    // Each create opens its file; the deeper ones open "sub" on the way too.
    EXPECT_EQ(15, opens);
    EXPECT_EQ(OWNER, lstat_of(v.at(".s/00001/c4")).st_gid) << "the group stays the server's";
}
