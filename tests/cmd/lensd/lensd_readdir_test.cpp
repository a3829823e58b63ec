// Directory reads over loopback (procedures 10, 14, 135): lensd on a view
// whose repository is the test double, with view-private names put into its
// database before it starts. Paging by cookie, one name per pair in plain
// reads and both in extended ones, the element side (branches, versions,
// labels, checkouts), long links in the plus form, plus replies over UDP,
// handles of every kind, and the directory cache's statistics.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/cmd/lensd/lensd_lookup_fixture.h"

using namespace lensdtest;

namespace {

constexpr const char *READDIR_OTHER_VIEW = "99999999.88887777.6666.55:44:33:22:11:00";

// Root (100, version 102): file f (120; branch 121 with versions 122, 123;
// label REL1 on 123, label TMP (occurs 0) on 122; sub-branch dev 125 with
// version 126; checked out here as 128 and in another view as 129),
// directory d (110), file w (195, under a white-out), links long (300, 1500
// bytes of text) and short (301), and files a, b, c, e, g, h, i, j for paging.
std::string readdir_records()
{
    Repo r;
    r.line("revision accept=5 offer=5");
    r.line("obj 4 mtype=14 oid=" + oid_text(4) + " name=dev");
    r.line("obj 20 mtype=20 oid=" + oid_text(20) + " name=REL1 occurs=1");
    // Without an occurs field TMP counts as occurrence kind 0, so it shows up in the branch's
    // listing but not in the element's own, where REL1 does.
    r.line("obj 21 mtype=20 oid=" + oid_text(21) + " name=TMP");
    r.line("obj 40 mtype=24 oid=" + oid_text(40) + " name=LATEST").line("wk 9 40");
    r.line("obj 41 mtype=24 oid=" + oid_text(41) + " name=CHECKEDOUT").line("wk 10 41");
    r.line("elem 120 mtype=5 oid=" + oid_text(120) + " main=121 mode=644");
    r.line("branch 121 oid=" + oid_text(121) + " elem=120 type=3");
    r.line("ver 122 oid=" + oid_text(122) + " branch=121 num=0 mtype=8 mtime=1000 labels=21 mode=644");
    r.line("ver 123 oid=" + oid_text(123) + " branch=121 num=1 mtype=8 mtime=2000 labels=20 mode=644");
    r.line("branch 125 oid=" + oid_text(125) + " elem=120 type=4 parent=121");
    r.line("ver 126 oid=" + oid_text(126) + " branch=125 num=0 mtype=8 mode=644");
    // The two checkout versions carry no num, unlike 122 and 123, so LATEST has to come out as 123
    // although 128 and 129 are higher object numbers.
    r.line("ver 128 oid=" + oid_text(128) + " branch=121 mtype=8 mode=644");
    r.line("ver 129 oid=" + oid_text(129) + " branch=121 mtype=8 mode=644");
    // The view named in each record decides the names listed: 128 belongs to the view under test
    // and is found as both CHECKEDOUT.128 and CHECKEDOUT, 129 belongs to the other view and only
    // as CHECKEDOUT.129.
    r.line("ckout 120 branch=121 ver=128 view=" + std::string(VIEW_UUID));
    r.line("ckout 120 branch=121 ver=129 view=" + std::string(READDIR_OTHER_VIEW));
    r.entry(102, "f", 120);
    r.dir(110).entry(102, "d", 110);
    r.file(195).entry(102, "w", 195);
    r.line("slink 300 oid=" + oid_text(300) + " text=" + std::string(1500, 'L') + " size=1500").entry(102, "long", 300);
    r.line("slink 301 oid=" + oid_text(301) + " text=short size=5").entry(102, "short", 301);
    // The letter's position gives the object number, 400 + 10 * i: "a" is 400 and "b" 410. The
    // extended read checks for that 400, so "a" has to stay first.
    const std::string paging = "abcdeghi";
    for (int i = 0; i < 8; i++)
        r.file(400 + 10 * i).entry(102, std::string(1, paging[(size_t)i]), 400 + 10 * i);
    return r.text;
}

// The standard rules, except that f selects its version 1 (not the checkout).
std::string rules()
{
    // The rule for f has to come before the two general ones. With version 1 pinned, the handle
    // from the lookup is version 123, and the extended read must report 123 and rule 1.
    return spec::compiled({spec::elem(1, "f", spec::version("branch:main:1")), spec::elem(2, "*", spec::CHECKEDOUT),
                           spec::elem(3, "*", spec::version("branch:main:last"))});
}

// Every test gets its own view and server, and starts with four ready handles: the root, f's
// selected version, and f's element and main branch seen from the element side.
class LensdReaddir : public ::testing::Test {
protected:
    void SetUp() override
    {
        v = std::make_unique<LookupView>(readdir_records(), rules());
        v->daemon_log = true;
        // The names go into the database before the server starts. The numbers that b.file returns
        // are kept, because the tests recognise a view-private entry by its entry number, not by
        // its name alone.
        v->build_db([this](vlmtest::ViewDbBuilder &b, int32_t, int32_t root) {
            priv = b.file(root, "priv.c", 0644, 3);
            dup = b.file(root, "a", 0644, 4); // a view-private file named like the repository's "a"
            b.whiteout(root, "w");
        });
        // Needed by the last test, which sends SIGINT and expects a cache dump in the log and a
        // server that keeps running.
        v->start({"VELLUM_VIEW_PRINT_CACHE_ON_SIGINT=1"});
        const Answer r = v->root();
        ASSERT_EQ(0, r.status) << vlmtest::read_file(v->site().view_log());
        root = r.file;
        const Answer f = lookup(v->cl(), TCP, root, "f");
        ASSERT_EQ(0, f.status);
        ver = f.file;
        // The element and branch handles are not looked up but made from f's version handle by
        // swapping the object number and setting the flag. The branch is copied after the flag is
        // set, so it inherits it.
        elem = ver;
        elem.obj_dbid = 120;
        elem.flags |= FH_ELEM_SIDE;
        branch = elem;
        branch.obj_dbid = 121;
    }
    // Reads a directory through to its end, in as many calls as the size requires; the defaults
    // are a TCP read of 8192 bytes with flag word 0.
    Listing list(ReadKind kind, const view_fhandle_t &dir, uint32_t size = 8192, uint32_t flags = 0, Proto p = TCP)
    {
        return list_dir(v->cl(), p, kind, dir, size, flags);
    }
    std::unique_ptr<LookupView> v;
    view_fhandle_t root{}, ver{}, elem{}, branch{};
    int32_t priv = 0, dup = 0;
};

} // namespace

