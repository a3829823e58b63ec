// Access info over loopback: lensd on a view whose repository is the test
// double writes .access_info when the view is new, records the caller of
// successful requests, stores a burst once after the store delay (watched
// with inotify), rewrites an older file in the current version, stores at
// once on procedure 59 and when its loop ends, refuses to serve a view whose
// file is malformed, and keeps the old file when a store fails.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cmd/lensd/lensd_lookup_fixture.h"

using namespace lensdtest;

namespace {

// One "-ai" line of the file.
struct AiRec {
    int mode = -1, key = -1;
    unsigned long flag = 99, time = 0;
    std::string user, group, host;
};

struct AiFile {
    std::string version_line;
    std::vector<AiRec> recs;
    std::map<int, AiRec> by_key;
    size_t bad_lines = 0;
};

AiFile parse_ai(const std::string &text)
{
    AiFile out;
    std::istringstream in(text);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        if (first) {
            out.version_line = line;
            first = false;
            continue;
        }
        std::istringstream l(line);
        std::string word, flag, time;
        AiRec r;
        if (!(l >> word >> r.mode >> r.key >> flag >> r.user >> r.group >> time >> r.host) || word != "-ai") {
            out.bad_lines++;
            continue;
        }
        r.flag = std::stoul(flag, nullptr, 16);
        r.time = std::stoul(time, nullptr, 16);
        out.recs.push_back(r);
        out.by_key[r.key] = r;
    }
    return out;
}

// Counts the renames onto .access_info in a directory.
class StoreWatch {
public:
    explicit StoreWatch(const std::string &dir)
    {
        fd_ = inotify_init1(IN_NONBLOCK);
        if (fd_ < 0 || inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO) < 0)
            throw std::runtime_error("inotify failed");
    }
    ~StoreWatch() { close(fd_); }
    StoreWatch(const StoreWatch &) = delete;
    StoreWatch &operator=(const StoreWatch &) = delete;

    // The stores seen so far.
    int stores()
    {
        alignas(inotify_event) char buf[8192];
        for (;;) {
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
                if (e->len > 0 && strcmp(e->name, ".access_info") == 0) count_++;
                at += (ssize_t)sizeof(inotify_event) + e->len;
            }
        }
        return count_;
    }
    // Waits until at least n stores were seen.
    bool wait_stores(int n, int timeout_ms)
    {
        const int64_t deadline = rpcw::now_ms() + timeout_ms;
        while (stores() < n) {
            if (rpcw::now_ms() > deadline) return false;
            usleep(20000);
        }
        return true;
    }

private:
    int fd_ = -1;
    int count_ = 0;
};

std::string uid_sid(unsigned uid) { return "UNIX:UID-" + std::to_string(uid); }

class LensdAi : public ::testing::Test {
protected:
    void SetUp() override
    {
        v = std::make_unique<LookupView>("", spec::standard());
        clock = std::make_unique<DrivenClock>(v->site().root());
    }
    // Starts lensd with env added, its timers on the test's clock.
    void start(std::vector<std::string> env)
    {
        env.push_back(clock->env());
        v->daemon_log = true;
        v->start(env);
        const Answer r = v->root();
        ASSERT_EQ(0, r.status) << log();
        root = r.file;
    }
    std::string path() const { return v->site().view() + "/.access_info"; }
    std::string text() const { return vlmtest::read_file(path()); }
    AiFile file() const { return parse_ai(text()); }
    std::string log() const { return vlmtest::read_file(v->site().view_log()); }
    bool wait_file(int timeout_ms = 120000)
    {
        const int64_t deadline = rpcw::now_ms() + timeout_ms;
        while (access(path().c_str(), F_OK) != 0) {
            if (rpcw::now_ms() > deadline) return false;
            usleep(20000);
        }
        return true;
    }
    Answer create(const std::string &name)
    {
        return ns_create(v->cl(), TCP, root, name, set_attr(TBS_FTYPE_REG, 0644));
    }

    // Moves lensd's timer clock on; its due timers (the delayed store) have run on return.
    void advance(int seconds) { clock->advance(v->cl(), seconds); }

    std::unique_ptr<LookupView> v;
    std::unique_ptr<DrivenClock> clock;
    view_fhandle_t root{};
};

} // namespace

