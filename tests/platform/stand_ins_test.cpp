// The platform stand-ins: duplicate-request cache, the ".pid" lock, the
// registry records and the location broker's port records.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/ks/msg/imsg.h"
#include "lib/platform/locbroker.h"
#include "lib/platform/nirpc.h"
#include "lib/platform/rgy.h"
#include "lib/platform/server_ident.h"
#include "lib/platform/tbs_text_mode.h"
#include "tests/platform/platform_host_data.h"
#include "tests/support/broker_records.h"
#include "tests/support/clocks.h"
#include "tests/support/testutil.h"

namespace {

struct reply_t {
    int status;
    char *text;
};

int freed = 0;
void free_reply(void *r, int flag)
{
    if (flag == 0)
        return;
    auto *rep = static_cast<reply_t *>(r);
    free(rep->text);
    rep->text = nullptr;
    freed++;
}

sockaddr_in addr(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

using platformtest::SharedHostData;

tbs_uuid_t a_uuid()
{
    tbs_uuid_t u;
    EXPECT_EQ(0, tbs_str_to_uuid("11111111.22223333.4444.55:66:77:88:99:aa", &u));
    return u;
}

} // namespace

TEST(Nirpc, NewInProgressAnsweredAndKeyedOnCaller)
{
    sockaddr_in a = addr(1000), b = addr(1001);
    reply_t r{};
    EXPECT_EQ(NIRPC_NEW, nirpc_fetch((sockaddr *)&a, sizeof a, 46, 10, 1, &r, sizeof r, 0));
    EXPECT_EQ(NIRPC_IN_PROGRESS, nirpc_fetch((sockaddr *)&a, sizeof a, 46, 10, 1, &r, sizeof r, 0));
    reply_t saved{7, strdup("x")};
    nirpc_save((sockaddr *)&a, sizeof a, 46, 10, 1, &saved, sizeof saved, 2, free_reply);
    nirpc_set_finish((sockaddr *)&a, sizeof a, 46, 10, 1);
    reply_t out{};
    EXPECT_EQ(NIRPC_ANSWERED, nirpc_fetch((sockaddr *)&a, sizeof a, 46, 10, 1, &out, sizeof out, 0));
    EXPECT_EQ(7, out.status);
    EXPECT_STREQ("x", out.text);
    // Another caller, time or xid is another request.
    EXPECT_EQ(NIRPC_NEW, nirpc_fetch((sockaddr *)&b, sizeof b, 46, 10, 1, &r, sizeof r, 0));
    EXPECT_EQ(NIRPC_NEW, nirpc_fetch((sockaddr *)&a, sizeof a, 46, 11, 1, &r, sizeof r, 0));
    // So is another procedure with the same time and id: it never gets this reply record.
    EXPECT_EQ(NIRPC_NEW, nirpc_fetch((sockaddr *)&a, sizeof a, 122, 10, 1, &r, sizeof r, 0));
    // Finished without a saved reply: forgotten, so it runs again.
    nirpc_set_finish((sockaddr *)&b, sizeof b, 46, 10, 1);
    EXPECT_EQ(NIRPC_NEW, nirpc_fetch((sockaddr *)&b, sizeof b, 46, 10, 1, &r, sizeof r, 0));
    freed = 0;
    nirpc_flush();
    EXPECT_EQ(1, freed);
    EXPECT_EQ(0, nirpc_count());
}

TEST(Nirpc, EvictionFreesSavedRepliesAndBoundsRows)
{
    sockaddr_in a = addr(2000);
    freed = 0;
    for (uint32_t xid = 0; xid < NIRPC_ROWS + 50; xid++) {
        reply_t r{};
        ASSERT_EQ(NIRPC_NEW, nirpc_fetch((sockaddr *)&a, sizeof a, 46, 1, xid, &r, sizeof r, 0));
        reply_t saved{0, strdup("y")};
        nirpc_save((sockaddr *)&a, sizeof a, 46, 1, xid, &saved, sizeof saved, 2, free_reply);
        nirpc_set_finish((sockaddr *)&a, sizeof a, 46, 1, xid);
    }
    EXPECT_LE(nirpc_count(), NIRPC_ROWS);
    EXPECT_GE(freed, 50);
    reply_t r{};
    EXPECT_EQ(NIRPC_NEW, nirpc_fetch((sockaddr *)&a, sizeof a, 46, 1, 0, &r, sizeof r, 0)); // evicted
    EXPECT_EQ(NIRPC_ANSWERED, nirpc_fetch((sockaddr *)&a, sizeof a, 46, 1, NIRPC_ROWS + 49, &r, sizeof r, 0));
    nirpc_flush();
}

TEST(Nirpc, SavedRepliesAreBoundByBytes)
{
    // Replies that point to a megabyte each: the oldest finished ones are
    // released once together they pass the byte bound, long before the
    // rows run out; a request still in progress keeps its reply.
    constexpr size_t MIB = 1024 * 1024;
    sockaddr_in a = addr(5000);
    auto save = [&](uint32_t xid, size_t held) {
        reply_t r{};
        EXPECT_EQ(NIRPC_NEW, nirpc_fetch((sockaddr *)&a, sizeof a, 128, 1, xid, &r, sizeof r, 0));
        reply_t saved{(int)xid, strdup("big")};
        nirpc_save((sockaddr *)&a, sizeof a, 128, 1, xid, &saved, sizeof saved, held, free_reply);
    };
    auto finish = [&](uint32_t xid) { nirpc_set_finish((sockaddr *)&a, sizeof a, 128, 1, xid); };
    auto answer = [&](uint32_t xid) {
        reply_t out{};
        return nirpc_fetch((sockaddr *)&a, sizeof a, 128, 1, xid, &out, sizeof out, 0);
    };
    freed = 0;
    save(1000, MIB); // still running while the others come and go
    for (uint32_t xid = 0; xid < 40; xid++) {
        save(xid, MIB);
        finish(xid);
        ASSERT_LE(nirpc_bytes(), NIRPC_MAX_BYTES) << "after " << xid;
    }
    const size_t kept = NIRPC_MAX_BYTES / (MIB + sizeof(reply_t)) - 1; // beside the running one
    EXPECT_EQ(40 - (int)kept, freed);
    EXPECT_EQ(NIRPC_NEW, answer(0)) << "the oldest went";
    EXPECT_EQ(NIRPC_ANSWERED, answer(39)) << "the newest stays";
    EXPECT_EQ(NIRPC_IN_PROGRESS, answer(1000));
    finish(1000);
    EXPECT_EQ(NIRPC_ANSWERED, answer(1000));

    // One reply above the bound stays until the next reply is saved.
    save(2000, 2 * NIRPC_MAX_BYTES);
    finish(2000);
    EXPECT_EQ(NIRPC_ANSWERED, answer(2000));
    save(2001, 16);
    finish(2001);
    EXPECT_EQ(NIRPC_NEW, answer(2000));
    EXPECT_LE(nirpc_bytes(), NIRPC_MAX_BYTES);
    nirpc_flush();
    EXPECT_EQ(0u, nirpc_bytes());
}

TEST(Nirpc, RequestsThatNeverFinishDoNotGrowTheTable)
{
    // A stub that answers nothing leaves its row in progress; such rows
    // must not pile up past the table's size.
    sockaddr_in a = addr(3000);
    reply_t r{};
    for (uint32_t xid = 0; xid < 3 * NIRPC_ROWS; xid++)
        ASSERT_EQ(NIRPC_NEW, nirpc_fetch((sockaddr *)&a, sizeof a, 46, 1, xid, &r, sizeof r, 0));
    EXPECT_EQ(NIRPC_ROWS, nirpc_count());
    EXPECT_EQ(NIRPC_IN_PROGRESS, nirpc_fetch((sockaddr *)&a, sizeof a, 46, 1, 3 * NIRPC_ROWS - 1, &r, sizeof r, 0));
    EXPECT_EQ(NIRPC_NEW, nirpc_fetch((sockaddr *)&a, sizeof a, 46, 1, 0, &r, sizeof r, 0)); // the coldest went
    nirpc_flush();
    EXPECT_EQ(0, nirpc_count());
}

TEST(Nirpc, RandomTrafficMatchesAModelTable)
{
    // Requests arrive, repeat, finish with and without replies, in random
    // order over more keys than rows: every answer, saved reply and eviction
    // matches a plain list kept by the same rules.
    struct model_row {
        int key;
        bool finished, saved;
        int value;
    };
    std::vector<model_row> model; // hottest first
    auto find = [&](int key) {
        for (size_t i = 0; i < model.size(); i++)
            if (model[i].key == key)
                return (int)i;
        return -1;
    };
    auto evict_for_one = [&] {
        if ((int)model.size() < NIRPC_ROWS)
            return;
        for (size_t i = model.size(); i-- > 0;)
            if (model[i].finished) {
                model.erase(model.begin() + (long)i);
                return;
            }
        model.pop_back();
    };
    sockaddr_in callers[2] = {addr(4000), addr(4001)};
    auto req = [&](int key, auto op) {
        sockaddr_in &c = callers[key & 1];
        return op((sockaddr *)&c, (socklen_t)sizeof c, (uint32_t)(46 + (key >> 1) % 3), (uint32_t)(key >> 4),
                  (uint32_t)(key * 7919));
    };
    freed = 0;
    int saves = 0;
    uint32_t seed = 12345;
    auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 8; };
    for (int step = 0; step < 40000; step++) {
        const int key = (int)(next() % 1500);
        const int op = (int)(next() % 3);
        const int m = find(key);
        if (op == 0) {
            reply_t out{};
            const int got = req(key, [&](const sockaddr *sa, socklen_t l, uint32_t p, uint32_t t, uint32_t x) {
                return nirpc_fetch(sa, l, p, t, x, &out, sizeof out, 0);
            });
            int want;
            if (m < 0) {
                evict_for_one();
                model.insert(model.begin(), model_row{key, false, false, 0});
                want = NIRPC_NEW;
            } else {
                model_row row = model[(size_t)m];
                model.erase(model.begin() + m);
                model.insert(model.begin(), row);
                want = !row.finished ? NIRPC_IN_PROGRESS : row.saved ? NIRPC_ANSWERED : NIRPC_NEW;
                if (want == NIRPC_ANSWERED) {
                    ASSERT_EQ(row.value, out.status) << "step " << step;
                }
            }
            ASSERT_EQ(want, got) << "step " << step << " key " << key;
        } else if (op == 1) {
            reply_t saved{step, strdup("z")};
            saves++;
            req(key, [&](const sockaddr *sa, socklen_t l, uint32_t p, uint32_t t, uint32_t x) {
                nirpc_save(sa, l, p, t, x, &saved, sizeof saved, 2, free_reply);
                return 0;
            });
            if (m < 0) {
                evict_for_one();
                model.insert(model.begin(), model_row{key, false, true, step});
            } else {
                model[(size_t)m].saved = true;
                model[(size_t)m].value = step;
            }
        } else {
            req(key, [&](const sockaddr *sa, socklen_t l, uint32_t p, uint32_t t, uint32_t x) {
                nirpc_set_finish(sa, l, p, t, x);
                return 0;
            });
            if (m >= 0) {
                if (!model[(size_t)m].saved)
                    model.erase(model.begin() + m);
                else
                    model[(size_t)m].finished = true;
            }
        }
        ASSERT_EQ((int)model.size(), nirpc_count()) << "step " << step;
    }
    nirpc_flush();
    EXPECT_EQ(saves, freed); // every saved reply was freed once: replaced, evicted or flushed
}

