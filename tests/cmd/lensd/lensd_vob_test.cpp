// The view's repository records over TCP against lensd and the repository
// double: the list of repositories (62), the inventory of names (57), the
// switch from one replica of a repository to another (90), forgetting a
// repository (51) and taking a name out of a repository directory (52).
// The double holds a second replica of the fixture's repository family.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cmd/lensd/lensd_lookup_fixture.h"

using namespace lensdtest;

namespace {

// Replica b of the fixture's family: the same root directory element.
std::string replica_b()
{
    // The root number in the replica line and the directory appended at the end have to agree.
    // Tests name that same directory by oid_num(100).
    return std::string("replica b uuid=") + REPLICA_B + " family=" + REPO_FAMILY +
           " tag=/vobs/b stg=stg root=100\nobj 3 mtype=14 oid=" + oid_text(3) + " name=main\nview 5 uuid=" +
           VIEW_UUID + "\n" + Repo().dir(100).text;
}


// --- Requests ------------------------------------------------------------------------------

struct VobsAnswer {
    // Starts off 0, so an answer that was never filled in cannot pass for a success.
    int status = -1;
    std::vector<std::string> uuids; // as texts, in the order answered
    // Goes back as the cursor of the next request, as long as end is 0.
    uint32_t next_cursor = 0;
    int end = 0;
};

// Procedure 62: one batch of at most count repositories after cursor.
VobsAnswer inventory_vobs(Client &cl, uint32_t cursor = 0, uint32_t count = 16, uint32_t flags = 0)
{
    view_inventory_vobs_req_t req{};
    req.hdr = cl.hdr();
    req.cursor = cursor;
    req.flags = flags;
    req.max_count = count;
    // The lambda turns the decoded uuids into strings, so the answer keeps no pointer into the
    // reply.
    return detail::exchange<VobsAnswer>(cl, TCP, 62, xdr_view_inventory_vobs_req_t, &req,
                                        xdr_view_inventory_vobs_reply_t,
                                        [](const view_inventory_vobs_reply_t &rep, VobsAnswer &a) {
                                            for (u_int i = 0; i < rep.num_uuids; i++)
                                                a.uuids.push_back(uuid_str(rep.uuids[i]));
                                            a.next_cursor = rep.next_cursor;
                                            a.end = rep.end;
                                        });
}

// Every repository 62 lists, sorted; batches of two.
std::vector<std::string> all_vobs(Client &cl)
{
    std::vector<std::string> out;
    uint32_t cursor = 0;
    // The bound keeps a server that never sets end from hanging the test: 100 batches of two cover
    // at most 200 repositories, after which the list is returned as it is.
    for (int i = 0; i < 100; i++) {
        const VobsAnswer a = inventory_vobs(cl, cursor, 2);
        EXPECT_EQ(0, a.status);
        // The EXPECT above only records the failure. Leaving the loop keeps a failed answer's
        // empty list and cursor 0 from restarting the walk.
        if (a.status != 0)
            break;
        out.insert(out.end(), a.uuids.begin(), a.uuids.end());
        // Checked after the insert, because the last batch can carry repositories as well as the
        // end mark.
        if (a.end)
            break;
        cursor = a.next_cursor;
    }
    // Makes the result independent of the order lensd answers in. Lists compared with it must
    // therefore be written in ascending text order.
    std::sort(out.begin(), out.end());
    return out;
}

int reparent(Client &cl, const tbs_uuid_t &from, const tbs_uuid_t &to)
{
    // from is the replica the view has a record of, to the one it shall use instead. The answer is
    // a status alone; the effects have to be looked up through other procedures.
    view_reparent_vob_req_t req{};
    req.hdr = cl.hdr();
    req.old_uuid = from;
    req.new_uuid = to;
    return detail::exchange_status(cl, TCP, 90, xdr_view_reparent_vob_req_t, &req, xdr_view_reparent_vob_reply_t);
}

int rm_path(Client &cl, const tbs_uuid_t &replica)
{
    view_vob_rm_path_req_t req{};
    req.hdr = cl.hdr();
    req.replica_uuid = replica;
    return detail::exchange_status(cl, TCP, 51, xdr_view_vob_rm_path_req_t, &req, xdr_view_null_reply_t);
}

// Procedure 52: the status and the moved container's path (its length word checked).
Answer recover(Client &cl, const tbs_uuid_t &replica, const tbs_oid_t &dir, const std::string &name,
               uint32_t limit = 1024)
{
    view_vob_recover_object_req_t req{};
    req.hdr = cl.hdr();
    req.replica_uuid = replica;
    req.dir_oid = dir;
    // The request only borrows the string, so name has to live until the exchange returns. The
    // cast is there because the request's field is not const.
    req.name = const_cast<char *>(name.c_str());
    req.path_limit = limit;
    return detail::exchange(cl, TCP, 52, xdr_view_vob_recover_object_req_t, &req, xdr_view_readlink_reply_t,
                            [](const view_readlink_reply_t &rep, Answer &a) {
                                // A reply may come without text, which becomes an empty path. The
                                // length word is kept apart, so that a test can compare it with
                                // the path's real size.
                                a.path = rep.text != nullptr ? rep.text : "";
                                a.path_length = rep.length;
                            });
}

// One unpacked entry, with its ids as texts. Its cursor is what a client sends to go on after this
// very entry, not just after the whole reply.
struct InvEntry {
    uint32_t cursor;
    std::string replica, dir, name, target;
    uint32_t state;
};

struct InvAnswer {
    int status = -1;
    std::vector<InvEntry> entries;
    // Set when nothing follows this reply. A reply with neither entries nor eof would leave a
    // client asking the same question for ever.
    bool eof = false;
};

// Procedure 57: one reply of entries after cursor, in a buffer of size bytes
// (the client's as large).
InvAnswer inventory(Client &cl, uint32_t cursor, uint32_t size, const tbs_uuid_t &replica = {},
                    const tbs_oid_t &dir = {})
{
    view_inventory_req_t req{};
    req.hdr = cl.hdr();
    req.cursor = cursor;
    req.replica_uuid = replica;
    req.dir_oid = dir;
    req.size = size;
    view_inventory_reply_t rep{};
    // The decoder's own limit, lowered to VIEW_REPLY_BUF_MAX where the size is larger. The request
    // still carries the size as the caller gave it.
    rep.size = std::min(size, (uint32_t)VIEW_REPLY_BUF_MAX);
    InvAnswer a;
    const rpcw::reply_t r = cl.call(TCP, 57, xdr_view_inventory_req_t, &req, xdr_view_inventory_reply_t, &rep);
    // If the call itself fails, status stays -1 and the list stays empty, which differs from lensd
    // answering with an error status.
    if (r.reply_stat == 0 && r.accept_stat == 0) {
        a.status = rep.hdr.status;
        a.eof = rep.eof;
        // Entries are packed one behind the other and differ in length, so each one's start is
        // known only from the size of those before it. A reply without a buffer skips the loop.
        for (size_t at = 0; rep.buffer != nullptr && at < rep.used;) {
            view_inventory_ent_t e{};
            const char *name = nullptr;
            size_t len = 0;
            const size_t n = view_inventory_unpack(rep.buffer + at, rep.used - at, &e, &name, &len);
            // Nothing consumed means at would never move on, so the walk has to stop here instead
            // of looping on the same bytes.
            if (n == 0) {
                ADD_FAILURE() << "a malformed entry at " << at;
                break;
            }
            // The name comes as a pointer and a length, so it is copied by length, and before
            // xdr_free below releases the reply.
            a.entries.push_back({e.cursor, uuid_str(e.replica_uuid), oid_str(e.dir_oid), std::string(name, len),
                                 oid_str(e.target_oid), e.state});
            at += n;
        }
    }
    // Reached after a failed call too. rep was zeroed at the start, so there is nothing to release
    // where nothing was decoded.
    xdr_free((xdrproc_t)xdr_view_inventory_reply_t, (char *)&rep);
    return a;
}

// The dump's Inode lines by oid text: the words after "Inode".
std::map<std::string, std::vector<std::string>> inode_lines(const std::string &dump)
{
    std::map<std::string, std::vector<std::string>> out;
    std::istringstream in(dump);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;)
            w.push_back(x);
        // Four words make the indexes 0 to 3 valid. Word 1 is the replica, word 2 the oid used as
        // key and word 3 the type, which the switch test compares.
        if (w.size() > 3 && w[0] == "Inode")
            out[w[2]] = w;
    }
    return out;
}