// A new view's file: the current version, seven records in key order, the
// creation by the owner from the view's host, the others placeholders of a
// new database; the file is read-only.
TEST_F(LensdAi, NewViewGetsTheFileAtOnce)
{
    const time_t before = time(nullptr);
    start({});
    ASSERT_TRUE(wait_file(5000)) << log();
    const AiFile f = file();
    EXPECT_EQ("-ver 2", f.version_line);
    EXPECT_EQ(0u, f.bad_lines) << text();
    ASSERT_EQ(7u, f.recs.size()) << text();
    const int modes[] = {1, 0, 1, 0, 1, 1, 1};
    struct stat sb;
    ASSERT_EQ(0, stat(v->site().view().c_str(), &sb));
    for (int k = 0; k < 7; k++) {
        const AiRec &r = f.recs[k];
        EXPECT_EQ(k, r.key);
        EXPECT_EQ(modes[k], r.mode) << k;
        if (k == 0) {
            EXPECT_EQ(0u, r.flag);
            EXPECT_EQ(uid_sid(sb.st_uid), r.user);
            EXPECT_EQ("UNIX:GID-" + std::to_string(sb.st_gid), r.group);
            EXPECT_GE((time_t)r.time, before);
            EXPECT_LE((time_t)r.time, vlmtest::precise_time());
            EXPECT_EQ(std::string(sysutl_myhostname()), r.host);
        } else {
            EXPECT_EQ(1u, r.flag) << k;
            EXPECT_EQ("NOBODY", r.user) << k;
            EXPECT_EQ("NOBODY", r.group) << k;
            EXPECT_EQ(0u, r.time) << k;
            EXPECT_EQ("<>", r.host) << k;
        }
    }
    ASSERT_EQ(0, stat(path().c_str(), &sb));
    EXPECT_EQ(0u, sb.st_mode & 0222) << std::oct << sb.st_mode;
    EXPECT_NE(0u, sb.st_mode & 0400);
    EXPECT_NE(0, access((path() + "_tmp").c_str(), F_OK));
}

// A thousand creates within the store delay give one store, which records
// the last caller's write from the loopback host.
TEST_F(LensdAi, BurstOfCreatesIsStoredOnce)
{
    start({"VIEW_AI_STORE_DELAY=2"});
    ASSERT_TRUE(wait_file(5000)) << log();
    StoreWatch watch(v->site().view());
    const int settled = watch.stores();
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(0, create("f" + std::to_string(i)).status) << i;
    advance(1);
    EXPECT_EQ(settled, watch.stores()) << "stored before the delay";
    advance(1);
    ASSERT_TRUE(watch.wait_stores(settled + 1, 5000)) << log();
    advance(10);
    EXPECT_EQ(settled + 1, watch.stores()) << "stored again with nothing new";
    const AiRec w = file().by_key.at(2);
    EXPECT_EQ(0u, w.flag);
    EXPECT_EQ(uid_sid(0), w.user);
    EXPECT_EQ("UNIX:GID-0", w.group);
    EXPECT_EQ("127.0.0.1", w.host);
    EXPECT_GT(w.time, 0u);
    EXPECT_EQ(1u, file().by_key.at(1).flag) << "a write is not a read";
}

// Set-attributes records by its mask: the modify time a write, else the
// access time a read, else nothing at all.
TEST_F(LensdAi, SetattrRecordsByItsMask)
{
    start({"VIEW_AI_STORE_DELAY=1"});
    ASSERT_TRUE(wait_file(5000)) << log();
    const Answer c = create("f");
    ASSERT_EQ(0, c.status);
    StoreWatch watch(v->site().view());
    ASSERT_TRUE(wait_file());
    advance(1); // the create's store
    ASSERT_TRUE(watch.wait_stores(1, 5000)) << log();
    int stores = watch.stores();
    const struct {
        const char *what;
        uint32_t mask;
        int key; // -1: nothing recorded
    } cases[] = {
        {"mode only", VIEW_SATTR_MODE, -1},
        {"access time", VIEW_SATTR_MODE | VIEW_SATTR_ATIME, 1},
        {"modify time", VIEW_SATTR_ATIME | VIEW_SATTR_MTIME, 2},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        const std::string before = text();
        view_set_attr_t sa{};
        sa.mask = k.mask;
        sa.mode = 0600;
        sa.atime.tv_sec = sa.mtime.tv_sec = 1000;
        ASSERT_EQ(0, ns_setattr(v->cl(), TCP, c.file, sa).status);
        advance(1);
        if (k.key < 0) {
            EXPECT_EQ(stores, watch.stores());
            EXPECT_EQ(before, text());
            continue;
        }
        // Only a recorded event schedules a store. (The text may read as
        // before: the stored times are wall-clock seconds, and the modify
        // time's kind was recorded by the create within the same second.)
        ASSERT_TRUE(watch.wait_stores(stores + 1, 5000));
        stores = watch.stores();
        EXPECT_EQ(0u, file().by_key.at(k.key).flag);
    }
}

