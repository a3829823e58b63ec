// Access checks of repository objects against the repository test double
// over loopback: a repository that enforces ACLs decides by the object's
// effective ACL (search, read, write) and by who may use it at all; one that
// does not is never asked and the permission bits decide; protocol-8 callers
// are refused where directory elements are under ACLs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/cred/sysutl.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/view_server.h"
#include "tests/view/server/lookup/vob_entry_site.h"

namespace {

using vobtest::oid_of;
using vobtest::oid_text;
using vobtest::UUID_A;
using vobtest::uuid_of;

// Sets up objects whose permission bits are wide open, so that a refusal has to come from the
// repository's ACLs or its access answer. start_with describes them to the double, allocates
// matching cache objects and sorts them by type. check then runs acl_check_ext as a given user.
// The tests differ in the replica options they pass, which switch enforcement on or off and admit
// or refuse callers, and they use the double's call counts to prove what was or was not asked.
constexpr int OBJ_OWNER = 4000;
constexpr int GRANTEE = 501, STRANGER = 504;
// Permission words of the double's ACL entries: search, read, write.
constexpr int P_SEARCH = 0x80, P_READ = 0x4000, P_WRITE = 0x40;
// The double's effective ACL grants one user: one rolemap per grant.
enum grant_t { G_READ, G_SEARCH, G_WRITE, G_COUNT };
// Indexed by grant_t, so the order must follow the enum. Read and search carry one bit each, so a
// refusal points to the missing one. The write grant is 0x40 | 0x80 = 0xc0 and includes search.
constexpr int GRANT_PERMS[G_COUNT] = {P_READ, P_SEARCH, P_WRITE | P_SEARCH};

// The group has the same number as the user and there is no group list, so no two test users share
// a group.
view_call_ctx ctx_of(int uid, int level = VIEW_RPC_LEVEL_CURRENT)
{
    view_call_ctx c{};
    c.rpc_level = level;
    c.creds.user = credutl_uid_to_sid(uid);
    c.creds.group = credutl_gid_to_sid(uid);
    return c;
}

class AclVob : public vobtest::LookupSite {
protected:
    void SetUp() override
    {
        LookupSite::SetUp();
        // The base may have skipped or failed, and a return from it does not end this function.
        if (IsSkipped() || HasFatalFailure())
            return;
        lensd.view_sid_creds = credutl_sid_credentials_t{};
        // The view's owner is neither test user, and mode 0777 lets both through the view's own
        // check, which leaves the decision to the object.
        lensd.view_sid_creds.user = credutl_uid_to_sid(1);
        lensd.view_mode = 0777;
    }
    void TearDown() override
    {
        // The objects belong to the repository entry, so they are freed while the base still has
        // it up.
        for (cache_obj *o : objs)
            obj_free(o);
        LookupSite::TearDown();
    }