// --- Repository list and replica switch ----------------------------------------------------

TEST(LensdVob, SwitchMovesTheViewToTheOtherReplicaAndConvertsItsDerivedObjects)
{
    // The switch is followed from three sides: lensd's printed steps, lookups through the new
    // replica, and the database read after lensd has stopped.
    LookupView v(replica_b(), spec::standard());
    int32_t root = 0;
    std::map<std::string, tbs_oid_t> oids;
    v.build_db([&](vlmtest::ViewDbBuilder &b, int32_t, int32_t r) {
        root = r;
        // A view-private file, a built derived object and a winked-in one
        // whose data lives in the repository (no container).
        for (const auto &[name, mtype] : {std::pair<const char *, int>{"plain.c", 19}, {"built.o", 21},
                                          {"winked.o", 22}}) {
            // Each file is made as an ordinary one and then given its type: 19 for view-private,
            // 21 for built, 22 for winked-in. The oid is read back because the dump is searched by
            // it at the end.
            const int32_t dbid = b.file(r, name);
            // An ASSERT inside this lambda leaves only the lambda. The test body goes on after a
            // failure here.
            ASSERT_EQ(0, db_inode_set_oid(dbid, nullptr, mtype, 0));
            ASSERT_EQ(0, db_inode_read(dbid, nullptr, &oids[name], nullptr, nullptr, nullptr));
        }
    });
    v.start();
    EXPECT_EQ(std::vector<std::string>{LOOKUP_REPLICA}, all_vobs(v.cl()));

    // Refused without write access, and onto a replica the view knows already.
    v.cl().uid = v.cl().gid = OTHER_STRANGER;
    EXPECT_EQ(TBS_ST_EACCES, reparent(v.cl(), UUID_A, UUID_B));
    // Back to uid 0, or the requests below would be refused for access before their own condition
    // is reached.
    v.cl().uid = v.cl().gid = 0;
    EXPECT_EQ(TBS_ST_EEXIST, reparent(v.cl(), UUID_A, UUID_A));
    EXPECT_EQ(std::string::npos, v.srv().output().find("Switching")) << "refusals start nothing";
    EXPECT_EQ(TBS_ST_NOT_FOUND, reparent(v.cl(), UUID_C, UUID_B)) << "no record of the old replica";

    ASSERT_EQ(0, reparent(v.cl(), UUID_A, UUID_B)) << v.srv().output();
    const std::string out = v.srv().output();
    const size_t start = out.find("Switching view relationship from replica " + std::string(LOOKUP_REPLICA) +
                                  "\nto replica " + REPLICA_B + "\n");
    ASSERT_NE(std::string::npos, start) << out;
    // In the order they must appear. Each search starts at the previous step's position, so a step
    // printed too early counts as missing.
    const std::vector<std::string> steps = {"built.o is a do with\n", "winked.o is a do with\n",
                                            "..removed/converted derived-objects.\n",
                                            "..modified replica record(s).\n", "Switch completed.\n"};
    size_t at = start;
    for (const std::string &s : steps) {
        const size_t found = out.find(s, at);
        EXPECT_NE(std::string::npos, found) << "\"" << s << "\" after the previous step in\n" << out;
        // After a missing step the position stays where it was, so the remaining steps are still
        // checked.
        if (found != std::string::npos)
            at = found;
    }
    EXPECT_EQ(std::string::npos, out.find("plain.c is a do")) << "a view-private file is no derived object";
    EXPECT_EQ(std::vector<std::string>{REPLICA_B}, all_vobs(v.cl()));

    // Names in the view now come through the new replica.
    const Answer b_root = replica_root(v.cl(), TCP, UUID_B, sysutl_myhostname(), v.stg(), 0, "");
    ASSERT_EQ(0, b_root.status) << v.srv().output();
    EXPECT_EQ(0, lookup(v.cl(), TCP, b_root.file, "plain.c").status);
    EXPECT_EQ(0, lookup(v.cl(), TCP, b_root.file, "built.o").status);
    EXPECT_EQ(TBS_ST_ENOENT, lookup(v.cl(), TCP, b_root.file, "winked.o").status);
    // The server has to be down before the test opens the view's database itself.
    v.stop();

    int32_t dbid = 0;
    uint32_t flags = 0;
    // root is the directory's number from before the switch. It is still the right place to look,
    // as the switch keeps the directory and changes the replica it belongs to.
    EXPECT_FALSE(v.db_entry(root, "winked.o", &dbid, &flags)) << "a winked-in object without data loses its name";
    EXPECT_TRUE(v.db_entry(root, "built.o", &dbid, &flags));
    const auto inodes = inode_lines(db_dump(v));
    const auto plain = inodes.find(oid_str(oids["plain.c"])), built = inodes.find(oid_str(oids["built.o"]));
    ASSERT_NE(inodes.end(), plain);
    ASSERT_NE(inodes.end(), built);
    // plain.c was given type 19 above and serves as the measure: equal type words mean built.o
    // went from 21 to 19.
    EXPECT_EQ(plain->second[3], built->second[3]) << "the built object is view-private (19) now";
    EXPECT_EQ(REPLICA_B, built->second[1]);
    EXPECT_EQ(inodes.end(), inodes.find(oid_str(oids["winked.o"]))) << "and the winked-in one's inode is gone";
}