// A config record saved for a derived object records a build (and a
// write); dropping its repository reference records a promotion (and a read).
TEST_F(LensdAi, BuildAndPromotionRecordTheirSideKinds)
{
    start({"VIEW_AI_STORE_DELAY=1"});
    ASSERT_TRUE(wait_file(5000)) << log();
    StoreWatch watch(v->site().view());
    view_bld_session_flags_req_t open{};
    open.hdr = v->cl().hdr();
    view_bld_session_reply_t session{};
    v->cl().call(TCP, 46, xdr_view_bld_session_flags_req_t, &open, xdr_view_bld_session_reply_t, &session);
    ASSERT_EQ(0, session.hdr.status);
    view_create_req_t mk{};
    mk.hdr = v->cl().hdr(VIEW_UUID, session.id);
    mk.dir = root;
    mk.name = const_cast<char *>("built.o");
    mk.sattr = set_attr(TBS_FTYPE_REG, 0644);
    const Answer made = detail::exchange(v->cl(), TCP, 110, xdr_view_create_req_t, &mk, xdr_view_create_reply_t,
                                         [](const view_create_reply_t &r, Answer &a) { detail::take_new(r, a); });
    ASSERT_EQ(0, made.status);
    advance(1);
    ASSERT_TRUE(watch.wait_stores(1, 5000));
    const AiFile after_create = file();
    EXPECT_EQ(0u, after_create.by_key.at(2).flag);
    for (int k : {1, 3, 6})
        EXPECT_EQ(1u, after_create.by_key.at(k).flag) << k;

    tbs_oid_t oid = made.vstat.obj_oid;
    tbs_uuid_t replica = uuid_of(LOOKUP_REPLICA);
    tbs_cr_compressed_t cr{7, 4, const_cast<char *>("cr01")};
    view_cr_save_req_t save{};
    save.hdr = v->cl().hdr();
    save.num_dos = 1;
    save.do_oids = &oid;
    save.do_vobs = &replica;
    save.cr = &cr;
    view_null_reply_t rep{};
    v->cl().call(TCP, 53, xdr_view_cr_save_req_t, &save, xdr_view_null_reply_t, &rep);
    ASSERT_EQ(0, rep.hdr.status) << log();
    advance(1);
    ASSERT_TRUE(watch.wait_stores(2, 5000));
    const AiFile after_save = file();
    EXPECT_EQ(0u, after_save.by_key.at(6).flag);
    EXPECT_EQ(after_save.by_key.at(6).time, after_save.by_key.at(2).time);
    EXPECT_EQ(1u, after_save.by_key.at(3).flag);
    EXPECT_EQ(1u, after_save.by_key.at(1).flag);

    view_cr_rm_vob_ref_req_t drop{};
    drop.hdr = v->cl().hdr();
    drop.num_dos = 1;
    drop.do_oids = &oid;
    drop.replica_uuid = replica;
    v->cl().call(TCP, 49, xdr_view_cr_rm_vob_ref_req_t, &drop, xdr_view_null_reply_t, &rep);
    ASSERT_EQ(0, rep.hdr.status) << log();
    advance(1);
    ASSERT_TRUE(watch.wait_stores(3, 5000));
    const AiFile after_drop = file();
    EXPECT_EQ(0u, after_drop.by_key.at(3).flag);
    EXPECT_EQ(0u, after_drop.by_key.at(1).flag);
    EXPECT_EQ(after_drop.by_key.at(3).time, after_drop.by_key.at(1).time);
    EXPECT_EQ("127.0.0.1", after_drop.by_key.at(3).host);

    // A refused call records nothing: a caller who may not write the view.
    v->cl().uid = STRANGER;
    drop.hdr = v->cl().hdr();
    v->cl().call(TCP, 49, xdr_view_cr_rm_vob_ref_req_t, &drop, xdr_view_null_reply_t, &rep);
    EXPECT_EQ(TBS_ST_EACCES, rep.hdr.status);
    v->cl().uid = 0;
    advance(1);
    EXPECT_EQ(3, watch.stores());
}

