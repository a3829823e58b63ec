// Access checks by permission bits: the view's own bits, one object's bits,
// attribute changes and the directory write check, with the caller's
// credentials as the dispatcher cracks them from a request (a uid 0 claim
// from another host is nobody) and objects read from a real view database.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/ks/cred/credutl.h"
#include "lib/rpc/credutl_rpc.h"
#include "lib/ks/cred/credutl_int.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/view_server.h"
#include "tests/view/server/view_ops_fixture.h"

namespace {

// Calls the access checks with hand-built callers and attributes and compares the exact status,
// since EACCES, EPERM, ENOTDIR and EROFS tell which rule refused. Caller supplies the credentials
// and attrs_of the object's type, mode and owners. The view's own owner, group, mode and read-only
// switch live in the global lensd, which both fixtures set to an open, writable view before each
// test. Tests then narrow lensd step by step, so the order of statements within a test matters.
// AclCheck needs no database, while AclCheckDb reads its objects from one.
constexpr int OWNER = 100, VIEW_GROUP = 200;

// A call context of a user in a primary group and further groups.
struct Caller {
    view_call_ctx ctx{};
    // The context holds a pointer into this vector, so it must outlive ctx and must not grow once
    // the constructor is done.
    std::vector<credutl_sid_t> groups;
    Caller(int uid, int gid, std::vector<int> more = {})
    {
        // The list is filled completely before its address is taken below, because push_back may
        // move the elements.
        for (int g : more)
            groups.push_back(credutl_gid_to_sid(g));
        ctx.rpc_level = VIEW_RPC_LEVEL_CURRENT;
        ctx.creds.user = credutl_uid_to_sid(uid);
        ctx.creds.group = credutl_gid_to_sid(gid);
        ctx.creds.count = (int)groups.size();
        // Without further groups the pointer is null and the count 0.
        ctx.creds.groups = groups.empty() ? nullptr : groups.data();
    }
    // The caller a request of AUTH_UNIX uid 0 becomes, from addr:port.
    static Caller cracked_root(const char *addr, uint16_t port)
    {
        // The -2 ids are placeholders. User and group are both overwritten with what the cracking
        // returns.
        Caller c(-2, -2);
        // Zero initialisation leaves uid and gid at 0, and that is the claim to be root.
        ks_authunix_parms_t aup{};
        char mach[] = "d/host";
        aup.aup_machname = mach;
        ks_svc_req_t req{};
        req.rq_cred.oa_flavor = KS_AUTH_UNIX;
        req.rq_clntcred = &aup;
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        // The port goes into the address in network byte order, as sockaddr_in requires. The
        // cracking gets this address next to the request, so the same claim can be judged by its
        // origin.
        sin.sin_port = htons(port);
        inet_pton(AF_INET, addr, &sin.sin_addr);
        credutl_whole_credentials_t w{};
        EXPECT_EQ(0, credutl_crack_whole_rpc_auth_from(&req, reinterpret_cast<sockaddr *>(&sin), &w, 0, nullptr, 0,
                                                       nullptr));
        // Only user and group are taken over. The group list stays with w and is freed with it, so
        // c keeps a count of 0.
        c.ctx.creds.user = w.user;
        c.ctx.creds.group = w.group;
        credutl_free_whole_credentials(&w);
        return c;
    }
    view_call_ctx *operator->() { return &ctx; }
    view_call_ctx *get() { return &ctx; }
};

view_vstat_t attrs_of(tbs_ftype_t type, uint32_t mode, int uid, int gid)
{
    view_vstat_t a{};
    a.fstat.type = type;
    a.fstat.mode = mode;
    // -2 becomes the nobody SID instead of a SID made from the number, so that such an object
    // matches the caller a refused root claim turns into.
    a.fstat.usid = uid == -2 ? CREDUTL_SID_NOBODY : credutl_uid_to_sid(uid);
    a.fstat.gsid = gid == -2 ? CREDUTL_SID_NOBODY : credutl_gid_to_sid(gid);
    return a;
}

// The view belongs to user 100 and group 200 with mode 0777, so ordinary reads and writes pass the
// view's own check until a test lowers view_mode.
class AclCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Cleared as a whole first, so that no group list from an earlier test stays behind.
        lensd.view_sid_creds = credutl_sid_credentials_t{};
        lensd.view_sid_creds.user = credutl_uid_to_sid(OWNER);
        lensd.view_sid_creds.group = credutl_gid_to_sid(VIEW_GROUP);
        lensd.view_mode = 0777;
        lensd.view_readonly = 0;
    }
    void TearDown() override { lensd.view_readonly = 0; }

    // The primary group is 1, not the view's 200, so this caller can pass only as the owner.
    Caller owner{OWNER, 1};
    Caller member{101, VIEW_GROUP};
    // The view's group comes second in the further groups, so a check that looked only at the
    // primary group or the first entry would fail here.
    Caller member_by_list{103, 3, {7, VIEW_GROUP}};
    Caller other{102, 3};
    Caller root{0, 0};
};