TEST(LensdVob, InventoryOfRepositoriesPagesAndRefusesACountOfZero)
{
    LookupView v("", spec::standard());
    // With the fixture's own repository this makes three records, so all_vobs with its batches of
    // two needs more than one request.
    v.build_db([&](vlmtest::ViewDbBuilder &b, int32_t, int32_t) {
        (void)b.vob(UUID_B, "hostb", "/stg/b");
        (void)b.vob(UUID_C, "hostc", "/stg/c");
    });
    v.start();
    EXPECT_EQ((std::vector<std::string>{LOOKUP_REPLICA, REPLICA_B, REPLICA_C}), all_vobs(v.cl()));
    const VobsAnswer one = inventory_vobs(v.cl(), 0, 1);
    ASSERT_EQ(0, one.status);
    EXPECT_EQ(1u, one.uuids.size());
    // One of three was asked for, so the list must not claim to be complete.
    EXPECT_EQ(0, one.end);
    EXPECT_EQ(TBS_ST_EINVAL, inventory_vobs(v.cl(), 0, 0).status);
    // The largest count there is: lensd must neither refuse it nor let it overflow a size, and all
    // three repositories fit one reply.
    const VobsAnswer huge = inventory_vobs(v.cl(), 0, 0xffffffffu);
    EXPECT_EQ(0, huge.status) << "a count past one reply's room is lowered";
    EXPECT_EQ(3u, huge.uuids.size());
    EXPECT_EQ(1, huge.end);
    v.cl().uid = v.cl().gid = OTHER_STRANGER;
    EXPECT_EQ(0, inventory_vobs(v.cl()).status) << "reading needs no more than read access";
}