TEST_F(LensdReaddir, PagesByCookieToTheEnd)
{
    // 32 bytes have room for the two dot entries and no more, which leaves the cursor at 2.
    // Passing that 2 back as the cookie must give "f", the first name entered in the root, with
    // nothing skipped or repeated.
    Listing first = readdir(v->cl(), TCP, root, 0, 32);
    ASSERT_EQ(0, first.status);
    EXPECT_EQ((std::vector<std::string>{".", ".."}), first.names());
    EXPECT_FALSE(first.eof);
    EXPECT_EQ(2u, first.cursor);
    Listing next = readdir(v->cl(), TCP, root, 2, 32);
    ASSERT_EQ(0, next.status);
    ASSERT_FALSE(next.entries.empty());
    EXPECT_EQ("f", next.entries[0].name) << "the read from cookie 2 goes on with the first name";

    const Listing all = list(READDIR, root);
    ASSERT_EQ(0, all.status);
    ASSERT_TRUE(all.eof && all.well_formed);
    // Reading from the final cursor is a success with no entries and eof set, not an error, so a
    // client that asks once more simply learns it is done.
    const Listing past = readdir(v->cl(), TCP, root, all.cursor, 8192);
    EXPECT_EQ(0, past.status);
    EXPECT_TRUE(past.eof);
    EXPECT_TRUE(past.entries.empty());
    EXPECT_EQ(TBS_ST_EINVAL, readdir(v->cl(), TCP, root, 2, 12).status) << "too small for the entry due";

    // Small pages and a small client buffer give the same names.
    EXPECT_EQ(all.names(), list(READDIR, root, 24).names());
    // The request still asks for 8192 bytes; only the client's own buffer is cut to 40. The cursor
    // must then be the cookie of the last entry that fitted, or a read continued from it would
    // lose the names that were dropped.
    const Listing small = read_dir(v->cl(), TCP, READDIR, root, 0, 8192, "", 0, 40);
    ASSERT_EQ(0, small.status);
    EXPECT_FALSE(small.eof) << "the client's buffer held part of the answer";
    EXPECT_EQ(small.entries.back().cookie, small.cursor);
}