// The three claims differ from the accepted one in a single point each: the address or the port.
// 1023 is the highest reserved port and 40000 is well above it.
TEST_F(AclCheck, ClaimedRootCountsOnlyFromThisHostOnAReservedPort)
{
    Caller local = Caller::cracked_root("127.0.0.1", 1023);
    Caller remote = Caller::cracked_root("198.51.100.7", 1023);
    Caller unreserved = Caller::cracked_root("127.0.0.1", 40000);
    EXPECT_EQ(1, acl_is_privileged_creds(&local->creds));
    EXPECT_EQ(0, acl_is_privileged_creds(&remote->creds));
    EXPECT_EQ(0, acl_is_privileged_creds(&unreserved->creds));
    EXPECT_EQ(0, acl_is_privileged_creds(&other->creds));

    // A remote uid 0 is an ordinary caller of the view and of its objects.
    lensd.view_mode = 0;
    // Mode 0 grants nobody anything and uid 0 does not own this view, so a pass here can come only
    // from privilege.
    EXPECT_EQ(0, acl_check_view_mod(local.get(), ACL_CHECK_WRITE));
    EXPECT_EQ(TBS_ST_EACCES, acl_check_view_mod(remote.get(), ACL_CHECK_READ));
    EXPECT_EQ(TBS_ST_EACCES, acl_check_view_mod(unreserved.get(), ACL_CHECK_READ));
    // Mode 01777 gives everyone write permission, so the refusal below is the sticky rule's EPERM
    // and not a missing bit's EACCES. The view's mode is still 0, which shows that
    // acl_check_rights looks at the object alone.
    const view_vstat_t sticky = attrs_of(TBS_FTYPE_DIR, 01777, 4000, 4000);
    EXPECT_EQ(0, acl_check_rights(local.get(), &sticky, ACL_CHECK_DIR_RM, 1));
    EXPECT_EQ(TBS_ST_EPERM, acl_check_rights(remote.get(), &sticky, ACL_CHECK_DIR_RM, 1));
    // The file belongs to uid 0 with mode 0600. Had the remote claim survived as uid 0, that
    // caller would pass as the owner.
    const view_vstat_t root_file = attrs_of(TBS_FTYPE_REG, 0600, 0, 0);
    EXPECT_EQ(0, acl_check_rights(local.get(), &root_file, ACL_CHECK_WRITE, 0));
    EXPECT_EQ(TBS_ST_EACCES, acl_check_rights(remote.get(), &root_file, ACL_CHECK_READ, 0));
}