// --- Inventory of names ----------------------------------------------------------------------

TEST(LensdVob, InventoryInASmallBufferPagesThroughEveryNameWithRisingCursors)
{
    LookupView v("", spec::standard());
    std::set<std::string> made;
    v.build_db([&](vlmtest::ViewDbBuilder &b, int32_t, int32_t root) {
        const int32_t sub = b.directory(root, "sub");
        made.insert("sub");
        for (int i = 0; i < 60; i++) {
            // The padding varies the entry lengths, so that replies are cut at different places: i
            // = 13 gives 13 % 7 = 6, thus 30 times x behind file_13. Even numbers go to the root
            // and odd ones to sub.
            const std::string n = "file_" + std::to_string(i) + std::string((size_t)(i % 7) * 5, 'x');
            b.file(i % 2 == 0 ? root : sub, n);
            made.insert(n);
        }
    });
    v.start();

    // The zero uuid asks for all repositories, UUID_A for one. All the names are in that one, so
    // both walks must give the same result.
    for (const tbs_uuid_t &replica : {tbs_uuid_t{}, UUID_A}) {
        // A multiset, so that a name returned twice makes the final comparison fail.
        std::multiset<std::string> seen;
        uint32_t cursor = 0;
        int replies = 0;
        for (bool eof = false; !eof; replies++) {
            // A cursor that stands still would otherwise keep the loop running for ever.
            ASSERT_LT(replies, 200) << "the inventory does not end";
            const InvAnswer a = inventory(v.cl(), cursor, 256, replica);
            ASSERT_EQ(0, a.status) << v.srv().output();
            ASSERT_TRUE(a.eof || !a.entries.empty()) << "a reply without entries must end the inventory";
            for (const InvEntry &e : a.entries) {
                // cursor is carried over from one reply to the next, so the rise is checked across
                // reply borders as well as within a reply.
                EXPECT_GT(e.cursor, cursor) << e.name;
                cursor = e.cursor;
                EXPECT_EQ(LOOKUP_REPLICA, e.replica);
                seen.insert(e.name);
            }
            eof = a.eof;
        }
        // The names alone take 1283 bytes and five buffers of 256 hold 1280, so even without the
        // entries' other fields six replies are needed.
        EXPECT_GT(replies, 4) << "256 bytes hold a few entries only";
        EXPECT_EQ(std::multiset<std::string>(made.begin(), made.end()), seen);
    }

    // An unknown replica is a filter that matches nothing and not an error, unlike in the switch,
    // which answers TBS_ST_NOT_FOUND.
    const InvAnswer other = inventory(v.cl(), 0, 8192, UUID_B);
    EXPECT_EQ(0, other.status);
    EXPECT_TRUE(other.entries.empty() && other.eof) << "a replica the view does not know has no names";
    // An error is the only useful answer here: an empty reply without eof would have the client
    // repeat the request endlessly.
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, inventory(v.cl(), 0, 16).status) << "not even one entry fits";
    // A cursor no reply gave: the walk starts again, and the database
    // engine does not see (and log) an address that names nothing.
    for (uint32_t cursor : {0x7fffff00u, 0xfffffff0u, 3u}) {
        const InvAnswer a = inventory(v.cl(), cursor, 8192);
        EXPECT_EQ(0, a.status) << cursor;
    }
    EXPECT_EQ(std::string::npos, v.srv().output().find("database error")) << v.srv().output();
}