// Procedure 59 stores at once; procedure 2 stores when the loop ends.
TEST_F(LensdAi, ExitsStoreWhatIsPending)
{
    start({"VIEW_AI_STORE_DELAY=600"});
    ASSERT_TRUE(wait_file(5000)) << log();
    ASSERT_EQ(1u, file().by_key.at(2).flag);
    ASSERT_EQ(0, create("a").status);
    advance(599);
    EXPECT_EQ(1u, file().by_key.at(2).flag) << "stored only after the delay";
    v->stop();
    EXPECT_EQ(0, v->last_exit());
    EXPECT_EQ(0u, file().by_key.at(2).flag) << text();

    start({"VIEW_AI_STORE_DELAY=600"});
    ASSERT_EQ(1u, file().by_key.at(1).flag);
    const Answer b = create("b");
    ASSERT_EQ(0, b.status);
    view_set_attr_t sa{};
    sa.mask = VIEW_SATTR_ATIME;
    ASSERT_EQ(0, ns_setattr(v->cl(), TCP, b.file, sa).status);
    EXPECT_EQ(1u, file().by_key.at(1).flag) << "stored only after the delay";
    view_null_req_t req{};
    req.hdr = v->cl().hdr();
    view_null_reply_t rep{};
    ASSERT_EQ(0u, v->cl().call(TCP, 59, xdr_view_null_req_t, &req, xdr_view_null_reply_t, &rep).accept_stat);
    ASSERT_EQ(0, rep.hdr.status);
    // Stored before the reply was sent.
    const AiRec read = file().by_key.at(1);
    EXPECT_EQ(0u, read.flag) << text();
    EXPECT_EQ("127.0.0.1", read.host);
}

// A stop by SIGTERM keeps what was recorded.
TEST_F(LensdAi, SigtermStoresWhatIsPending)
{
    start({"VIEW_AI_STORE_DELAY=600"});
    ASSERT_TRUE(wait_file(5000)) << log();
    ASSERT_EQ(0, create("a").status);
    EXPECT_EQ(1u, file().by_key.at(2).flag);
    kill(v->srv().pid(), SIGTERM);
    EXPECT_EQ(0, v->srv().wait_exit(10000)) << log();
    EXPECT_EQ(0u, file().by_key.at(2).flag) << text();
}

// A temporary server started beside the view's server never writes the
// file, though it read one that asks to be rewritten: the running server
// owns it.
TEST_F(LensdAi, TemporaryServerNeverWritesTheFile)
{
    const std::string old = "-ver 1\n-ai 1 0 0x0 1000 100 0x5f5e100 10.1.2.3\n";
    vlmtest::write_file(path(), old);
    start({"VIEW_AI_STORE_DELAY=600"});
    Lensd second(v->site(), {{"-d"}, "", {}, {"VIEW_AI_STORE_DELAY=0", "VLM_TEST_LENSD_ZOMBIE_SECONDS=30"}, true, ""});
    ASSERT_TRUE(second.wait_for("Temporary server starting")) << second.output();
    Client cl(second.udp(), second.tcp());
    // A store it would make comes at once (no delay): by the second answer
    // to a NULL call, its loop has run every event due.
    EXPECT_TRUE(cl.ping() && cl.ping());
    EXPECT_EQ(old, text());
    EXPECT_EQ(0, cl.null_call(TCP, 59));
    EXPECT_EQ(0, second.wait_exit(10000)) << second.output();
    EXPECT_EQ(old, text());
    EXPECT_EQ(std::string::npos, second.output().find(".access_info")) << "not even tried: " << second.output();
    v->stop(); // the view's own server rewrites it on the way out
    EXPECT_EQ(0u, text().rfind("-ver 2\n-ai 1 0 0x0 UNIX:UID-1000 UNIX:GID-100 0x5f5e100 10.1.2.3\n", 0)) << text();
}