TEST_F(AclCheck, ViewBitsByCallerClass)
{
    // Results for owner, group member, member by its group list, other, root.
    struct {
        // The first and last columns are 0 in each row: the view's owner and root pass whatever
        // the mode or kind, even for NONE, 10 and -1. The middle columns follow the bits. With
        // 0750 the group digit 5 holds read and search but not write, so both members pass READ
        // and SEARCH and fail WRITE, and the others digit 0 refuses the stranger throughout.
        // DIR_ADD and DIR_RM go by the write bit.
        int mode, kind;
        int want[5];
    } cases[] = {
        {0, ACL_CHECK_WRITE, {0, TBS_ST_EACCES, TBS_ST_EACCES, TBS_ST_EACCES, 0}},
        {0, ACL_CHECK_RD_SRCH_ACLS, {0, TBS_ST_EACCES, TBS_ST_EACCES, TBS_ST_EACCES, 0}},
        {0750, ACL_CHECK_READ, {0, 0, 0, TBS_ST_EACCES, 0}},
        {0750, ACL_CHECK_WRITE, {0, TBS_ST_EACCES, TBS_ST_EACCES, TBS_ST_EACCES, 0}},
        {0750, ACL_CHECK_SEARCH, {0, 0, 0, TBS_ST_EACCES, 0}},
        {0770, ACL_CHECK_DIR_RM, {0, 0, 0, TBS_ST_EACCES, 0}},
        // Group read alone: reading passes, searching does not.
        {0040, ACL_CHECK_READ, {0, 0, 0, TBS_ST_EACCES, 0}},
        {0040, ACL_CHECK_READ_SEARCH, {0, 0, 0, TBS_ST_EACCES, 0}},
        {0040, ACL_CHECK_READ_ACLS, {0, 0, 0, TBS_ST_EACCES, 0}},
        {0040, ACL_CHECK_SEARCH, {0, TBS_ST_EACCES, TBS_ST_EACCES, TBS_ST_EACCES, 0}},
        // Others' bits never speak for the view's group.
        {0001, ACL_CHECK_SEARCH, {0, TBS_ST_EACCES, TBS_ST_EACCES, 0, 0}},
        {0001, ACL_CHECK_RD_SRCH_ACLS, {0, TBS_ST_EACCES, TBS_ST_EACCES, 0, 0}},
        {0001, ACL_CHECK_READ, {0, TBS_ST_EACCES, TBS_ST_EACCES, TBS_ST_EACCES, 0}},
        {0006, ACL_CHECK_DIR_ADD, {0, TBS_ST_EACCES, TBS_ST_EACCES, 0, 0}},
        {0777, ACL_CHECK_NONE, {0, TBS_ST_EACCES, TBS_ST_EACCES, TBS_ST_EACCES, 0}},
        {0777, 10, {0, TBS_ST_EACCES, TBS_ST_EACCES, TBS_ST_EACCES, 0}},
        {0777, -1, {0, TBS_ST_EACCES, TBS_ST_EACCES, TBS_ST_EACCES, 0}},
    };
    // The order must match the columns of want, since one index picks both the caller and the
    // expected result.
    Caller *who[] = {&owner, &member, &member_by_list, &other, &root};
    for (const auto &c : cases) {
        lensd.view_mode = c.mode;
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(c.want[i], acl_check_view_mod(who[i]->get(), c.kind))
                << "mode " << std::oct << c.mode << std::dec << " kind " << c.kind << " caller " << i;
    }
}