// lensd reads the batch after each one it serves before the client asks:
// a change made in between shows in the next reply, and a question asked
// differently (another size, another repository) gets its own answer.
TEST(LensdVob, InventoryBatchesShowChangesMadeBetweenThem)
{
    LookupView v("", spec::standard());
    v.start();
    const Answer root = v.root();
    ASSERT_EQ(0, root.status) << v.srv().output();
    // More names than one reply's cut holds: a reply cut there is longer
    // than the stream's 8 KiB send buffer, so an entry crosses it.
    for (int i = 0; i < 130; i++)
        ASSERT_EQ(0, ns_create(v.cl(), TCP, root.file, "name_" + std::to_string(i), set_attr(TBS_FTYPE_REG, 0644))
                         .status)
            << v.srv().output();
    // Walks to the end from any cursor with the given buffer size and returns the names in the
    // order answered. It stops with a failure on an error status or on a reply that brings neither
    // entries nor eof.
    const auto names_from = [&](uint32_t cursor, uint32_t size) {
        std::vector<std::string> out;
        for (bool eof = false; !eof;) {
            const InvAnswer a = inventory(v.cl(), cursor, size);
            if (a.status != 0 || (a.entries.empty() && !a.eof)) {
                ADD_FAILURE() << "status " << a.status << " at cursor " << cursor;
                break;
            }
            for (const InvEntry &e : a.entries) {
                out.push_back(e.name);
                cursor = e.cursor;
            }
            eof = a.eof;
        }
        return out;
    };
    // The reference order for the rest of the test, taken before anything is changed.
    const std::vector<std::string> all = names_from(0, 16384);
    ASSERT_GE(all.size(), 130u);
    // Lets lensd's loop read the next batch ahead before the next request.
    const auto served = [&](uint32_t cursor, uint32_t size) {
        // Without the pause the next request could arrive before lensd has read ahead, and the
        // test would pass without having tried a batch prepared too early.
        InvAnswer a = inventory(v.cl(), cursor, size);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return a;
    };

    InvAnswer first = served(0, 256);
    ASSERT_EQ(0, first.status);
    ASSERT_FALSE(first.eof);
    // k entries came first, so all[k] is the first name the next batch should hold.
    const size_t k = first.entries.size();
    const uint32_t after = first.entries.back().cursor;
    // Same cursor, other size: the batch read ahead for 256 bytes would be too short an answer
    // here.
    const InvAnswer rest = inventory(v.cl(), after, 8192);
    ASSERT_EQ(0, rest.status);
    ASSERT_GT(rest.entries.size(), k) << "a larger buffer from the same cursor holds more";
    // With k = 5, for example, the first entry here must be all[5]: nothing skipped and nothing
    // repeated at the border.
    for (size_t i = 0; i < rest.entries.size(); i++)
        EXPECT_EQ(all.at(k + i), rest.entries[i].name);
    // Cursor and size fit the earlier question and only the repository differs, so an answer
    // prepared for the other question would show up as entries.
    const InvAnswer other = inventory(v.cl(), after, 256, UUID_B);
    EXPECT_TRUE(other.status == 0 && other.entries.empty() && other.eof) << "a replica the view does not know";

    // Asks the first question again, so that the batch following it is read ahead anew before the
    // changes below.
    first = served(0, 256);
    ASSERT_EQ(k, first.entries.size());
    // The first two names of the next batch. If the batch prepared earlier were sent unchanged,
    // both would be in it.
    const std::string removed = all.at(k), renamed = all.at(k + 1);
    ASSERT_EQ(0, ns_remove(v.cl(), TCP, root.file, removed).status);
    ASSERT_EQ(0, ns_rename(v.cl(), TCP, root.file, renamed, root.file, "moved").status);
    const InvAnswer second = inventory(v.cl(), after, 256);
    ASSERT_EQ(0, second.status);
    for (const InvEntry &e : second.entries) {
        EXPECT_NE(removed, e.name) << "a removed name read ahead before its removal";
        EXPECT_NE(renamed, e.name) << "a renamed name read ahead before its rename";
    }
    // "moved" may turn up anywhere in the order, so it is looked for in a complete new walk and
    // compared without regard to order.
    std::multiset<std::string> now;
    for (const std::string &n : names_from(0, 256))
        now.insert(n);
    std::multiset<std::string> expected(all.begin(), all.end());
    expected.erase(removed);
    expected.erase(renamed);
    expected.insert("moved");
    EXPECT_EQ(expected, now);
}