// A failed store leaves the old file whole and keeps the change for the next store.
TEST_F(LensdAi, FailedStoreKeepsTheOldFile)
{
    start({"VIEW_AI_STORE_DELAY=1"});
    ASSERT_TRUE(wait_file(5000)) << log();
    const std::string before = text();
    ASSERT_EQ(0, mkdir((path() + "_tmp").c_str(), 0755)); // the temporary file cannot be made
    ASSERT_EQ(0, create("a").status);
    advance(1);
    ASSERT_TRUE(v->srv().wait_for("Unable to open file \"" + v->site().view() + "/.access_info_tmp\"", 5000,
                                  v->site().view_log()))
        << log();
    EXPECT_EQ(before, text());
    ASSERT_EQ(0, rmdir((path() + "_tmp").c_str()));
    v->stop(); // the change is still pending: stored on the way out
    EXPECT_EQ(0u, file().by_key.at(2).flag) << text();
}

// An older file is read and rewritten in the current version, byte for byte
// what the records say; the records of the file are kept.
TEST_F(LensdAi, VersionOneFileIsRewrittenAsVersionTwo)
{
    vlmtest::write_file(path(), "-ver 1\n"
                                "-ai 1 0 0x0 1000 100 0x5f5e100 10.1.2.3\n"
                                "-ai 0 1 0x0 1001 101 0x5f5e200 10.1.2.4\n"
                                "-ai 1 2 0x2 4294967294 4294967294 0x0 <>\n");
    start({"VIEW_AI_STORE_DELAY=1"});
    StoreWatch watch(v->site().view());
    const std::string want = "-ver 2\n"
                             "-ai 1 0 0x0 UNIX:UID-1000 UNIX:GID-100 0x5f5e100 10.1.2.3\n"
                             "-ai 0 1 0x0 UNIX:UID-1001 UNIX:GID-101 0x5f5e200 10.1.2.4\n"
                             "-ai 1 2 0x2 NOBODY NOBODY 0x0 <>\n"; // ids -2: nobody
    advance(1); // the store the old version asks for
    EXPECT_EQ(want, text()) << log();
    struct stat sb;
    ASSERT_EQ(0, stat(path().c_str(), &sb));
    EXPECT_EQ(0u, sb.st_mode & 0222);
}

// A malformed file makes a temporary server that answers 1036 and leaves the file alone.
TEST(LensdAiMalformed, FirstLineOfRecordsMakesATemporaryServer)
{
    Site site;
    const std::string bad = "-ai 1 0 0x0 UNIX:UID-0 UNIX:GID-0 0x1 127.0.0.1\n";
    vlmtest::write_file(site.view() + "/.access_info", bad);
    Lensd srv(site, {{"-d"}, "", {}, {"VLM_TEST_LENSD_ZOMBIE_SECONDS=30"}, true, ""});
    ASSERT_TRUE(srv.wait_for("Invalid access info data in \"" + site.view() + "/.access_info\"")) << srv.output();
    ASSERT_TRUE(srv.wait_for("Temporary server starting")) << srv.output();
    Client cl(srv.udp(), srv.tcp());
    view_null_req_t req{};
    req.hdr = cl.hdr();
    view_get_text_mode_reply_t tm{};
    ASSERT_EQ(0u, cl.call(TCP, 47, xdr_view_null_req_t, &req, xdr_view_get_text_mode_reply_t, &tm).accept_stat);
    EXPECT_EQ(TBS_ST_VIEW_STORAGE_UNAVAILABLE, tm.hdr.status);
    EXPECT_EQ(0, cl.null_call(TCP, 59));
    EXPECT_EQ(0, srv.wait_exit(10000)) << srv.output();
    EXPECT_EQ(bad, vlmtest::read_file(site.view() + "/.access_info"));
}