    // Per grant a rolemap and two elements under it, the double's
    // directory one and its file one (told apart by the type the double
    // reports); and a view-private object of the same repository.
    void start_with(const std::string &replica_extra)
    {
        std::string records;
        const std::string owner = std::to_string(OBJ_OWNER);
        for (int g = 0; g < G_COUNT; g++) {
            // Each rolemap names only GRANTEE. For G_SEARCH the oid number is 0x101 and the pair
            // ends in /501/128, that is 0x80.
            records += "rolemap oid=" + oid_text(0x100 + g) + " policy=" + oid_text(0x200) + " pairs=5/" +
                       std::to_string(GRANTEE) + "/" + std::to_string(GRANT_PERMS[g]) + "\n";
            // Numbers run in pairs per grant: 10 and 11 for read, 12 and 13 for search, 14 and 15
            // for write. The loop further down repeats the formula, and the two must agree for an
            // object to find its element.
            for (int m : {2, 5})
                records += "elem " + std::to_string(10 + 2 * g + (m == 5)) + " mtype=" + std::to_string(m) +
                           " oid=" + oid_text(10 + 2 * g + (m == 5)) + " main=99 mode=777" +
                           " uid=" + owner + " gid=" + owner + "\n";
        }
        start(records, replica_extra);
        if (HasFatalFailure())
            return;
        for (int g = 0; g < G_COUNT; g++) {
            const tbs_oid_t rm = oid_of(0x100 + g);
            for (int m : {2, 5}) {
                const int n = 10 + 2 * g + (m == 5);
                const tbs_oid_t oid = oid_of(n);
                cache_obj *o = obj_alloc_rmap(vob, n, &oid, (uint32_t)m, &rm, vob->gen);
                // Recorded before the ASSERT below, so that TearDown frees the object even if its
                // attributes cannot be fetched.
                objs.push_back(o);
                // Fills the attributes whose type picks the array in the next statement.
                ASSERT_EQ(0, fstat_get(o));
                (o->fep->fstat.type == TBS_FTYPE_DIR ? dir_obj : file_obj)[g] = o;
            }
            // If the double reported one type for both elements, the second would overwrite the
            // first and the other slot would stay null.
            ASSERT_NE(nullptr, dir_obj[g]);
            ASSERT_NE(nullptr, file_obj[g]);
        }
        const tbs_oid_t o30 = oid_of(30);
        priv = obj_alloc(vob, (int32_t)0x80000005, &o30, 19, 0);
        objs.push_back(priv);
        // The double has no element 30, so the attributes are put straight into the cache.
        tbs_fstat_db_t fs{};
        fs.type = TBS_FTYPE_REG;
        fstat_cache_update_obj(priv, &fs);
    }

    // Sets denial to 7 first, so the 0 or DENIED a test expects must have been written by the
    // check itself.
    tbs_status_t check(int uid, cache_obj *obj, int kind, int need_dir, view_name_state_t *denial)
    {
        view_call_ctx c = ctx_of(uid);
        view_vstat_t attrs{};
        *denial = 7;
        return acl_check_ext(&c, obj, 0, &attrs, denial, kind, need_dir);
    }