TEST(ServerLock, HeldLockGivesMinusTwoAndHolderPid)
{
    vlmtest::TempDir dir;
    std::string path = dir / ".pid";
    long holder = 0;
    int pipefd[2];
    ASSERT_EQ(0, pipe(pipefd));
    pid_t child = fork();
    if (child == 0) {
        long h = 0;
        int fd = server_lock_set(path.c_str(), &h);
        char c = fd >= 0 ? 'y' : 'n';
        (void)!write(pipefd[1], &c, 1);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(1, read(pipefd[0], &c, 1));
    ASSERT_EQ('y', c);
    EXPECT_EQ(-2, server_lock_set(path.c_str(), &holder));
    EXPECT_EQ((long)child, holder);
    EXPECT_EQ(std::to_string(child) + "\n", vlmtest::read_file(path));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // The holder's death frees the lock.
    int fd = server_lock_set(path.c_str(), &holder);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(std::to_string(getpid()) + "\n", vlmtest::read_file(path));
    EXPECT_EQ(0, server_lock_clear(path.c_str(), fd));
    fd = server_lock_set(path.c_str(), &holder);
    EXPECT_GE(fd, 0);
    server_lock_clear(path.c_str(), fd);
}

TEST(Registry, RecordsAndMissing)
{
    const SharedHostData host;
    tbs_uuid_t u = a_uuid();
    char path[1024], tag[64];
    EXPECT_EQ(TBS_ST_NOT_FOUND, rgy_getinfo_by_uuid(RGY_CLASS_VIEW_OBJECT, 0, RGY_KEY_VIEW_UUID, &u, sizeof path, path, 0,
                                                    nullptr, 0, nullptr, 0, nullptr));
    const char *obj[] = {"/views/v1.vws", "hostA", nullptr};
    const char *t[] = {"mytag", nullptr};
    ASSERT_EQ(0, rgy_put_record(RGY_CLASS_VIEW_OBJECT, &u, obj));
    ASSERT_EQ(0, rgy_put_record(RGY_CLASS_VIEW_TAG, &u, t));
    char hostname[64];
    ASSERT_EQ(0, rgy_getinfo_by_uuid(RGY_CLASS_VIEW_OBJECT, 0, RGY_KEY_VIEW_UUID, &u, sizeof path, path,
                                     sizeof hostname, hostname, 0, nullptr, 0, nullptr));
    EXPECT_STREQ("/views/v1.vws", path);
    EXPECT_STREQ("hostA", hostname);
    int region = 0;
    ASSERT_EQ(0, rgy_get_default_region(&region));
    ASSERT_EQ(0, rgy_getstring_by_uuid(RGY_CLASS_VIEW_TAG, region, RGY_KEY_VIEW_UUID, &u, RGY_FIELD_TAG, sizeof tag, tag));
    EXPECT_STREQ("mytag", tag);
    char tiny[4];
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, rgy_getstring_by_uuid(RGY_CLASS_VIEW_TAG, region, RGY_KEY_VIEW_UUID, &u, RGY_FIELD_TAG, sizeof tiny, tiny));
    tbs_uuid_t back;
    ASSERT_EQ(0, rgy_getuuid_by_string(RGY_CLASS_VIEW_TAG, region, RGY_KEY_TAG, "mytag", RGY_KEY_VIEW_UUID, &back));
    EXPECT_TRUE(tbs_uuid_eq(&u, &back));
    EXPECT_EQ(TBS_ST_NOT_FOUND, rgy_getuuid_by_string(RGY_CLASS_VIEW_TAG, region, RGY_KEY_TAG, "other", RGY_KEY_VIEW_UUID, &back));
}