// --- Forgetting a repository -----------------------------------------------------------------

TEST(LensdVob, ForgettingARepositoryNeedsItsCoversUnused)
{
    LookupView v("", spec::standard());
    int32_t covers[2] = {};
    v.build_db([&](vlmtest::ViewDbBuilder &b, int32_t, int32_t) {
        // b: two cover directories without names; c: a cover holding a file.
        const int32_t vb = b.vob(UUID_B, "hostb", "/stg/b");
        // These two covers hold no names, so they must not stand in the way of forgetting the
        // repository.
        covers[0] = b.cover(vb, oid_num(500), 2);
        covers[1] = b.cover(vb, oid_num(501), 3);
        const int32_t vc = b.vob(UUID_C, "hostc", "/stg/c");
        // The one name that keeps this cover, and with it the whole repository, in use.
        b.file(b.cover(vc, oid_num(600), 2), "left.c");
    });
    v.start();

    v.cl().uid = v.cl().gid = OTHER_STRANGER;
    EXPECT_EQ(TBS_ST_EACCES, rm_path(v.cl(), UUID_B));
    v.cl().uid = v.cl().gid = 0;
    // The refusal must leave the record whole; the list below and the look into the database at
    // the end both check that.
    EXPECT_EQ(TBS_ST_ENOTEMPTY, rm_path(v.cl(), UUID_C));
    EXPECT_EQ(0, rm_path(v.cl(), UUID_B)) << v.srv().output();
    EXPECT_EQ(TBS_ST_NOT_FOUND, rm_path(v.cl(), UUID_B)) << "forgotten already";
    EXPECT_EQ((std::vector<std::string>{LOOKUP_REPLICA, REPLICA_C}), all_vobs(v.cl()));
    const std::string out = v.srv().output();
    EXPECT_NE(std::string::npos, out.find("View_db_vob_delete of " + std::string(REPLICA_C))) << out;
    v.stop();

    // Opened only after the stop above, and on the same database lensd was using.
    vlmtest::ViewDbBuilder b(v.site().view(), v.site().hostdata());
    EXPECT_NE(0, b.find_cover(b.vob(UUID_C, "hostc", "/stg/c"), oid_num(600))) << "a refused repository keeps its covers";
}

// --- Taking a name out of a repository directory ------------------------------------------