    cache_obj *dir_obj[G_COUNT] = {}, *file_obj[G_COUNT] = {}, *priv = nullptr;
    std::vector<cache_obj *> objs;
};

TEST_F(AclVob, AnEnforcingRepositoryDecidesByTheEffectiveAcl)
{
    start_with("acl_mtypes=2,5 access=all");
    if (HasFatalFailure())
        return;
    constexpr view_name_state_t D = VIEW_NAME_STATE_DENIED;
    // DENIED appears in exactly the rows that end in EACCES. Example: the read grant 0x4000 lacks
    // 0x80, so SEARCH on the directory is refused despite mode 777, while READ_SEARCH passes
    // because either permission will do. STRANGER is in no rolemap and passes only where the ACL
    // is not consulted for that kind.
    struct {
        grant_t grant;
        int uid;
        bool on_dir;
        int kind, need_dir;
        tbs_status_t want;
        view_name_state_t denial;
        const char *what;
    } cases[] = {
        {G_SEARCH, GRANTEE, true, ACL_CHECK_SEARCH, 1, 0, 0, "search granted"},
        {G_READ, GRANTEE, true, ACL_CHECK_SEARCH, 1, TBS_ST_EACCES, D, "search refused though the bits allow"},
        {G_READ, GRANTEE, true, ACL_CHECK_READ_SEARCH, 1, 0, 0, "search refused, read enough"},
        {G_READ, STRANGER, true, ACL_CHECK_READ_SEARCH, 1, TBS_ST_EACCES, D, "neither"},
        {G_SEARCH, GRANTEE, true, ACL_CHECK_READ, 1, TBS_ST_EACCES, D, "read refused"},
        {G_READ, GRANTEE, false, ACL_CHECK_READ, 0, 0, 0, "read decided by the ACL outside directories too"},
        {G_READ, STRANGER, false, ACL_CHECK_READ, 0, TBS_ST_EACCES, D, "open bits do not help"},
        {G_WRITE, GRANTEE, true, ACL_CHECK_DIR_ADD, 1, 0, 0, "write granted"},
        {G_READ, GRANTEE, true, ACL_CHECK_DIR_RM, 1, TBS_ST_EACCES, D, "write refused"},
        {G_READ, STRANGER, false, ACL_CHECK_WRITE, 0, 0, 0, "a file's write goes by its bits"},
        {G_READ, STRANGER, true, ACL_CHECK_EXECUTE, 1, 0, 0, "execute goes by the bits"},
        {G_READ, STRANGER, true, ACL_CHECK_RD_SRCH_ACLS, 1, TBS_ST_EACCES, D, "a directory's ACLs need search or read"},
        {G_READ, STRANGER, false, ACL_CHECK_RD_SRCH_ACLS, 0, 0, 0, "outside directories the ACL kinds pass"},
        {G_READ, GRANTEE, false, ACL_CHECK_READ_ACLS, 0, 0, 0, "and with read in the ACL"},
    };
    for (const auto &c : cases) {
        view_name_state_t denial = 0;
        EXPECT_EQ(c.want, check(c.uid, c.on_dir ? dir_obj[c.grant] : file_obj[c.grant], c.kind, c.need_dir, &denial))
            << c.what;
        EXPECT_EQ(c.denial, denial) << c.what;
    }
    // The 14 checks use three rolemaps, so the fetched ACL is shared between users and between the
    // directory and the file under the same rolemap.
    EXPECT_EQ(3u, calls(81)) << "each effective ACL is fetched once";

    // View-private objects are never under ACLs: the repository is not asked.
    const size_t asked = calls(78);
    // The checks above have already raised the count, so it is compared with its value just before
    // and not with 0.
    view_name_state_t denial = 0;
    EXPECT_EQ(0, check(STRANGER, priv, ACL_CHECK_READ_ACLS, 0, &denial));
    EXPECT_EQ(asked, calls(78));

    // Protocol 8 is refused where directory elements are protected.
    view_call_ctx v8 = ctx_of(GRANTEE, VIEW_RPC_LEVEL_V8), v10 = ctx_of(GRANTEE);
    // Both contexts have the same user, so only the protocol level can make the results differ.
    EXPECT_EQ(TBS_ST_VERSION_MISMATCH, acl_rpc_level_allowed(&v8, vob));
    EXPECT_EQ(0, acl_rpc_level_allowed(&v10, vob));
}

TEST_F(AclVob, ACallerTheRepositoryRefusesIsDeniedWithTheAclWord)
{
    start_with("acl_mtypes=2,5 access=none");
    if (HasFatalFailure())
        return;
    view_name_state_t denial = 0;
    // The ACL would grant GRANTEE this read, so the refusal shows that the question of who may use
    // the repository comes first.
    EXPECT_EQ(TBS_ST_EACCES, check(GRANTEE, file_obj[G_READ], ACL_CHECK_READ, 0, &denial));
    EXPECT_EQ(VIEW_NAME_STATE_DENIED, denial);
    EXPECT_EQ(0u, calls(81)) << "no ACL is read for a refused caller";
}

TEST_F(AclVob, WithoutEnforcementTheBitsDecide)
{
    // Without acl_mtypes nothing is enforced. access=none is kept on purpose: it would refuse
    // everyone if it were asked.
    start_with("access=none");
    if (HasFatalFailure())
        return;
    view_name_state_t denial = 0;
    // STRANGER has no grant, so the pass comes from the open mode 777.
    EXPECT_EQ(0, check(STRANGER, file_obj[G_READ], ACL_CHECK_READ, 0, &denial));
    EXPECT_EQ(0u, denial);
    EXPECT_EQ(0, check(STRANGER, dir_obj[G_READ], ACL_CHECK_READ_ACLS, 1, &denial));
    EXPECT_EQ(0u, calls(84)) << "who may use the repository is asked only where ACLs are enforced";
    EXPECT_EQ(0u, calls(81));
    view_call_ctx v8 = ctx_of(GRANTEE, VIEW_RPC_LEVEL_V8);
    // The same protocol level is refused under enforcement, so the rule depends on the repository
    // and not on the level alone.
    EXPECT_EQ(0, acl_rpc_level_allowed(&v8, vob));
}

} // namespace