// A view tag is one path component (it names a mount point and is a
// program's argument): a record naming a path, "." or "..", an option or
// nothing is not believed, even root's, by any read (by tag and by uuid,
// through both calls); a tag beside them stays found; writing such a record
// is refused.
TEST(Registry, AViewTagIsOnePathComponent)
{
    const SharedHostData host;
    const std::string objects = host.path() + "/rgy/view_object", tags = host.path() + "/rgy/view_tag";
    ASSERT_EQ(0, mkdir((host.path() + "/rgy").c_str(), 0755));
    ASSERT_EQ(0, mkdir(objects.c_str(), 0755));
    ASSERT_EQ(0, mkdir(tags.c_str(), 0755));
    const char *const bad[] = {"../../etc/cron.d", "a/b", "..", ".", "-o", "/", "a b", ""};
    const char *const good[] = {"my_view", "a..b", "x-", ".hidden"};
    unsigned n = 0;
    const auto record = [&](const char *tag) {
        char hex[64], text[TBS_UUID_STR_LEN];
        snprintf(hex, sizeof hex, "%08x.22223333.4444.55:66:77:88:99:aa", ++n);
        tbs_uuid_t u;
        EXPECT_EQ(0, tbs_str_to_uuid(hex, &u));
        const std::string name = tbs_uuid_to_str(&u, text);
        vlmtest::write_file(objects + "/" + name, host.path() + "/v" + std::to_string(n) + "\nhostA\n");
        vlmtest::write_file(tags + "/" + name, std::string(tag) + "\n");
        return u;
    };
    for (const bool is_tag : {false, true}) {
        for (const char *tag : is_tag ? std::vector<const char *>(std::begin(good), std::end(good))
                                      : std::vector<const char *>(std::begin(bad), std::end(bad))) {
            SCOPED_TRACE(std::string("tag \"") + tag + "\"");
            const tbs_uuid_t u = record(tag);
            char by_string[64] = "", by_info[64] = "";
            tbs_uuid_t found{};
            const tbs_status_t want = is_tag ? 0 : TBS_ST_NOT_FOUND;
            EXPECT_EQ(want, rgy_getuuid_by_string(RGY_CLASS_VIEW_TAG, 1, RGY_KEY_TAG, tag, RGY_KEY_VIEW_UUID, &found));
            EXPECT_EQ(is_tag, tbs_uuid_eq(&u, &found));
            EXPECT_EQ(want, rgy_getstring_by_uuid(RGY_CLASS_VIEW_TAG, 1, RGY_KEY_VIEW_UUID, &u, RGY_FIELD_TAG,
                                                  sizeof by_string, by_string));
            EXPECT_EQ(want, rgy_getinfo_by_uuid(RGY_CLASS_VIEW_TAG, 1, RGY_KEY_VIEW_UUID, &u, sizeof by_info, by_info, 0,
                                                nullptr, 0, nullptr, 0, nullptr));
            EXPECT_STREQ(is_tag ? tag : "", by_string);
            EXPECT_STREQ(is_tag ? tag : "", by_info);
            EXPECT_EQ(is_tag, rgy_view_tag_ok(tag));
            const char *lines[] = {tag, nullptr};
            EXPECT_EQ(is_tag ? 0 : TBS_ST_EINVAL, rgy_put_record(RGY_CLASS_VIEW_TAG, &u, lines));
        }
    }
}

// A tag names one view. A user's own view records are believed, so a user
// can write a record naming any tag into the shared directory: such a record
// never takes a tag that root (or the directory's owner) gave out, in any
// directory order, nor one another user's record holds since before it (the
// record made first stands, whatever the records' names). Every read follows
// the one rule: the look-up by tag, and a view's tag read by its uuid
// through either call (a server reads its own tag with the first). Each
// record not believed is said once, naming it and the holder.
TEST(Registry, AUserCannotTakeAnotherViewsTag)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to act as other users";
    const SharedHostData host;
    ASSERT_EQ(0, chmod(host.path().c_str(), 0755));
    const std::string objects = host.path() + "/rgy/view_object", tags = host.path() + "/rgy/view_tag";
    ASSERT_EQ(0, mkdir((host.path() + "/rgy").c_str(), 0755));
    for (const std::string &d : {objects, tags}) {
        ASSERT_EQ(0, mkdir(d.c_str(), 0755));
        ASSERT_EQ(0, chmod(d.c_str(), 01777));
    }
    const std::string here = vlmtest::host_name();
    const auto change_time = [](const std::string &path) {
        struct stat st {};
        stat(path.c_str(), &st);
        return std::pair{st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    };
    std::string last_tag_record;
    // A view of owner: its storage directory and both records, written as
    // owner, its tag record made after the one made before (the kernel's
    // clock for file times moves in ticks: the record is changed again until
    // its time is a later one).
    auto view = [&](unsigned n, uid_t owner, const std::string &tag) {
        char hex[64], text[TBS_UUID_STR_LEN];
        snprintf(hex, sizeof hex, "%08x.22223333.4444.55:66:77:88:99:aa", n);
        tbs_uuid_t u;
        EXPECT_EQ(0, tbs_str_to_uuid(hex, &u));
        const std::string name = tbs_uuid_to_str(&u, text), storage = host.path() + "/v" + std::to_string(n);
        EXPECT_EQ(0, mkdir(storage.c_str(), 0755));
        EXPECT_EQ(0, chown(storage.c_str(), owner, owner));
        for (const auto &[f, body] : {std::pair{objects + "/" + name, storage + "\n" + here + "\n"},
                                      std::pair{tags + "/" + name, tag + "\n"}}) {
            vlmtest::write_file(f, body);
            EXPECT_EQ(0, chown(f.c_str(), owner, owner));
        }
        const std::string record = tags + "/" + name;
        while (!last_tag_record.empty() && change_time(record) <= change_time(last_tag_record))
            EXPECT_EQ(0, chown(record.c_str(), owner, owner));
        last_tag_record = record;
        return u;
    };
    auto by_tag = [](const char *tag, tbs_uuid_t *found) {
        return rgy_getuuid_by_string(RGY_CLASS_VIEW_TAG, 1, RGY_KEY_TAG, tag, RGY_KEY_VIEW_UUID, found);
    };
    // A view's tag by its uuid, through both calls, which must agree.
    auto tag_of = [](const tbs_uuid_t &u) -> std::string {
        char tag[64] = "", info[64] = "";
        const bool by_string = rgy_getstring_by_uuid(RGY_CLASS_VIEW_TAG, 1, RGY_KEY_VIEW_UUID, &u, RGY_FIELD_TAG,
                                                     sizeof tag, tag) == 0;
        const bool by_info = rgy_getinfo_by_uuid(RGY_CLASS_VIEW_TAG, 1, RGY_KEY_VIEW_UUID, &u, sizeof info, info, 0,
                                                 nullptr, 0, nullptr, 0, nullptr) == 0;
        if (by_string != by_info || (by_string && strcmp(tag, info) != 0))
            return std::string("(the reads differ: ") + (by_string ? tag : "not found") + ", " + (by_info ? info : "not found") + ")";
        return by_string ? tag : "(not found)";
    };
    const auto text = [](const tbs_uuid_t &u) {
        char t[TBS_UUID_STR_LEN];
        return std::string(tbs_uuid_to_str(&u, t));
    };
    constexpr uid_t ALICE = 5631, BOB = 5632;

    // Root's view "vt", and eight of Bob's views claiming it, four of them
    // made before root's record and each before it in directory order too.
    std::vector<tbs_uuid_t> planted;
    for (unsigned i = 0; i < 4; i++)
        planted.push_back(view(0x10000000u + i, BOB, "vt"));
    const tbs_uuid_t roots = view(0x10000004u, 0, "vt");
    for (unsigned i = 5; i < 9; i++)
        planted.push_back(view(0x10000000u + i, BOB, "vt"));
    tbs_uuid_t found{};
    std::string err = vlmtest::stderr_of([&] { ASSERT_EQ(0, by_tag("vt", &found)); });
    EXPECT_TRUE(tbs_uuid_eq(&roots, &found));
    EXPECT_EQ("vt", tag_of(roots));
    for (const tbs_uuid_t &u : planted) {
        EXPECT_EQ("(not found)", tag_of(u)) << "a user's record naming root's tag";
        EXPECT_TRUE(vlmtest::has(err, "The registry record view_tag/" + text(u) + " (uid 5632) names the tag \"vt\", which view_tag/" +
                                 text(roots) + " (uid 0) holds, as the registry's keeper: it is not believed; remove it.\n"))
            << err;
    }

    // Alice's view "at", then Bob's records naming it: Alice's stands, in
    // either order of their names; Bob's are said once each, however often
    // the tag is looked up.
    const tbs_uuid_t bob_before = view(0x20000000u, BOB, "other");
    const tbs_uuid_t alices = view(0x30000000u, ALICE, "at");
    const tbs_uuid_t bobs[] = {view(0x20000001u, BOB, "at"), view(0x40000000u, BOB, "at")};
    err = vlmtest::stderr_of([&] {
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(0, by_tag("at", &found));
            EXPECT_TRUE(tbs_uuid_eq(&alices, &found)) << text(found);
            EXPECT_EQ("at", tag_of(alices));
        }
    });
    for (const tbs_uuid_t &u : bobs) {
        EXPECT_EQ("(not found)", tag_of(u));
        EXPECT_EQ(1u, vlmtest::count_of(err, "The registry record view_tag/" + text(u) + " (uid 5632) names the tag \"at\", which view_tag/" +
                                                 text(alices) + " (uid 5631) holds, made before it: it is not believed"))
            << err;
    }
    // A tag a user's record held first is that user's: Bob's "other", then
    // Alice's record naming it.
    const tbs_uuid_t alice_after = view(0x00000001u, ALICE, "other");
    (void)vlmtest::stderr_of([&] { ASSERT_EQ(0, by_tag("other", &found)); });
    EXPECT_TRUE(tbs_uuid_eq(&bob_before, &found)) << text(found);
    EXPECT_EQ("other", tag_of(bob_before));
    EXPECT_EQ("(not found)", tag_of(alice_after));

    // The holder gone, the next record made stands.
    ASSERT_EQ(0, unlink((tags + "/" + text(alices)).c_str()));
    (void)vlmtest::stderr_of([&] { ASSERT_EQ(0, by_tag("at", &found)); });
    EXPECT_TRUE(tbs_uuid_eq(&bobs[0], &found)) << text(found);
    EXPECT_EQ("at", tag_of(bobs[0]));
}