TEST_F(AclCheck, ObjectBitsByCallerClass)
{
    // These ids differ from the view's 100 and 200, so having a share in the view gives nobody a
    // share in the object.
    constexpr int U = 4000, G = 4001;
    Caller obj_owner{U, 9};
    // Belongs to G only through the further groups, so the group rows below also cover the list
    // search.
    Caller obj_member{4002, 9, {G}};
    Caller nobody = Caller::cracked_root("198.51.100.7", 1023);
    // The rows show which rule wins. The type is tested before privilege, so root gets ENOTDIR for
    // a plain file. A plain file's owner passes even at mode 0, while a directory's owner is held
    // to the bits: 0500 has read and search, so SEARCH passes and DIR_ADD gets EACCES. At 01777 a
    // stranger may add but not remove, because the sticky bit limits removal to owners and root.
    struct {
        view_vstat_t attrs;
        Caller *who;
        int kind, need_dir, want;
        const char *what;
    } cases[] = {
        {attrs_of(TBS_FTYPE_REG, 0, U, G), &obj_owner, ACL_CHECK_READ, 0, 0, "a file's owner reads mode 0"},
        {attrs_of(TBS_FTYPE_REG, 0, U, G), &obj_owner, ACL_CHECK_WRITE, 0, 0, "and writes it"},
        {attrs_of(TBS_FTYPE_REG, 0, U, G), &obj_owner, ACL_CHECK_EXECUTE, 0, 0, "and runs it"},
        {attrs_of(TBS_FTYPE_REG, 0, U, G), &root, ACL_CHECK_READ, 1, TBS_ST_ENOTDIR, "a file is no directory, even to root"},
        {attrs_of(TBS_FTYPE_DIR, 0, U, G), &obj_owner, ACL_CHECK_READ, 1, TBS_ST_EACCES, "a directory's owner needs bits"},
        {attrs_of(TBS_FTYPE_DIR, 0500, U, G), &obj_owner, ACL_CHECK_SEARCH, 1, 0, "owner search bit"},
        {attrs_of(TBS_FTYPE_DIR, 0500, U, G), &obj_owner, ACL_CHECK_DIR_ADD, 1, TBS_ST_EACCES, "no owner write bit"},
        {attrs_of(TBS_FTYPE_REG, 0640, U, G), &obj_member, ACL_CHECK_READ, 0, 0, "group read"},
        {attrs_of(TBS_FTYPE_REG, 0640, U, G), &obj_member, ACL_CHECK_WRITE, 0, TBS_ST_EACCES, "no group write"},
        {attrs_of(TBS_FTYPE_REG, 0640, U, G), &other, ACL_CHECK_READ, 0, TBS_ST_EACCES, "no other read"},
        {attrs_of(TBS_FTYPE_DIR, 0001, U, G), &other, ACL_CHECK_READ_SEARCH, 1, 0, "either bit for read-search"},
        {attrs_of(TBS_FTYPE_DIR, 0, U, G), &other, ACL_CHECK_READ_SEARCH, 1, TBS_ST_EACCES, "neither bit"},
        {attrs_of(TBS_FTYPE_DIR, 01777, U, G), &other, ACL_CHECK_DIR_RM, 1, TBS_ST_EPERM, "sticky: others may not remove"},
        {attrs_of(TBS_FTYPE_DIR, 01777, U, G), &other, ACL_CHECK_DIR_ADD, 1, 0, "sticky: others may add"},
        {attrs_of(TBS_FTYPE_DIR, 01777, U, G), &obj_owner, ACL_CHECK_DIR_RM, 1, 0, "sticky: the owner removes"},
        {attrs_of(TBS_FTYPE_DIR, 01000, U, G), &root, ACL_CHECK_DIR_RM, 1, 0, "root removes anywhere"},
        {attrs_of(TBS_FTYPE_REG, 0777, U, G), &other, ACL_CHECK_READ_ACLS, 0, TBS_ST_EACCES, "ACL kinds have no bits"},
        {attrs_of(TBS_FTYPE_REG, 0777, U, G), &other, ACL_CHECK_RD_SRCH_ACLS, 0, TBS_ST_EACCES, "ACL kinds have no bits"},
        {attrs_of(TBS_FTYPE_REG, 0777, U, G), &other, ACL_CHECK_NONE, 0, TBS_ST_EACCES, "NONE never passes"},
        {attrs_of(TBS_FTYPE_DIR, 0700, -2, -2), &nobody, ACL_CHECK_WRITE, 1, 0, "nobody owns nobody's objects"},
        {attrs_of(TBS_FTYPE_DIR, 0070, 5, -2), &nobody, ACL_CHECK_WRITE, 1, 0, "and is in nobody's group"},
        {attrs_of(TBS_FTYPE_DIR, 0700, 5, 6), &nobody, ACL_CHECK_WRITE, 1, TBS_ST_EACCES, "and no one else's"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.want, acl_check_rights(c.who->get(), &c.attrs, c.kind, c.need_dir)) << c.what;
}

TEST_F(AclCheck, AttributeChanges)
{
    constexpr int U = 4000, G = 4001;
    // Both callers have G in their lists, so the chmod and chgrp rows that differ between them
    // turn on ownership alone.
    Caller obj_owner{U, 9, {G}};
    Caller obj_member{4002, 9, {G}};

    // A new object takes the caller's user and primary group unless given.
    view_set_attr_t set{};
    // A null current means a new object. The mask starts at 0 and comes back as 0x4 | 0x8 = 0xc,
    // with the ids of the caller, 102 and 3, filled in, so the function writes to its argument.
    ASSERT_EQ(0, acl_check_attr(other.get(), nullptr, &set));
    EXPECT_EQ(0x4u | 0x8u, set.mask);
    EXPECT_EQ(102, credutl_sid_to_uid(&set.usid));
    EXPECT_EQ(3, credutl_sid_to_gid(&set.gsid));

    // The mask says which attributes change, and uid and gid count only with 0x4 and 0x8. For 0x80
    // the write bit of the caller's class decides: 0020 lets a group member set the size, while
    // mode 0 refuses others. For 0x100 either read or write is enough, as 0004 and 0002 both show
    // for a caller in the others class.
    struct {
        bool is_new;
        view_vstat_t current;
        Caller *who;
        uint32_t mask;
        int uid, gid; // for 0x4 and 0x8
        int want;
        const char *what;
    } cases[] = {
        {true, {}, &other, 0x4, 999, 0, TBS_ST_EPERM, "a new object owned by someone else"},
        {true, {}, &root, 0x4 | 0x8, 999, 998, 0, "root gives any owner and group"},
        {true, {}, &obj_member, 0x8, 0, G, 0, "a group from the caller's list"},
        {true, {}, &obj_member, 0x8, 0, 77, TBS_ST_EPERM, "a group the caller is not in"},
        {false, attrs_of(TBS_FTYPE_REG, 0644, U, G), &obj_member, 0x2, 0, 0, TBS_ST_EPERM, "chmod by a non-owner"},
        {false, attrs_of(TBS_FTYPE_REG, 0644, U, G), &obj_owner, 0x2, 0, 0, 0, "chmod by the owner"},
        {false, attrs_of(TBS_FTYPE_REG, 0644, U, G), &obj_member, 0x8, 0, G, TBS_ST_EPERM, "chgrp by a non-owner"},
        {false, attrs_of(TBS_FTYPE_REG, 0644, U, G), &obj_owner, 0x8, 0, G, 0, "chgrp to the owner's group"},
        {false, attrs_of(TBS_FTYPE_REG, 0, U, G), &obj_owner, 0x80 | 0x200, 0, 0, 0, "a file's owner truncates"},
        {false, attrs_of(TBS_FTYPE_DIR, 0500, U, G), &obj_owner, 0x200, 0, 0, TBS_ST_EACCES, "a directory needs owner write"},
        {false, attrs_of(TBS_FTYPE_REG, 0020, U, G), &obj_member, 0x80, 0, 0, 0, "group write sets the size"},
        {false, attrs_of(TBS_FTYPE_REG, 0, U, G), &other, 0x80, 0, 0, TBS_ST_EACCES, "others need their write bit"},
        {false, attrs_of(TBS_FTYPE_REG, 0004, U, G), &other, 0x100, 0, 0, 0, "others' read bit sets atime"},
        {false, attrs_of(TBS_FTYPE_REG, 0002, U, G), &other, 0x100, 0, 0, 0, "else their write bit"},
        {false, attrs_of(TBS_FTYPE_REG, 0, U, G), &other, 0x80000000u, 0, 0, TBS_ST_EACCES, "else refused"},
        {false, attrs_of(TBS_FTYPE_DIR, 0, U, G), &root, 0x2 | 0x4 | 0x80, 5, 0, 0, "root changes anything"},
    };
    for (const auto &c : cases) {
        view_set_attr_t s{};
        // The request is built anew for each row because acl_check_attr may fill in fields of it.
        s.mask = c.mask;
        s.usid = credutl_uid_to_sid(c.uid);
        s.gsid = credutl_gid_to_sid(c.gid);
        // The null pointer, not a flag, tells the check that the object is new.
        EXPECT_EQ(c.want, acl_check_attr(c.who->get(), c.is_new ? nullptr : &c.current, &s)) << c.what;
    }

    // A chmod needs WRITE on the view before anything else.
    lensd.view_mode = 0;
    // This caller owns the object, so the chmod would pass on ownership. The EACCES is therefore
    // the view's refusal at mode 0, where a failed ownership test would give EPERM.
    Caller obj_owner_outside{U, 9};
    view_set_attr_t chmod{};
    chmod.mask = 0x2;
    const view_vstat_t mine = attrs_of(TBS_FTYPE_REG, 0644, U, G);
    EXPECT_EQ(TBS_ST_EACCES, acl_check_attr(obj_owner_outside.get(), &mine, &chmod));
}

// Objects of a real view database, read through the stat cache.
class AclCheckDb : public viewdbtest::ViewOpsDbTest {
protected:
    // The base is set up first, so the values below hold whatever it did to lensd.
    void SetUp() override
    {
        ViewOpsDbTest::SetUp();
        lensd.view_sid_creds = credutl_sid_credentials_t{};
        lensd.view_sid_creds.user = credutl_uid_to_sid(OWNER);
        lensd.view_sid_creds.group = credutl_gid_to_sid(VIEW_GROUP);
        lensd.view_mode = 0777;
        lensd.view_readonly = 0;
    }
    void TearDown() override
    {
        // Cleared before the base is torn down, so that neither it nor a later test meets a
        // read-only view.
        lensd.view_readonly = 0;
        ViewOpsDbTest::TearDown();
    }

    Caller other{102, 3};
    Caller root{0, 0};
};

TEST_F(AclCheckDb, DirectoryWriteCheckOfAStickyDirectory)
{
    cache_obj *dir = make({.type = TBS_FTYPE_DIR, .n = 1, .mode = 01777, .nlink = 1});
    // The entry belongs to 501, who does not own the directory. Under the sticky bit that
    // ownership alone lets 501 remove it, and stranger 502 may not.
    view_vstat_t entry = attrs_of(TBS_FTYPE_REG, 0644, 501, 501);
    Caller entry_owner{501, 501}, stranger{502, 502};
    view_vstat_t dir_attrs{};
    int unchanged = -1;
    // The object made with n = 1 has the time 1001, 250. The second value differs only by 1 in the
    // last field, so the comparison has to cover both fields: the first sets unchanged to 1, the
    // second to 0.
    const tbs_timeval_t same{1001, 250}, older{1001, 249};

    EXPECT_EQ(0, dir_write_check(entry_owner.get(), dir, &dir_attrs, &entry, &same, &unchanged));
    EXPECT_EQ(1, unchanged);
    EXPECT_EQ(01777u, dir_attrs.fstat.mode) << "the directory's attributes come back";
    EXPECT_EQ(19u, dir_attrs.mtype);
    // The last two arguments may be null when the caller has no earlier time to compare.
    EXPECT_EQ(TBS_ST_EPERM, dir_write_check(stranger.get(), dir, &dir_attrs, &entry, nullptr, nullptr));
    // Without an entry the check is for adding, not removing, so the sticky bit does not matter
    // and the others' write bit of 01777 lets the stranger through.
    EXPECT_EQ(0, dir_write_check(stranger.get(), dir, &dir_attrs, nullptr, &older, &unchanged));
    EXPECT_EQ(0, unchanged);

    // The view's bits come first, and a read-only view takes no change.
    lensd.view_mode = 0755;
    // User 502 is in the others class of the view, whose digit 5 lacks write. The directory's own
    // 01777 does not make up for it.
    EXPECT_EQ(TBS_ST_EACCES, dir_write_check(stranger.get(), dir, &dir_attrs, nullptr, nullptr, nullptr));
    lensd.view_readonly = 1;
    // Root passes the view's bits, so the refusal can only come from the read-only switch, which
    // spares nobody.
    EXPECT_EQ(TBS_ST_EROFS, dir_write_check(root.get(), dir, &dir_attrs, nullptr, nullptr, nullptr));

    // A plain file is no directory to write in.
    lensd.view_readonly = 0;
    // Mode 0777 and a root caller leave the object's type as the only ground for refusal.
    cache_obj *file = make({.type = TBS_FTYPE_REG, .n = 2, .mode = 0777, .nlink = 1});
    EXPECT_EQ(TBS_ST_ENOTDIR, dir_write_check(root.get(), file, &dir_attrs, nullptr, nullptr, nullptr));
}

TEST_F(AclCheckDb, ViewPrivateObjectsAreJudgedByTheirBits)
{
    cache_obj *file = make({.type = TBS_FTYPE_REG, .n = 3, .mode = 0, .nlink = 1});
    view_vstat_t attrs{};
    // Starts at a value the check is not expected to return, so the comparison with 0 proves that
    // the call wrote it.
    view_name_state_t denial = 7;
    // No repository is asked for a view-private object: the ACL kinds pass
    // with the attributes filled, the others go by the bits.
    EXPECT_EQ(0, acl_check_ext(other.get(), file, 0, &attrs, &denial, ACL_CHECK_READ_ACLS, 0));
    EXPECT_EQ(0u, denial);
    EXPECT_EQ(TBS_FTYPE_REG, attrs.fstat.type);
    EXPECT_EQ(1003, attrs.fstat.mtime.tv_sec);
    // The file is owned by 500 and has mode 0, so caller 102 has no bit to go by.
    EXPECT_EQ(TBS_ST_EACCES, acl_check_ext(other.get(), file, 0, &attrs, &denial, ACL_CHECK_READ, 0));
    EXPECT_EQ(0u, denial) << "bits deny without the ACL word";
    // The owner of a plain file may write it even at mode 0. acl_check is the form without a
    // denial word.
    Caller file_owner{500, 500};
    EXPECT_EQ(0, acl_check(file_owner.get(), file, 0, &attrs, ACL_CHECK_WRITE, 0));

    // The view check's refusal is returned before the object is read.
    lensd.view_mode = 0;
    // READ_ACLS passed for this file above with a caller who did not even own it, so the change to
    // view_mode alone makes the difference.
    EXPECT_EQ(TBS_ST_EACCES, acl_check_ext(file_owner.get(), file, 0, &attrs, &denial, ACL_CHECK_READ_ACLS, 0));
    EXPECT_EQ(0u, denial);

}

TEST(AclTexts, ObjectsAreNamedByRepositoryAndDbidOrOid)
{
    lookup_register_store_hooks(); // a handle's text asks the repository table
    vob_entry vob{};
    char name[] = "host:/vobs/a";
    vob.name = name;
    // A dbid is signed but is printed as its 32-bit pattern, so a negative one appears as
    // 0x80000001 and not with a minus sign. 42 gives 0x2A: upper-case digits without leading
    // zeros.
    EXPECT_STREQ("host:/vobs/a:0x80000001", view_dbid2str(&vob, (int32_t)0x80000001));
    EXPECT_STREQ("host:/vobs/a:0x2A", view_dbid2str(&vob, 42));
    const tbs_oid_t oid = viewdbtest::oid_n(5);
    char text[TBS_UUID_STR_LEN];
    EXPECT_EQ(std::string("host:/vobs/a:") + tbs_oid_to_str(&oid, text), view_oid2str(&vob, &oid));
    // A handle of a repository the view has not opened names its replica.
    view_fhandle_t fh{};
    fh.vob_uuid = viewdbtest::uuid_n(9);
    // Set to show that the dbid does not appear in the text when the repository is unknown.
    fh.obj_dbid = 7;
    EXPECT_STREQ(tbs_uuid_to_str(&fh.vob_uuid, text), view_fh2str(&fh));

    // New oids are fresh ones.
    tbs_oid_t a{}, b{};
    ASSERT_EQ(0, view_gen_oid(&vob, &a));
    ASSERT_EQ(0, view_gen_oid(&vob, &b));
    // A null oid would mean that nothing was generated, and two equal ones that a value was handed
    // out twice.
    EXPECT_FALSE(tbs_oid_eq(&a, &TBS_OID_NULL));
    EXPECT_FALSE(tbs_oid_eq(&a, &b));
}

} // namespace