TEST(LensdVob, RecoveringANameMovesItsContainerToLostAndFound)
{
    LookupView v("", spec::standard());
    v.start();
    const Answer dir = v.root();
    ASSERT_EQ(0, dir.status) << v.srv().output();
    // The file needs a container with known data, so that the test can follow the data to its new
    // place.
    const Answer made = ns_create(v.cl(), TCP, dir.file, "lost.c", set_attr(1, 0644));
    ASSERT_EQ(0, made.status) << v.srv().output();
    ASSERT_EQ(0, create_container(v.cl(), TCP, made.path).status) << made.path;
    vlmtest::write_file(v.site().view() + "/" + made.path, "kept data\n");
    ASSERT_EQ(0, ns_mkdir(v.cl(), TCP, dir.file, "full", set_attr(2, 0755)).status);
    const Answer full = lookup(v.cl(), TCP, dir.file, "full");
    // One name inside is enough to make the directory impossible to take out.
    ASSERT_EQ(0, ns_create(v.cl(), TCP, full.file, "inner", set_attr(1, 0644)).status);

    v.cl().uid = v.cl().gid = OTHER_STRANGER;
    EXPECT_EQ(TBS_ST_EACCES, recover(v.cl(), UUID_A, oid_num(100), "lost.c").status);
    v.cl().uid = v.cl().gid = 0;
    EXPECT_EQ(TBS_ST_NOT_FOUND, recover(v.cl(), UUID_A, oid_num(100), "nowhere").status);
    EXPECT_EQ(TBS_ST_NOT_FOUND, recover(v.cl(), UUID_A, oid_num(999), "lost.c").status) << "no such directory";
    EXPECT_EQ(TBS_ST_NOT_FOUND, recover(v.cl(), UUID_B, oid_num(100), "lost.c").status) << "no such repository";
    const Answer refused = recover(v.cl(), UUID_A, oid_num(100), "full");
    EXPECT_EQ(TBS_ST_ENOTEMPTY, refused.status) << "a directory with names stays";
    // A refusal must not report a path, as nothing was moved.
    EXPECT_EQ(0u, refused.path_length);
    EXPECT_EQ(0, lookup(v.cl(), TCP, dir.file, "full").status);

    const Answer a = recover(v.cl(), UUID_A, oid_num(100), "lost.c");
    ASSERT_EQ(0, a.status) << v.srv().output();
    // The length word counts the characters of the path without a terminator.
    EXPECT_EQ(a.path.size(), a.path_length);
    // rfind with position 0 can only match at the start, so 0 means the path begins with this
    // prefix.
    EXPECT_EQ(0u, a.path.rfind(".s/lost+found/", 0)) << a.path;
    EXPECT_EQ("kept data\n", vlmtest::read_file(v.site().view() + "/" + a.path));
    struct stat sb;
    EXPECT_NE(0, lstat((v.site().view() + "/" + made.path).c_str(), &sb)) << "moved, not copied";
    EXPECT_EQ(TBS_ST_ENOENT, lookup(v.cl(), TCP, dir.file, "lost.c").status) << "the name is gone";
    EXPECT_EQ(TBS_ST_NOT_FOUND, recover(v.cl(), UUID_A, oid_num(100), "lost.c").status);

    // A file named in another directory too, and an empty directory with a
    // second name: only the name asked for goes; the other name keeps the
    // object and its data, before and after a restart.
    const Answer twice = ns_create(v.cl(), TCP, dir.file, "twice.c", set_attr(1, 0644));
    ASSERT_EQ(0, twice.status) << v.srv().output();
    ASSERT_EQ(0, create_container(v.cl(), TCP, twice.path).status) << twice.path;
    vlmtest::write_file(v.site().view() + "/" + twice.path, "shared data\n");
    // Two names now share one object and one container. Moving the container when twice.c goes
    // would take the data away from other.c.
    ASSERT_EQ(0, ns_link(v.cl(), TCP, twice.file, full.file, "other.c").status) << v.srv().output();
    const Answer empty = ns_mkdir(v.cl(), TCP, dir.file, "empty", set_attr(2, 0755));
    ASSERT_EQ(0, empty.status);
    ASSERT_EQ(0, ns_link(v.cl(), TCP, empty.file, full.file, "alias").status) << v.srv().output();
    // Success with an empty path: the name is gone, but the object lives on under its other name
    // and its container is not touched.
    for (const char *name : {"twice.c", "empty"}) {
        const Answer r = recover(v.cl(), UUID_A, oid_num(100), name);
        EXPECT_EQ(0, r.status) << name << v.srv().output();
        EXPECT_EQ(0u, r.path_length) << name << ": nothing moved";
        EXPECT_EQ(TBS_ST_ENOENT, lookup(v.cl(), TCP, dir.file, name).status) << name;
    }
    // The first pass sees the state of the running server, the second what a fresh start reads
    // from the database.
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass == 0 ? "at once" : "after a restart");
        // The handles are looked up anew in each pass, starting from the root, so that none from
        // before the restart is used.
        const Answer full_now = lookup(v.cl(), TCP, v.root().file, "full");
        ASSERT_EQ(0, full_now.status);
        const Answer other = lookup(v.cl(), TCP, full_now.file, "other.c");
        ASSERT_EQ(0, other.status) << v.srv().output();
        EXPECT_EQ(twice.file.obj_dbid, other.file.obj_dbid);
        // Two links before, one now: the count has to go down along with the name.
        EXPECT_EQ(1u, other.vstat.fstat.nlink);
        const Answer text = cltxt(v.cl(), TCP, other.file, false);
        ASSERT_EQ(0, text.status);
        EXPECT_EQ(twice.path, text.path) << "the container stays";
        EXPECT_EQ("shared data\n", vlmtest::read_file(v.site().view() + "/" + text.path));
        const Answer alias = lookup(v.cl(), TCP, full_now.file, "alias");
        ASSERT_EQ(0, alias.status) << v.srv().output();
        EXPECT_EQ(empty.file.obj_dbid, alias.file.obj_dbid);
        // The usual count of a directory without subdirectories: its one remaining name and its
        // own "." entry.
        EXPECT_EQ(2u, alias.vstat.fstat.nlink);
        if (pass == 0) {
            v.stop();
            v.start();
        }
    }
}

} // namespace