TEST_F(LensdReaddir, PlainReadsShowOneNamePerPairExtendedReadsBoth)
{
    const Listing plain = list(READDIR, root);
    ASSERT_EQ(0, plain.status);
    const std::vector<std::string> names = plain.names();
    // "a" exists in the repository and in the view database. A plain read must merge the pair into
    // one name, and the view's file wins.
    EXPECT_EQ(1, std::count(names.begin(), names.end(), "a")) << ::testing::PrintToString(names);
    EXPECT_EQ((uint32_t)dup, plain.find("a")->entry) << "the view's file";
    EXPECT_EQ((uint32_t)priv, plain.find("priv.c")->entry);
    for (const Dirent &d : plain.entries)
        EXPECT_NE(0u, d.entry) << d.name << ": no name without an object";

    // Flag word 0 asks for names without object data, so the oids have to stay null; the read of f
    // further down passes 1 and gets them filled in.
    const Listing ext = list(READDIR_EXT, root, 8192, 0);
    ASSERT_EQ(0, ext.status);
    std::vector<const Dirent *> as, ws;
    for (const Dirent &d : ext.entries) {
        if (d.name == "a")
            as.push_back(&d);
        if (d.name == "w")
            ws.push_back(&d);
        if (d.name != "." && d.name != "..") {
            EXPECT_TRUE(tbs_oid_eq(&d.elem_oid, &TBS_OID_NULL)) << d.name << ": flag word 0 gives no oids";
            EXPECT_TRUE(tbs_oid_eq(&d.obj_oid, &TBS_OID_NULL)) << d.name;
        }
    }
    ASSERT_EQ(2u, as.size());
    EXPECT_EQ(400u, as[0]->entry) << "the repository's first";
    EXPECT_NE(0u, as[0]->state & 0x2);
    EXPECT_EQ((uint32_t)dup, as[1]->entry);
    // The extended read does not hide a white-out: "w" comes first as the repository's file and
    // then with entry 0. The plain read above must show no entry 0 at all.
    ASSERT_EQ(2u, ws.size()) << "the repository's name and its white-out";
    EXPECT_EQ(0u, ws[1]->entry);

    // With object data: f's element and the version its rule selects (f is
    // checked out here too, so the view's checkout record follows it).
    const Listing one = readdir_ext(v->cl(), TCP, root, 0, 1, "f");
    ASSERT_EQ(0, one.status);
    ASSERT_GE(one.entries.size(), 1u);
    EXPECT_EQ(120u, one.entries[0].entry);
    const tbs_oid_t e120 = oid_num(120), v123 = oid_num(123);
    EXPECT_TRUE(tbs_oid_eq(&one.entries[0].elem_oid, &e120));
    EXPECT_TRUE(tbs_oid_eq(&one.entries[0].obj_oid, &v123));
    EXPECT_EQ(1u, one.entries[0].rule);
    EXPECT_EQ(8u, one.entries[0].obj_mtype);
}