TEST(LocBroker, HandOverAllocateAndRecordPorts)
{
    const SharedHostData host;
    locbroker_sock_rec_t recs[LOCBROKER_MAX_SOCKS];
    int count = -1;
    std::vector<std::string> args = {"lensd", "-d", "/views/v"};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = 3;
    EXPECT_EQ(TBS_ST_NOT_FOUND, locbroker_server_get_sockets(&argc, argv.data(), recs, &count));
    EXPECT_EQ(0, count);

    locbroker_sock_rec_t udp[1], tcp[1];
    int n = 0;
    ASSERT_EQ(0, locbroker_alloc_sockets(LOCBROKER_SOCK_UDP, 0, 390513, udp, &n));
    ASSERT_EQ(1, n);
    ASSERT_EQ(0, locbroker_alloc_sockets(LOCBROKER_SOCK_TCP, 0, 390513, tcp, &n));
    EXPECT_NE(0u, udp[0].port);
    EXPECT_EQ(LOCBROKER_SOCK_TCP, tcp[0].kind);

    // Sockets handed over on the command line leave argv.
    std::string fdtext = std::to_string(udp[0].fd);
    args = {"lensd", "-lb_udp", fdtext, "/views/v"};
    argv.clear();
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    argc = 4;
    ASSERT_EQ(0, locbroker_server_get_sockets(&argc, argv.data(), recs, &count));
    EXPECT_EQ(1, count);
    EXPECT_EQ(udp[0].port, recs[0].port);
    EXPECT_EQ(2, argc);
    EXPECT_STREQ("/views/v", argv[1]);

    locbroker_handle_t h;
    ASSERT_EQ(0, locbroker_get_handle(nullptr, &h));
    tbs_uuid_t u = a_uuid();
    locbroker_server_key_t ku{390513, 4, LOCBROKER_SOCK_UDP}, kt{390513, 4, LOCBROKER_SOCK_TCP};
    ASSERT_EQ(0, locbroker_register_server(h, &ku, &u, "/views/v", udp, 1));
    ASSERT_EQ(0, locbroker_register_server(h, &kt, &u, "/views/v", tcp, 1));
    unsigned port = 0;
    ASSERT_EQ(0, locbroker_lookup_port(&u, nullptr, 390513, "udp", &port));
    EXPECT_EQ(udp[0].port, port);
    ASSERT_EQ(0, locbroker_lookup_port(&u, nullptr, 390513, "tcp", &port));
    EXPECT_EQ(tcp[0].port, port);
    EXPECT_EQ(TBS_ST_NOT_FOUND, locbroker_lookup_port(&u, nullptr, 390516, "tcp", &port)) << "another program";
    // The record directory is shared by every server user; the record is this process's own file.
    struct stat st;
    ASSERT_EQ(0, stat((host.path() + "/locbroker").c_str(), &st));
    EXPECT_EQ(01777u, st.st_mode & 07777);
    char text[TBS_UUID_STR_LEN];
    const std::string own = host.path() + "/locbroker/" + tbs_uuid_to_str(&u, text) + "." + std::to_string(getpid());
    const std::string writer = vlmtest::record_writer(getpid());
    EXPECT_EQ(vlmtest::read_file(own), "390513 4 udp " + std::to_string(udp[0].port) + " " + writer +
                                           " /views/v\n390513 4 tcp " + std::to_string(tcp[0].port) + " " + writer +
                                           " /views/v\n");
    locbroker_unregister_server(&u);
    EXPECT_EQ(TBS_ST_NOT_FOUND, locbroker_lookup_port(&u, nullptr, 390513, "tcp", &port));
    EXPECT_NE(0, access(own.c_str(), F_OK));
    int v;
    unsigned uv;
    EXPECT_EQ(TBS_ST_NOT_FOUND, locbroker_knob_get_integer(1, 0, &v));
    EXPECT_EQ(TBS_ST_NOT_FOUND, locbroker_get_rt_param(9, &uv));
}

TEST(LocBroker, FindServerListsTcpLinesOfLiveServersInRegistrationOrder)
{
    const SharedHostData host;
    locbroker_handle_t h;
    ASSERT_EQ(0, locbroker_get_handle("any.host.name", &h));
    const tbs_uuid_t u = a_uuid();
    const locbroker_server_key_t key{390518, 2, LOCBROKER_SOCK_TCP}, udp{390518, 2, LOCBROKER_SOCK_UDP};
    locbroker_find_result_t found{};
    EXPECT_EQ(TBS_ST_NOT_FOUND, locbroker_find_server(h, &key, &u, "/vobs/x", &found));
    EXPECT_EQ(0, found.count);

    locbroker_sock_rec_t recs[2]{};
    recs[0] = {3, 5001, {}, LOCBROKER_SOCK_TCP};
    recs[1] = {4, 5002, {}, LOCBROKER_SOCK_TCP};
    ASSERT_EQ(0, locbroker_register_server(h, &key, &u, "/vobs/x", recs, 2));
    locbroker_sock_rec_t u_rec = {5, 5003, {}, LOCBROKER_SOCK_UDP};
    ASSERT_EQ(0, locbroker_register_server(h, &udp, &u, "/vobs/x", &u_rec, 1));

    // A second live server, started later: its record comes after ours,
    // whatever the file times say.
    const pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    char text[TBS_UUID_STR_LEN];
    const std::string dir = host.path() + "/locbroker/";
    timespec later{};
    clock_gettime(CLOCK_REALTIME, &later);
    const std::string theirs = dir + tbs_uuid_to_str(&u, text) + "." + std::to_string(child);
    const std::string writer = vlmtest::record_writer(child);
    vlmtest::write_file(theirs, "390518 2 tcp 5004 " + writer + " /vobs/x\n390516 2 tcp 5005 " + writer + " /vobs/x\n");
    const timespec times[2] = {later, {later.tv_sec + 5, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, theirs.c_str(), times, 0));

    ASSERT_EQ(0, locbroker_find_server(h, &key, &u, nullptr, &found));
    ASSERT_EQ(3, found.count);
    const uint16_t want[] = {5001, 5002, 5004};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(AF_INET, found.addrs[i].sin.sin_family);
        EXPECT_EQ(htonl(INADDR_LOOPBACK), found.addrs[i].sin.sin_addr.s_addr);
        EXPECT_EQ(want[i], ntohs(found.addrs[i].sin.sin_port)) << i;
    }
    ASSERT_EQ(0, locbroker_find_server(h, &udp, &u, nullptr, &found));
    ASSERT_EQ(1, found.count);
    EXPECT_EQ(5003, ntohs(found.addrs[0].sin.sin_port));

    // A server that is gone is passed over.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_EQ(0, locbroker_find_server(h, &key, &u, nullptr, &found));
    EXPECT_EQ(2, found.count);
    locbroker_unregister_server(&u);
    EXPECT_EQ(TBS_ST_NOT_FOUND, locbroker_find_server(h, &key, &u, nullptr, &found));
    locbroker_free_handle(h);
}

TEST(TextMode, Names)
{
    int m = -1;
    EXPECT_EQ(0, tbs_str_to_text_mode("strip_cr", &m));
    EXPECT_EQ(TBS_TEXT_MODE_STRIP_CR, m);
    EXPECT_NE(0, tbs_str_to_text_mode("bogus", &m));
    EXPECT_EQ(0, m);
    EXPECT_STREQ("insert_cr", tbs_text_mode_to_str(TBS_TEXT_MODE_INSERT_CR));
}