namespace {

// A record whose name has no "host:" part is refused with both messages
// (procedure 50 reads it), and one that fits no buffer gives 1084.
TEST(LensdVob, ARecordWithoutHostAndPathIsRefused)
{
    LookupView v("", spec::standard());
    v.build_db([&](vlmtest::ViewDbBuilder &b, int32_t, int32_t) {
        // Overwrites the record's "hostb:/stg/b" with a text that has no colon to split at.
        ASSERT_EQ(0, db_vob_update(b.vob(UUID_B, "hostb", "/stg/b"), "justahost"));
        (void)b.vob(UUID_C, "hostc", "/stg/c");
    });
    v.start();
    auto get_path = [&](const tbs_uuid_t &replica, uint32_t host_size) {
        view_vob_get_path_req_t req{};
        req.hdr = v.cl().hdr();
        req.replica_uuid = replica;
        // Only the host's room varies between the calls. The path always gets 1024, so a name too
        // long can only be the host's.
        req.host_size = host_size;
        req.path_size = 1024;
        return detail::exchange(v.cl(), TCP, 50, xdr_view_vob_get_path_req_t, &req, xdr_view_vob_get_path_reply_t,
                                [](const view_vob_get_path_reply_t &rep, Answer &a) {
                                    // The two texts are read on success only, since a refusal need
                                    // not carry them.
                                    if (a.status == 0)
                                        a.path = std::string(rep.host) + ":" + rep.path;
                                });
    };
    EXPECT_EQ(TBS_ST_LENSD_ERROR, get_path(UUID_B, 64).status);
    const std::string out = v.srv().output();
    EXPECT_NE(std::string::npos, out.find("Bad host:pathname 'justahost'")) << out;
    EXPECT_NE(std::string::npos, out.find("View_db_vob_read of " + std::string(REPLICA_B) + ": ")) << out;
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, get_path(UUID_C, 3).status) << "\"hostc\" does not fit three bytes";
    // The same record with enough room, which shows that the refusal above was due to the size
    // alone.
    const Answer c = get_path(UUID_C, 64);
    EXPECT_EQ(0, c.status);
    EXPECT_EQ("hostc:/stg/c", c.path);
}

} // namespace

namespace {

// The covers lensd itself leaves behind: once the view's own objects in a
// repository are gone the repository can be forgotten, and used again.
TEST(LensdVob, ARepositoryWhoseViewObjectsWereRemovedIsForgottenAndComesBack)
{
    LookupView v(replica_b(), spec::standard());
    v.start();
    // The first use of the repository through this call is what gives the view its record, so it
    // is called again after the record has been forgotten.
    auto b_root = [&] { return replica_root(v.cl(), TCP, UUID_B, sysutl_myhostname(), v.stg(), 0, ""); };
    const Answer root = b_root();
    ASSERT_EQ(0, root.status) << v.srv().output();
    ASSERT_EQ(0, ns_mkdir(v.cl(), TCP, root.file, "sub", set_attr(2, 0755)).status) << v.srv().output();
    ASSERT_EQ(0, ns_create(v.cl(), TCP, root.file, "tmp.c", set_attr(1, 0644), 0).status);
    // Only b is listed, because this test never enters the view through the fixture's own replica.
    EXPECT_EQ(std::vector<std::string>{REPLICA_B}, all_vobs(v.cl()));

    // Two objects are in the way, a file and a directory. They are removed one at a time with a
    // try after each, so either one alone has to be enough for a refusal.
    EXPECT_EQ(TBS_ST_ENOTEMPTY, rm_path(v.cl(), UUID_B)) << "the view still has objects there";
    ASSERT_EQ(0, ns_remove(v.cl(), TCP, root.file, "tmp.c").status);
    EXPECT_EQ(TBS_ST_ENOTEMPTY, rm_path(v.cl(), UUID_B));
    ASSERT_EQ(0, ns_rmdir(v.cl(), TCP, root.file, "sub").status);
    EXPECT_EQ(0, rm_path(v.cl(), UUID_B)) << v.srv().output();
    EXPECT_EQ(std::vector<std::string>{}, all_vobs(v.cl()));

    // The table's entry went with the record: the next use makes both anew.
    const Answer again = b_root();
    ASSERT_EQ(0, again.status) << v.srv().output();
    // The repository comes back empty: forgetting it must not let an old name reappear.
    EXPECT_EQ(TBS_ST_ENOENT, lookup(v.cl(), TCP, again.file, "tmp.c").status);
    // Creating a file shows that the new record can be written to, not just looked up.
    ASSERT_EQ(0, ns_create(v.cl(), TCP, again.file, "new.c", set_attr(1, 0644), 0).status) << v.srv().output();
    EXPECT_EQ(std::vector<std::string>{REPLICA_B}, all_vobs(v.cl()));
}

} // namespace