TEST_F(LensdReaddir, TheElementSideListsBranchesVersionsLabelsAndCheckouts)
{
    const Listing b = list(READDIR, branch);
    ASSERT_EQ(0, b.status) << vlmtest::read_file(v->site().view_log());
    const std::vector<std::string> all = b.names();
    ASSERT_GE(all.size(), 2u);
    // Drops "." and ".."; the size check above keeps begin() + 2 within the vector.
    const std::vector<std::string> names(all.begin() + 2, all.end());
    // The order is part of the check: the sub-branch, then each version followed by its label (0
    // and TMP, 1 and REL1), then LATEST, then the checkouts.
    EXPECT_EQ((std::vector<std::string>{"dev", "0", "TMP", "1", "REL1", "LATEST", "CHECKEDOUT.128", "CHECKEDOUT",
                                        "CHECKEDOUT.129"}),
              names);
    EXPECT_EQ(123u, b.find("LATEST")->entry);
    EXPECT_EQ(128u, b.find("CHECKEDOUT")->entry);

    const Listing e = list(READDIR, elem);
    ASSERT_EQ(0, e.status);
    EXPECT_EQ((std::vector<std::string>{".", "..", "main", "REL1"}), e.names()) << "labels of occurrence kind 1";
    EXPECT_EQ(121u, e.find("main")->entry);
    EXPECT_EQ(123u, e.find("REL1")->entry);

    // The root's element side holds no view-database name.
    view_fhandle_t root_elem = root;
    root_elem.obj_dbid = 100;
    root_elem.flags |= FH_ELEM_SIDE;
    const Listing re = list(READDIR, root_elem);
    ASSERT_EQ(0, re.status);
    for (const Dirent &d : re.entries)
        EXPECT_TRUE(d.name != "priv.c" && d.name != "a") << d.name;
    EXPECT_EQ(TBS_ST_EINVAL, readdir_plus(v->cl(), TCP, branch).status) << "no plus form on the element side";
}

TEST_F(LensdReaddir, PlusListsPastALongLinkAndFitsUdpDatagrams)
{
    // 64 KiB takes the whole directory in one call, so "long" and "short" share a reply and the
    // listing has to carry on past the link whose text is left out.
    const Listing all = list(READDIR_PLUS, root, 65536);
    ASSERT_EQ(0, all.status);
    ASSERT_TRUE(all.eof && all.well_formed);
    EXPECT_EQ(1, all.calls);
    const Dirent *l = all.find("long"), *s = all.find("short");
    ASSERT_NE(nullptr, l);
    ASSERT_NE(nullptr, s);
    // The 1500 bytes of text are not sent: the entry comes with empty text and bit 0x8 in its
    // state, while the five bytes of "short" arrive in full.
    EXPECT_EQ("", l->text);
    EXPECT_NE(0u, l->state & 0x8);
    EXPECT_EQ("short", s->text);
    EXPECT_EQ(5u, (unsigned)s->attr.obj.fstat.size);

    // Over UDP a 64 KiB request is answered in pieces that fit a datagram.
    const Listing udp = list(READDIR_PLUS, root, 65536, 0, UDP);
    ASSERT_EQ(0, udp.status);
    EXPECT_TRUE(udp.eof && udp.well_formed);
    EXPECT_GT(udp.calls, 1);
    // Equal lists, order included, show that no name is lost or repeated where one datagram's
    // piece ends and the next begins.
    EXPECT_EQ(all.names(), udp.names());
}