TEST(LocBroker, RecordsOfOtherServersAreKeptAndDeadOnesCleaned)
{
    const SharedHostData host;
    char name[256];
    char *argv0[] = {const_cast<char *>("lensd"), nullptr};
    locbroker_common_server_init(1, argv0, name);
    tbs_uuid_t u = a_uuid();
    char text[TBS_UUID_STR_LEN];
    const std::string dir = host.path() + "/locbroker/", base = dir + tbs_uuid_to_str(&u, text) + ".";
    locbroker_handle_t h;
    ASSERT_EQ(0, locbroker_get_handle(nullptr, &h));
    const locbroker_server_key_t kt{390513, 4, LOCBROKER_SOCK_TCP};

    // A server that registered first, in another process.
    int go[2];
    ASSERT_EQ(0, pipe(go));
    const pid_t other = fork();
    if (other == 0) {
        locbroker_sock_rec_t rec{};
        rec.port = 1111;
        rec.kind = LOCBROKER_SOCK_TCP;
        const int rc = locbroker_register_server(h, &kt, &u, "/views/v", &rec, 1);
        char c;
        close(go[1]);
        (void)!read(go[0], &c, 1); // until the parent closes the pipe
        _exit(rc);
    }
    close(go[0]);
    for (int i = 0; i < 500 && access((base + std::to_string(other)).c_str(), F_OK) != 0; i++) usleep(10000);
    usleep(20000);
    // A record of a process that is gone, and one planted for a live process
    // (pid 1) by a user it does not run as.
    vlmtest::write_file(base + "999999999", "390513 4 tcp 3333 999999999 /views/v\n");
    const std::string planted = base + "1";
    vlmtest::write_file(planted, "390513 4 tcp 4444 1 /views/v\n");
    ASSERT_EQ(0, chown(planted.c_str(), 5555, 5555));

    locbroker_sock_rec_t mine{};
    mine.port = 2222;
    mine.kind = LOCBROKER_SOCK_TCP;
    ASSERT_EQ(0, locbroker_register_server(h, &kt, &u, "/views/v", &mine, 1));
    EXPECT_NE(0, access((base + "999999999").c_str(), F_OK)) << "a dead server's record is cleaned";
    unsigned port = 0;
    ASSERT_EQ(0, locbroker_lookup_port(&u, nullptr, 390513, "tcp", &port));
    EXPECT_EQ(2222u, port) << "the live server that started first (this process, the other's parent)";

    // Each removes only its own record.
    locbroker_unregister_server(&u);
    ASSERT_EQ(0, locbroker_lookup_port(&u, nullptr, 390513, "tcp", &port));
    EXPECT_EQ(1111u, port);
    close(go[1]);
    int st = -1;
    ASSERT_EQ(other, waitpid(other, &st, 0));
    EXPECT_EQ(0, WEXITSTATUS(st));
    EXPECT_EQ(TBS_ST_NOT_FOUND, locbroker_lookup_port(&u, nullptr, 390513, "tcp", &port))
        << "planted or gone: none is live";
    EXPECT_NE(0, access((base + std::to_string(other)).c_str(), F_OK));
}

// Any local user may write in the record directory, so a reader believes a
// record only when root or the owner of what it names wrote it, as a plain
// file with one name; and of two servers the one whose process started
// first answers, whatever times the record files carry.
TEST(LocBroker, ForgedRecordsAreNotBelieved)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to act as other users";
    const SharedHostData host;
    ASSERT_EQ(0, chmod(host.path().c_str(), 0755)); // other users reach the record directory
    char name[256];
    char *argv0[] = {const_cast<char *>("lensd"), nullptr};
    locbroker_common_server_init(1, argv0, name);
    constexpr uid_t MALLORY = 5555, OWNER = 6666;
    const std::string root_stg = host.path() + "/root_stg", owned_stg = host.path() + "/owned_stg";
    ASSERT_EQ(0, mkdir(root_stg.c_str(), 0755));
    ASSERT_EQ(0, mkdir(owned_stg.c_str(), 0755));
    ASSERT_EQ(0, chown(owned_stg.c_str(), OWNER, OWNER));
    const tbs_uuid_t u = a_uuid();
    char text[TBS_UUID_STR_LEN];
    const std::string base = host.path() + "/locbroker/" + tbs_uuid_to_str(&u, text) + ".";

    // Live processes of other users, each writing its record as itself.
    std::vector<pid_t> kids;
    auto live_as = [&](uid_t uid, unsigned port, const timespec *mtime) {
        int ready[2];
        EXPECT_EQ(0, pipe(ready));
        const pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            // As a user's own process would be: dumpable, so /proc shows it as the user's.
            if (setgid(uid) != 0 || setuid(uid) != 0 || prctl(PR_SET_DUMPABLE, 1) != 0)
                _exit(1);
            const std::string path = base + std::to_string(getpid());
            FILE *f = fopen(path.c_str(), "w");
            if (f == nullptr)
                _exit(1);
            fprintf(f, "390518 2 tcp %u %s /x\n", port, vlmtest::record_writer(getpid()).c_str());
            fclose(f);
            if (mtime != nullptr) {
                const timespec times[2] = {*mtime, *mtime};
                (void)utimensat(AT_FDCWD, path.c_str(), times, 0);
            }
            (void)!write(ready[1], "k", 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char c = 0;
        EXPECT_EQ(1, read(ready[0], &c, 1)) << "the child wrote its record";
        close(ready[0]);
        kids.push_back(pid);
        return pid;
    };
    auto found_ports = [&](const char *stg) {
        locbroker_handle_t h;
        EXPECT_EQ(0, locbroker_get_handle(nullptr, &h));
        const locbroker_server_key_t key{390518, 2, LOCBROKER_SOCK_TCP};
        locbroker_find_result_t found{};
        std::vector<unsigned> ports;
        if (locbroker_find_server(h, &key, &u, stg, &found) == 0)
            for (int i = 0; i < found.count; i++)
                ports.push_back(ntohs(found.addrs[i].sin.sin_port));
        return ports;
    };

    const timespec epoch{0, 0};
    live_as(MALLORY, 7001, &epoch); // "registered" in 1970
    EXPECT_EQ(std::vector<unsigned>{}, found_ports(root_stg.c_str())) << "another user's record";
    EXPECT_EQ(std::vector<unsigned>{}, found_ports(owned_stg.c_str())) << "a user who does not own the storage";
    EXPECT_EQ(std::vector<unsigned>{}, found_ports(nullptr));
    unsigned port = 0;
    EXPECT_EQ(TBS_ST_NOT_FOUND, locbroker_lookup_port(&u, owned_stg.c_str(), 390518, "tcp", &port));

    // The storage's owner may answer for it, beside root.
    live_as(OWNER, 7002, &epoch);
    EXPECT_EQ(std::vector<unsigned>{7002}, found_ports(owned_stg.c_str()));
    EXPECT_EQ(std::vector<unsigned>{}, found_ports(root_stg.c_str()));

    // Root's own record, written now by this process (started before every
    // child): first, though the owner's file claims 1970.
    locbroker_handle_t h;
    ASSERT_EQ(0, locbroker_get_handle(nullptr, &h));
    const locbroker_server_key_t key{390518, 2, LOCBROKER_SOCK_TCP};
    locbroker_sock_rec_t rec{};
    rec.port = 7000;
    rec.kind = LOCBROKER_SOCK_TCP;
    ASSERT_EQ(0, locbroker_register_server(h, &key, &u, "/x", &rec, 1));
    EXPECT_EQ((std::vector<unsigned>{7000, 7002}), found_ports(owned_stg.c_str()));
    ASSERT_EQ(0, locbroker_lookup_port(&u, owned_stg.c_str(), 390518, "tcp", &port));
    EXPECT_EQ(7000u, port);

    // Root's record reached through a link, or under a second name, is not
    // believed under the linked name: the uuid is in the name alone.
    const tbs_uuid_t other = [] {
        tbs_uuid_t o = a_uuid();
        o.time_low ^= 0xffu;
        return o;
    }();
    const std::string other_base = host.path() + "/locbroker/" + tbs_uuid_to_str(&other, text) + ".";
    const std::string mine = base + std::to_string(getpid());
    ASSERT_EQ(0, symlink(mine.c_str(), (other_base + std::to_string(getpid())).c_str()));
    auto other_ports = [&] {
        locbroker_find_result_t found{};
        return locbroker_find_server(h, &key, &other, nullptr, &found) == 0 ? found.count : 0;
    };
    EXPECT_EQ(0, other_ports()) << "a symbolic link";
    ASSERT_EQ(0, unlink((other_base + std::to_string(getpid())).c_str()));
    ASSERT_EQ(0, link(mine.c_str(), (other_base + std::to_string(getpid())).c_str()));
    EXPECT_EQ(0, other_ports()) << "a hard link";
    EXPECT_EQ(std::vector<unsigned>{}, found_ports(nullptr)) << "nor under its own name while it has two";
    ASSERT_EQ(0, unlink((other_base + std::to_string(getpid())).c_str()));
    EXPECT_EQ(std::vector<unsigned>{7000}, found_ports(nullptr));

    locbroker_unregister_server(&u);
    locbroker_free_handle(h);
    for (pid_t k : kids) {
        kill(k, SIGKILL);
        waitpid(k, nullptr, 0);
    }
}