TEST_F(LensdReaddir, HandlesOfEveryKindGetAStatusAndTheCacheCounts)
{
    // Each of the three objects is tried with the element-side flag and without it, so half of the
    // handles combine a flag and an object that do not belong together.
    view_fhandle_t elem_plain = elem, branch_plain = branch, ver_elem = ver;
    elem_plain.flags &= ~FH_ELEM_SIDE;
    branch_plain.flags &= ~FH_ELEM_SIDE;
    ver_elem.flags |= FH_ELEM_SIDE;
    const view_fhandle_t handles[] = {elem, elem_plain, branch, branch_plain, ver, ver_elem};
    for (const view_fhandle_t &h : handles) {
        const std::string what = std::to_string(h.obj_dbid) + "/" + std::to_string(h.flags);
        // Error codes are acceptable here; only -1 fails. The alive check after the loop covers a
        // server that went down on one of these handles.
        EXPECT_NE(-1, readdir(v->cl(), TCP, h).status) << what;
        EXPECT_NE(-1, readdir_ext(v->cl(), TCP, h, 0, 3).status) << what;
        EXPECT_NE(-1, readdir_ext(v->cl(), TCP, h, 0, 1, "1").status) << what;
        EXPECT_NE(-1, readdir_plus(v->cl(), UDP, h).status) << what;
        EXPECT_NE(-1, gpath(v->cl(), TCP, h, 1).status) << what;
        EXPECT_NE(-1, getattr(v->cl(), TCP, h).status) << what;
        EXPECT_NE(-1, lookup(v->cl(), TCP, h, "1", 2).status) << what;
        EXPECT_NE(-1, revalidate(v->cl(), TCP, h).status) << what;
        EXPECT_NE(-1, lookup_ext(v->cl(), TCP, h, "x").status) << what;
    }
    EXPECT_EQ(TBS_ST_ENOTDIR, readdir(v->cl(), TCP, ver).status) << "a file version is no directory";
    ASSERT_TRUE(v->srv().alive());

    // The directory cache's records, bytes and hits (keys 9, 10, 15).
    ASSERT_EQ(0, list(READDIR, root).status);
    view_null_req_t req{};
    req.hdr = v->cl().hdr();
    view_statistics_reply_t rep{};
    ASSERT_EQ(0u, v->cl().call(TCP, 122, xdr_view_null_req_t, &req, xdr_view_statistics_reply_t, &rep).accept_stat);
    std::map<uint32_t, uint32_t> pairs;
    // The reply is a flat array of key, value, key, value. Testing i + 1 keeps the loop inside the
    // array for an empty reply and for an odd count, where the last number is ignored.
    for (u_int i = 0; i + 1 < rep.num_entries; i += 2)
        pairs[rep.entries[i]] = rep.entries[i + 1];
    // Frees what the decoding allocated, so the values have to be copied into pairs first.
    xdr_free((xdrproc_t)xdr_view_statistics_reply_t, (char *)&rep);
    // A key the server did not send reads as 0 from the map and fails the check as well.
    EXPECT_NE(0u, pairs[9]);
    EXPECT_NE(0u, pairs[10]);
    EXPECT_NE(0u, pairs[15]);

    kill(v->srv().pid(), SIGHUP);
    ASSERT_TRUE(v->srv().wait_for("Dir cache", 10000, v->site().view_log()))
        << vlmtest::read_file(v->site().view_log());
    const std::string log = vlmtest::read_file(v->site().view_log());
    const size_t at = log.find("Dir cache");
    long readdir_records = 0;
    ASSERT_EQ(1, sscanf(log.c_str() + at, "Dir cache %ld", &readdir_records)) << log.substr(at, 80);
    // The log's figure must equal the counter fetched by the call above, so no directory read may
    // be put between that call and the SIGHUP.
    EXPECT_EQ((long)pairs[9], readdir_records);

    // SIGINT dumps the caches, the directory cache's records first.
    kill(v->srv().pid(), SIGINT);
    // "fstat cache" is printed after the directory cache's part, so waiting for it ensures that
    // part is complete when the log is read.
    ASSERT_TRUE(v->srv().wait_for("fstat cache", 10000, v->site().view_log()));
    const std::string dump = vlmtest::read_file(v->site().view_log());
    const size_t rd = dump.find("readdir cache");
    ASSERT_NE(std::string::npos, rd) << dump;
    EXPECT_NE(std::string::npos, dump.find("lru     rep thread     dbid  state name", rd)) << dump.substr(rd, 300);
    EXPECT_NE(std::string::npos, dump.find(": 0000 ", rd)) << "one line per record: " << dump.substr(rd, 400);
    EXPECT_TRUE(v->srv().alive());
}