// A record names its writer by pid, start time and boot: the pid of a dead
// server may be another process's by now (a local user can cycle pids until
// a set-uid program runs at it), and after a reboot every pid is. Such a
// record is refused, and removed by whoever may remove it; a record of the
// earlier form, which names no start or boot, is refused while its process
// lives and removed once it is gone.
TEST(LocBroker, RecordOfAReusedPidOrAnEarlierBootIsRefusedAndRemoved)
{
    const SharedHostData host;
    char name[256];
    char *argv0[] = {const_cast<char *>("lensd"), nullptr};
    locbroker_common_server_init(1, argv0, name);
    const tbs_uuid_t u = a_uuid();
    char text[TBS_UUID_STR_LEN];
    // A live process of this test's user stands for the server the record names.
    const pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    const unsigned long long started = vlmtest::process_start_ticks(child);
    const std::string boot = vlmtest::boot_id();
    ASSERT_NE(0u, started);
    ASSERT_EQ(36u, boot.size());
    std::string other_boot = boot;
    other_boot[0] = other_boot[0] == '0' ? '1' : '0';
    const std::string file = host.path() + "/locbroker/" + tbs_uuid_to_str(&u, text) + "." + std::to_string(child);
    const std::string pid = std::to_string(child);
    auto line = [&](unsigned long long start, const std::string &b) {
        return "390513 4 tcp 4321 " + pid + " " + std::to_string(start) + " " + b + " " + vlmtest::host_name() +
               " 127.0.0.1 /views/v\n";
    };
    const struct {
        const char *what;
        std::string body;
        bool believed, kept;
    } cases[] = {
        {"its writer, alive", line(started, boot), true, true},
        {"the pid is another process's", line(started + 1, boot), false, false},
        {"written before this boot", line(started, other_boot), false, false},
        {"a line naming another writer after the first", line(started, boot) + line(started + 1, boot) , true, true},
        {"the earlier form, naming no start or boot", "390513 4 tcp 4321 " + pid + " /views/v\n", false, true},
        {"malformed start", "390513 4 tcp 4321 " + pid + " x " + boot + " " + vlmtest::host_name() + " 127.0.0.1 /v\n",
         false, true},
    };
    for (const auto &c : cases) {
        vlmtest::write_file(file, c.body);
        unsigned port = 0;
        const tbs_status_t st = locbroker_lookup_port(&u, host.path().c_str(), 390513, "tcp", &port);
        EXPECT_EQ(c.believed ? 0 : TBS_ST_NOT_FOUND, st) << c.what;
        if (c.believed) {
            EXPECT_EQ(4321u, port) << c.what;
        }
        EXPECT_EQ(c.kept, access(file.c_str(), F_OK) == 0) << c.what;
    }
    // Once its process is gone, a record of the earlier form goes too.
    vlmtest::write_file(file, "390513 4 tcp 4321 " + pid + " /views/v\n");
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    unsigned port = 0;
    EXPECT_EQ(TBS_ST_NOT_FOUND, locbroker_lookup_port(&u, host.path().c_str(), 390513, "tcp", &port));
    EXPECT_NE(0, access(file.c_str(), F_OK));
}

// Only whoever may remove a record removes a stale one: root or the file's
// owner, never a reader who could only because it owns the directory.
TEST(LocBroker, StaleRecordsAreRemovedOnlyByTheirOwnerOrRoot)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to act as other users";
    const SharedHostData host;
    ASSERT_EQ(0, chmod(host.path().c_str(), 0755));
    constexpr uid_t READER = 5556, WRITER = 5557;
    const std::string dir = host.path() + "/locbroker";
    // A directory the reader owns: the kernel would let it remove any name there.
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    ASSERT_EQ(0, chown(dir.c_str(), READER, READER));
    const tbs_uuid_t u = a_uuid();
    char text[TBS_UUID_STR_LEN];
    const std::string base = dir + "/" + tbs_uuid_to_str(&u, text) + ".";
    const std::string stale = base + "999999999", own = base + "999999998";
    vlmtest::write_file(stale, "390513 4 tcp 1 999999999 1 " + vlmtest::boot_id() + " " + vlmtest::host_name() +
                                   " 127.0.0.1 /v\n");
    ASSERT_EQ(0, chown(stale.c_str(), WRITER, WRITER));
    vlmtest::write_file(own, "390513 4 tcp 1 999999998 1 " + vlmtest::boot_id() + " " + vlmtest::host_name() +
                                 " 127.0.0.1 /v\n");
    ASSERT_EQ(0, chown(own.c_str(), READER, READER));
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(READER) != 0 || setuid(READER) != 0)
            _exit(2);
        unsigned port = 0;
        _exit(locbroker_lookup_port(&u, nullptr, 390513, "tcp", &port) == TBS_ST_NOT_FOUND ? 0 : 1);
    }
    int st = -1;
    ASSERT_EQ(child, waitpid(child, &st, 0));
    EXPECT_EQ(0, WEXITSTATUS(st));
    EXPECT_EQ(0, access(stale.c_str(), F_OK)) << "another user's record stays for its owner or root";
    EXPECT_NE(0, access(own.c_str(), F_OK)) << "the reader's own stale record is removed";
    unsigned port = 0;
    EXPECT_EQ(TBS_ST_NOT_FOUND, locbroker_lookup_port(&u, nullptr, 390513, "tcp", &port));
    EXPECT_NE(0, access(stale.c_str(), F_OK)) << "root removes it";
}

// One user's junk records for another's view (here 1,000, each under a
// name whose process is gone) are passed over by their owner alone, before
// a byte of them is read: a look-up by another reader opens none, root's
// opens at most LOCBROKER_OTHERS_READ of them (to remove them), and a
// listing of other users' servers as many, said once; the right record is
// found every time. Before, every reader opened and read each one.
TEST(LocBroker, AnotherUsersJunkRecordsCostABoundedNumberOfReads)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to act as other users";
    const SharedHostData host;
    ASSERT_EQ(0, chmod(host.path().c_str(), 0755));
    char name[256];
    char *argv0[] = {const_cast<char *>("lensd"), nullptr};
    locbroker_common_server_init(1, argv0, name);
    constexpr uid_t MALLORY = 5555, OWNER = 6666;
    constexpr int JUNK = 1000;
    const std::string stg = host.path() + "/stg", dir = host.path() + "/locbroker";
    ASSERT_EQ(0, mkdir(stg.c_str(), 0755));
    ASSERT_EQ(0, chown(stg.c_str(), OWNER, OWNER));
    const tbs_uuid_t u = a_uuid();
    char text[TBS_UUID_STR_LEN];
    const std::string prefix = tbs_uuid_to_str(&u, text) + std::string(".");
    for (int i = 0; i < JUNK; i++) {
        const std::string pid = std::to_string(999000000 + i), path = dir + "/" + prefix + pid;
        vlmtest::write_file(path, "390518 2 tcp 9 " + pid + " 1 " + vlmtest::boot_id() + " elsewhere 10.0.0.1 /x\n");
        ASSERT_EQ(0, chown(path.c_str(), MALLORY, MALLORY));
    }
    // The view's server, root's record (its registration reads the
    // records as root does). The first message sets up message output,
    // which keeps descriptors of its own.
    testing::internal::CaptureStderr();
    imsg_print(IMSG_ERROR, "warming up\n", -1);
    (void)testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    locbroker_handle_t h;
    ASSERT_EQ(0, locbroker_get_handle(nullptr, &h));
    const locbroker_server_key_t key{390518, 2, LOCBROKER_SOCK_TCP};
    locbroker_sock_rec_t rec{};
    rec.port = 7000;
    rec.kind = LOCBROKER_SOCK_TCP;
    ASSERT_EQ(0, locbroker_register_server(h, &key, &u, stg.c_str(), &rec, 1));
    const std::string own = dir + "/" + prefix + std::to_string(getpid());

    vlmtest::FileEvents opens({dir}, IN_OPEN);
    // The records of the view opened since the last count: (junk, own).
    auto opened = [&] {
        std::pair<int, int> n{0, 0};
        for (const std::string &p : opens.take())
            if (p == own)
                n.second++;
            else if (p.compare(0, dir.size() + 1 + prefix.size(), dir + "/" + prefix) == 0)
                n.first++;
        return n;
    };
    (void)opened();

    // Another reader (the view's owner): none of the junk is opened.
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(OWNER) != 0 || setuid(OWNER) != 0)
            _exit(2);
        unsigned port = 0;
        _exit(locbroker_lookup_port(&u, stg.c_str(), 390518, "tcp", &port) == 0 && port == 7000 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the owner's look-up finds root's record";
    EXPECT_EQ(std::make_pair(0, 1), opened()) << "the owner reads root's record alone";

    // Root, which removes the records of servers that are gone: at most the
    // bound a call (these name another host, so they stay).
    unsigned port = 0;
    ASSERT_EQ(0, locbroker_lookup_port(&u, stg.c_str(), 390518, "tcp", &port));
    EXPECT_EQ(7000u, port);
    std::pair<int, int> n = opened();
    EXPECT_LE(n.first, LOCBROKER_OTHERS_READ);
    EXPECT_EQ(1, n.second);

    // A listing of other users' servers too: at most the bound, said once.
    for (int call = 0; call < 2; call++) {
        locbroker_server_info_t infos[4];
        int count = 0;
        ASSERT_EQ(0, locbroker_list_servers(&u, stg.c_str(), 390518, 1, infos, 4, &count));
        ASSERT_GE(count, 1);
        EXPECT_EQ(7000u, infos[0].socks[0].port);
        EXPECT_EQ(1, infos[0].believed);
        n = opened();
        EXPECT_LE(n.first, LOCBROKER_OTHERS_READ);
    }
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string words = "port records for " + std::string(text) + " written by users other than root";
    EXPECT_NE(std::string::npos, said.find(words)) << said;
    EXPECT_EQ(said.find(words), said.rfind(words)) << "said once: " << said;

    locbroker_unregister_server(&u);
    locbroker_free_handle(h);
}

int open_fds()
{
    int n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
    return n;
}

// VLM_LISTEN_ADDRESSES: the addresses servers listen on, one socket each;
// a bad setting is refused with a message naming the variable and value,
// and leaves no socket open.
TEST(LocBroker, ListenAddressesSetting)
{
    const SharedHostData host;
    auto bound = [](const locbroker_sock_rec_t &r) {
        sockaddr_in sin{};
        memcpy(&sin, r.addr, sizeof sin);
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
        return std::string(text);
    };
    const struct {
        const char *setting; // nullptr: unset
        std::vector<std::string> want;
    } good[] = {
        {nullptr, {"127.0.0.1"}},
        {"", {"127.0.0.1"}},
        {"127.0.0.1", {"127.0.0.1"}},
        {" 127.0.0.1 , 127.0.0.2", {"127.0.0.1", "127.0.0.2"}},
        {"*", {"0.0.0.0"}},
    };
    for (const auto &c : good) {
        SCOPED_TRACE(c.setting != nullptr ? c.setting : "(unset)");
        if (c.setting != nullptr)
            setenv(LOCBROKER_LISTEN_EV, c.setting, 1);
        else
            unsetenv(LOCBROKER_LISTEN_EV);
        for (const int kind : {LOCBROKER_SOCK_UDP, LOCBROKER_SOCK_TCP}) {
            locbroker_sock_rec_t recs[LOCBROKER_MAX_SOCKS];
            int n = -1;
            ASSERT_EQ(0, locbroker_alloc_sockets(kind, 0, 390513, recs, &n));
            std::vector<std::string> got;
            for (int i = 0; i < n; i++) {
                got.push_back(bound(recs[i]));
                EXPECT_NE(0u, recs[i].port);
                close(recs[i].fd);
            }
            EXPECT_EQ(c.want, got);
        }
    }
    std::string many;
    for (int i = 1; i <= LOCBROKER_MAX_SOCKS + 1; i++)
        many += (i > 1 ? "," : "") + std::string("127.0.0.") + std::to_string(i);
    const struct {
        const char *var;
        std::string value;
        tbs_status_t status;
        const char *said;
    } bad[] = {
        {LOCBROKER_LISTEN_EV, "localhost", TBS_ST_EINVAL, "not an IPv4 address"},
        {LOCBROKER_LISTEN_EV, "127.0.0.1,", TBS_ST_EINVAL, "an empty address"},
        {LOCBROKER_LISTEN_EV, "127.1", TBS_ST_EINVAL, "not an IPv4 address"},
        {LOCBROKER_LISTEN_EV, "127.0.0.1;127.0.0.2", TBS_ST_EINVAL, "not an IPv4 address"},
        {LOCBROKER_LISTEN_EV, "0.0.0.0", TBS_ST_EINVAL, "not an IPv4 address"},
        {LOCBROKER_LISTEN_EV, "::1", TBS_ST_EINVAL, "not an IPv4 address"},
        {LOCBROKER_LISTEN_EV, "*,127.0.0.1", TBS_ST_EINVAL, "* stands alone"},
        {LOCBROKER_LISTEN_EV, "127.0.0.1, 127.0.0.1", TBS_ST_EINVAL, "an address named twice"},
        {LOCBROKER_LISTEN_EV, many, TBS_ST_EINVAL, "more addresses than a server listens on"},
        {"VLM_LOCBROKER_PORT", "http", TBS_ST_EINVAL, "not a port number"},
        {"VLM_LOCBROKER_PORT", "70000", TBS_ST_EINVAL, "not a port number"},
        {"VLM_LOCBROKER_PORT", "0", TBS_ST_EINVAL, "not a port number"},
        // An address of no interface here: the bind fails, and says where and
        // which setting named it.
        {LOCBROKER_LISTEN_EV, "127.0.0.1,192.0.2.1", tbs_errno2status(EADDRNOTAVAIL),
         "cannot listen on 192.0.2.1 port 0 (tcp): Cannot assign requested address: not an address of this host; "
         "set by VLM_LISTEN_ADDRESSES=\"127.0.0.1,192.0.2.1\"\n"},
    };
    // The first message sets up message output, which keeps descriptors of its own.
    testing::internal::CaptureStderr();
    imsg_print(IMSG_ERROR, "warming up\n", -1);
    (void)testing::internal::GetCapturedStderr();
    for (const auto &c : bad) {
        SCOPED_TRACE(std::string(c.var) + "=" + c.value);
        unsetenv(LOCBROKER_LISTEN_EV);
        setenv(c.var, c.value.c_str(), 1);
        const int fds = open_fds();
        locbroker_sock_rec_t recs[LOCBROKER_MAX_SOCKS];
        int n = -1;
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.status, locbroker_alloc_sockets(LOCBROKER_SOCK_TCP, 0, 390513, recs, &n));
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(0, n);
        EXPECT_EQ(fds, open_fds()) << "no socket is left open";
        EXPECT_NE(std::string::npos, said.find(c.said)) << said;
        if (c.status == TBS_ST_EINVAL) {
            EXPECT_NE(std::string::npos, said.find(std::string(c.var) + "=\"" + c.value + "\"")) << said;
        }
        unsetenv(c.var);
    }
}

// A socket on every address is recorded at each of the host's addresses,
// loopback first; a record another host wrote (read through a shared
// host-data directory) cannot be checked against a process here: its
// file's owner alone decides, its loopback addresses are not the server's,
// and it is not removed here.
TEST(LocBroker, AddressesRecordedAndRecordsOfAnotherHost)
{
    const SharedHostData host;
    setenv(LOCBROKER_LISTEN_EV, "*", 1);
    locbroker_sock_rec_t rec[LOCBROKER_MAX_SOCKS];
    int n = 0;
    ASSERT_EQ(0, locbroker_alloc_sockets(LOCBROKER_SOCK_TCP, 0, 390513, rec, &n));
    unsetenv(LOCBROKER_LISTEN_EV);
    ASSERT_EQ(1, n);
    locbroker_handle_t h;
    ASSERT_EQ(0, locbroker_get_handle(nullptr, &h));
    const tbs_uuid_t u = a_uuid();
    const locbroker_server_key_t key{390513, 4, LOCBROKER_SOCK_TCP};
    ASSERT_EQ(0, locbroker_register_server(h, &key, &u, "/views/v", rec, 1));
    locbroker_find_result_t found{};
    ASSERT_EQ(0, locbroker_find_server(h, &key, &u, nullptr, &found));
    ASSERT_GE(found.count, 1);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), found.addrs[0].sin.sin_addr.s_addr);
    for (int i = 0; i < found.count; i++) {
        EXPECT_EQ(AF_INET, found.addrs[i].sin.sin_family);
        EXPECT_EQ(rec[0].port, ntohs(found.addrs[i].sin.sin_port));
        EXPECT_NE(htonl(INADDR_ANY), found.addrs[i].sin.sin_addr.s_addr);
    }
    locbroker_unregister_server(&u);
    close(rec[0].fd);

    // Another host's server: a pid that is no process here, a start and boot of that host.
    char text[TBS_UUID_STR_LEN];
    const std::string file = host.path() + "/locbroker/" + tbs_uuid_to_str(&u, text) + ".999999999";
    const std::string other_boot = "0b0b0b0b-0b0b-0b0b-0b0b-0b0b0b0b0b0b";
    vlmtest::write_file(file, "390513 4 tcp 5001 999999999 77 " + other_boot + " elsewhere.example 127.0.0.1 /v\n"
                              "390513 4 tcp 5002 999999999 77 " + other_boot + " elsewhere.example 198.51.100.7 /v\n"
                              "390513 4 tcp 5003 999999999 77 " + other_boot + " elsewhere.example 2001:db8::7 /v\n");
    ASSERT_EQ(0, locbroker_find_server(h, &key, &u, nullptr, &found));
    ASSERT_EQ(2, found.count);
    char a0[INET6_ADDRSTRLEN], a1[INET6_ADDRSTRLEN];
    EXPECT_STREQ("198.51.100.7", inet_ntop(AF_INET, &found.addrs[0].sin.sin_addr, a0, sizeof a0));
    EXPECT_EQ(5002, ntohs(found.addrs[0].sin.sin_port));
    ASSERT_EQ(AF_INET6, found.addrs[1].sin6.sin6_family);
    EXPECT_STREQ("2001:db8::7", inet_ntop(AF_INET6, &found.addrs[1].sin6.sin6_addr, a1, sizeof a1));
    EXPECT_EQ(0, access(file.c_str(), F_OK)) << "not removed here";
    // The owner rule holds there too: a file of a user who does not own what is asked about.
    if (getuid() == 0) {
        ASSERT_EQ(0, chown(file.c_str(), 5555, 5555));
        EXPECT_EQ(TBS_ST_NOT_FOUND, locbroker_find_server(h, &key, &u, nullptr, &found));
    }
    unlink(file.c_str());
    locbroker_free_handle(h);
}

// Where several users register views in shared directories, a view's
// registry records are believed only when root, the directory's owner, or
// the view's owner wrote them (the object record: the owner of the storage
// it names, where that can be looked at; the tag record: the writer of a
// believed object record), read without following a link or waiting on a
// fifo, as a file with one name.
TEST(Registry, ViewRecordsAreBelievedFromRootTheDirectoryOwnerOrTheViewsOwner)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to act as other users";
    const SharedHostData host;
    ASSERT_EQ(0, chmod(host.path().c_str(), 0755));
    constexpr uid_t ALICE = 5621, BOB = 5622;
    const std::string objects = host.path() + "/rgy/view_object", tags = host.path() + "/rgy/view_tag";
    ASSERT_EQ(0, mkdir((host.path() + "/rgy").c_str(), 0755));
    for (const std::string &d : {objects, tags}) {
        ASSERT_EQ(0, mkdir(d.c_str(), 0755));
        ASSERT_EQ(0, chmod(d.c_str(), 01777));
    }
    const std::string alices = host.path() + "/alice_view";
    ASSERT_EQ(0, mkdir(alices.c_str(), 0700)); // others cannot look into it, root can
    ASSERT_EQ(0, chown(alices.c_str(), ALICE, ALICE));
    const std::string here = vlmtest::host_name();
    tbs_uuid_t u = a_uuid();
    char text[TBS_UUID_STR_LEN];
    const std::string name = tbs_uuid_to_str(&u, text);
    auto put = [&](const std::string &dir, const std::string &body, uid_t owner) {
        const std::string f = dir + "/" + name;
        unlink(f.c_str());
        vlmtest::write_file(f, body);
        EXPECT_EQ(0, chown(f.c_str(), owner, owner));
    };
    auto storage = [&]() -> std::string {
        char path[1024] = "";
        return rgy_getinfo_by_uuid(RGY_CLASS_VIEW_OBJECT, 0, RGY_KEY_VIEW_UUID, &u, sizeof path, path, 0, nullptr, 0,
                                   nullptr, 0, nullptr) == 0
                   ? path
                   : "(not found)";
    };
    auto by_tag = [&](const char *tag) {
        tbs_uuid_t found{};
        return rgy_getuuid_by_string(RGY_CLASS_VIEW_TAG, 1, RGY_KEY_TAG, tag, RGY_KEY_VIEW_UUID, &found) == 0;
    };
    const struct {
        const char *what;
        std::string body;
        uid_t owner;
        std::string want;
    } objects_cases[] = {
        {"root's", alices + "\n" + here + "\n", 0, alices},
        {"the storage's owner's", alices + "\n" + here + "\n", ALICE, alices},
        {"another user's naming Alice's storage", alices + "\n" + here + "\n", BOB, "(not found)"},
        {"another user's naming storage that is not there", host.path() + "/gone\n" + here + "\n", BOB,
         host.path() + "/gone"},
        {"another user's naming another host's storage", alices + "\nelsewhere.example\n", BOB, alices},
    };
    for (const auto &c : objects_cases) {
        put(objects, c.body, c.owner);
        EXPECT_EQ(c.want, storage()) << c.what;
    }
    // A link to a record, a record with a second name, a fifo: none is a record.
    put(objects, alices + "\n" + here + "\n", ALICE);
    const std::string obj = objects + "/" + name, aside = host.path() + "/aside";
    ASSERT_EQ(0, rename(obj.c_str(), aside.c_str()));
    ASSERT_EQ(0, symlink(aside.c_str(), obj.c_str()));
    EXPECT_EQ("(not found)", storage()) << "a symbolic link";
    ASSERT_EQ(0, unlink(obj.c_str()));
    ASSERT_EQ(0, link(aside.c_str(), obj.c_str()));
    EXPECT_EQ("(not found)", storage()) << "a second name";
    ASSERT_EQ(0, unlink(obj.c_str()));
    ASSERT_EQ(0, mkfifo(obj.c_str(), 0644));
    EXPECT_EQ("(not found)", storage()) << "a fifo";
    ASSERT_EQ(0, unlink(obj.c_str()));

    // The tag record counts with an object record of the same writer.
    put(objects, alices + "\n" + here + "\n", ALICE);
    put(tags, "alice_view\n", ALICE);
    EXPECT_TRUE(by_tag("alice_view"));
    put(tags, "alice_view\n", BOB);
    EXPECT_FALSE(by_tag("alice_view")) << "a tag another user put on Alice's view";
    put(objects, alices + "\n" + here + "\n", BOB);
    EXPECT_FALSE(by_tag("alice_view")) << "both records Bob's, naming Alice's storage";

    // A host-data directory a user made by hand is that user's.
    for (const std::string &d : {objects, tags})
        ASSERT_EQ(0, chown(d.c_str(), BOB, BOB));
    EXPECT_EQ(alices, storage());
    EXPECT_TRUE(by_tag("alice_view"));
}
