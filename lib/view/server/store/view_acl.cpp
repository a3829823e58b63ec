// Access checks of the view operations: the caller's rights on the view
// itself (its permission bits), on one object (the repository's ACLs where
// it enforces them, else the object's permission bits), to change attributes
// and to add or remove a directory's entries; and the refusal of protocol-8
// clients on ACL-enforcing repositories.
//
// The caller's credentials are the ones the dispatcher cracked from the
// request: a claimed uid 0 from another host or an unreserved port arrives
// here as nobody, so "maps to uid 0" means root on this host only.
#include <stdarg.h>
#include <stdio.h>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/mem/strutl.h"
#include "lib/view/server/tables/tables.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/core/view_state.h"
#include "lib/vob/vob_client.h"

namespace {

// Goes into *denial along with TBS_ST_EACCES when the repository's access list refuses. A refusal
// by the view's or the object's permission bits leaves *denial at 0, so a caller of acl_check_ext
// can tell the two apart.
constexpr view_name_state_t DENIED = VIEW_NAME_STATE_DENIED;

// Permission bits of each access kind: the view's group and other bits and
// an object's owner, group and other bits. A mask of two bits asks for
// either; 0 never passes.
struct kind_bits_t {
    // There is no view_owner column because acl_check_view_mod lets the view's owner through
    // before it reads the table.
    uint32_t view_group, view_other, owner, group, other;
};
// Indexed directly by access kind, so the row order must follow the ACL_CHECK_ values. The
// combined kinds hold the union of two rows: READ_SEARCH for an owner is 0x100 | 0x40 = 0x140. The
// two rows with zero object masks would refuse in acl_check_rights, which is why acl_check_ext
// answers those kinds before calling it.
constexpr kind_bits_t KIND_BITS[] = {
    {0, 0, 0, 0, 0},                    // NONE
    {0x8, 0x1, 0x40, 0x8, 0x1},         // EXECUTE
    {0x10, 0x2, 0x80, 0x10, 0x2},       // WRITE
    {0x20, 0x4, 0x100, 0x20, 0x4},      // READ
    {0x8, 0x1, 0x40, 0x8, 0x1},         // SEARCH
    {0x10, 0x2, 0x80, 0x10, 0x2},       // DIR_ADD
    {0x10, 0x2, 0x80, 0x10, 0x2},       // DIR_RM
    {0x20, 0x4, 0, 0, 0},               // READ_ACLS
    {0x28, 0x5, 0x140, 0x28, 0x5},      // READ_SEARCH
    {0x28, 0x5, 0, 0, 0},               // RD_SRCH_ACLS
};
// Also the upper bound of the range checks on kind, so adding a row to the table widens the
// accepted range by itself.
constexpr int KIND_COUNT = (int)(sizeof KIND_BITS / sizeof KIND_BITS[0]);

// An index out of range lands on row 0, whose zero masks match no permission bit, so an unknown
// kind ends in a refusal rather than a read past the table.
const kind_bits_t &bits_of(int kind) { return KIND_BITS[kind >= 0 && kind < KIND_COUNT ? kind : 0]; }

bool tracing(int level) { return IMSG_TRACING("view", level); }

void trace(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    imsg_print_rawv(IMSG_TRACE, "view", format, -1, args);
    va_end(args);
}

// Looks at the type alone: two nobody identities count as the same one, whatever else they hold.
bool is_nobody(const credutl_sid_t &sid) { return sid.type == CREDUTL_SID_TYPE_NOBODY; }

bool is_root(const view_call_ctx *ctx) { return acl_is_privileged_creds(&ctx->creds) != 0; }

// The caller's class for an object: 0 owner, 1 group, 2 other.
int obj_class(const view_call_ctx *ctx, const tbs_fstat_db_t &f)
{
    const credutl_whole_credentials_t *c = &ctx->creds;
    // The owner test comes first and the classes exclude each other. An owner who is also in the
    // group is class 0 and is judged by the owner bits alone, so with mode 0x20 a READ on a
    // directory asks for 0x100 and is refused although the group bit is set.
    if (credutl_has_user(&f.usid, c) || (is_nobody(f.usid) && is_nobody(c->user)))
        return 0;
    if (credutl_has_group_whole(&f.gsid, c) || (is_nobody(f.gsid) && is_nobody(c->group)))
        return 1;
    return 2;
}

void print_sid(const char *label, const credutl_sid_t &sid)
{
    char text[CREDUTL_SID_STR_LEN];
    imsg_print(IMSG_OUT, "%s SID credentials: %s\n", -1, label, credutl_sid_to_str(&sid, text));
}

void print_creds(const credutl_whole_credentials_t *c)
{
    imsg_print(IMSG_OUT, "%s\n", -1, "acl_check_view_mod()");
    print_sid("UID", c->user);
    print_sid("GID", c->group);
    for (int i = 0; i < c->count && c->groups != nullptr; i++) {
        char label[32];
        snprintf(label, sizeof label, "GROUP #%d", i);
        print_sid(label, c->groups[i]);
    }
}

// Permission kinds of the repository's ACL check.
enum { ACL_PERM_SEARCH = 0, ACL_PERM_READ = 1, ACL_PERM_WRITE = 2 };

// One ACL test of a cached object for an access kind: 0 with *allowed
// (traced), or a status (the failure already printed) with *denial set as
// the caller returns it.
tbs_status_t acl_test(view_call_ctx *ctx, cache_obj *obj, int perm, int kind, int *allowed, view_name_state_t *denial)
{
    // Both tables are indexed by perm and must keep the order of the ACL_PERM_ values.
    static const char *const OPS[] = {"acl_check_entry searchable", "acl_check_entry readable",
                                      "acl_check_entry writable"};
    static const char *const ANSWERS[] = {"acl_check6a(%d) returning ACL-based is_searchable %d\n",
                                          "acl_check6(%d) returning ACL-based is_readable %d\n",
                                          "acl_check7(ACL_CHECK_WRITE) returning ACL-based is_writable %d\n"};
    // acl_check_ext gets here only with a repository behind the object, since a null one is sorted
    // out with the types that are never under ACLs.
    vob_entry *vob = obj_2vob(obj);
    *allowed = 0;
    acl_cache_data_t acl{};
    tbs_status_t st = acl_cache_get_effective_acl(vob, &obj->rmap_oid, 0, &acl);
    // Each step runs only if the one before succeeded. The attributes must be fetched before the
    // permission call, which reads the object's owner and group through obj->fep.
    if (st == 0)
        st = fstat_get(obj);
    if (st == 0) {
        credutl_sid_credentials_t sid_creds{};
        (void)credutl_whole_credentials_to_sid(&ctx->creds, 1, &sid_creds);
        st = vob_sid_acl_check_permission_creds(acl.elem_aclh, perm, &obj->fep->fstat.usid, &obj->fep->fstat.gsid,
                                                &sid_creds, allowed);
    }
    if (st == 0) {
        if (tracing(2)) {
            // The write format takes one number and the other two take the kind as well, so the
            // argument lists have to differ.
            if (perm == ACL_PERM_WRITE)
                trace(ANSWERS[perm], *allowed);
            else
                trace(ANSWERS[perm], kind, *allowed);
        }
        // A zero status means the test ran, not that access is granted: the caller still has to
        // look at *allowed, usually through acl_answer.
        return 0;
    }
    const tbs_status_t printed = vob_print_error(vob, OPS[perm], nullptr, st);
    // If the test failed yet had already set *allowed, the caller gets the status from the print
    // call and no denial. Otherwise the failure counts as a refusal, and the underlying status is
    // passed only to the print call.
    if (*allowed) {
        *denial = 0;
        return printed;
    }
    *denial = DENIED;
    return TBS_ST_EACCES;
}

// The end of an ACL test: the attributes when allowed, else a denial.
tbs_status_t acl_answer(cache_obj *obj, int allowed, int attr_option, view_vstat_t *attrs, view_name_state_t *denial)
{
    // The attributes are filled only on the allowed path; after a denial attrs is left as the
    // caller passed it.
    if (allowed) {
        *denial = 0;
        return fstat_vstat(obj, attr_option, attrs);
    }
    *denial = DENIED;
    return TBS_ST_EACCES;
}

} // namespace

bool acl_is_root_or_owner(const view_call_ctx *ctx)
{
    return is_root(ctx) || credutl_has_user(&lensd.view_sid_creds.user, &ctx->creds) != 0;
}

tbs_status_t acl_check_view_mod(view_call_ctx *ctx, int kind)
{
    const credutl_whole_credentials_t *c = &ctx->creds;
    if (tracing(5))
        print_creds(c);
    const bool trace_on = tracing(5);
    if (trace_on)
        trace("acl_check_view_mod1 mode=%d\n", lensd.view_mode);
    // Stands before the range check on kind, so root and the view's owner pass for whatever kind
    // is asked.
    if (acl_is_root_or_owner(ctx)) {
        if (trace_on)
            trace("acl_check_view_mod2 root or owner passes\n");
        return 0;
    }
    if (kind <= ACL_CHECK_NONE || kind >= KIND_COUNT) {
        if (trace_on)
            trace("acl_check_view_mod3 kind %d refused\n", kind);
        return TBS_ST_EACCES;
    }
    const kind_bits_t &b = bits_of(kind);
    lensd_refresh_view_mode(); // the owner may have shared the view, or ended it, meanwhile
    // Membership picks one column and there is no second try with the other. With view mode 0x1ed,
    // a member asking READ_SEARCH has 0x28 matched and passes, while WRITE needs 0x10, which is
    // not set, and gets TBS_ST_EACCES.
    const bool member = credutl_has_group_whole(&lensd.view_sid_creds.group, c) != 0;
    const uint32_t bit = member ? b.view_group : b.view_other;
    const bool pass = ((uint32_t)lensd.view_mode & bit) != 0;
    if (trace_on)
        trace("acl_check_view_mod%d %s kind %d returning %d\n", member ? 4 : 5, member ? "group" : "other", kind,
              pass ? 0 : TBS_ST_EACCES);
    return pass ? 0 : TBS_ST_EACCES;
}

tbs_status_t acl_check_rights(view_call_ctx *ctx, const view_vstat_t *attrs, int kind, int need_dir)
{
    const tbs_fstat_db_t &f = attrs->fstat;
    // Comes before the root exemption, so root too gets TBS_ST_ENOTDIR when a directory is
    // required.
    if (need_dir && f.type != TBS_FTYPE_DIR)
        return TBS_ST_ENOTDIR;
    if (is_root(ctx))
        return 0;
    const int cls = obj_class(ctx, f);
    // The owner of a regular file passes whatever its mode says, for each kind. For a directory
    // the owner bits still decide.
    if (cls == 0 && f.type == TBS_FTYPE_REG)
        return 0;
    // 0x200 is the sticky bit. Its refusal has its own status, TBS_ST_EPERM, which dir_write_check
    // relies on to recognise this case and let the owner of the entry through.
    if (cls != 0 && kind == ACL_CHECK_DIR_RM && f.type == TBS_FTYPE_DIR && (f.mode & 0x200) != 0)
        return TBS_ST_EPERM;
    if (kind <= ACL_CHECK_NONE || kind >= KIND_COUNT)
        return TBS_ST_EACCES;
    const kind_bits_t &b = bits_of(kind);
    // Worked through with mode 0x1a4 and a caller of the group class: READ tests 0x20 and passes,
    // WRITE tests 0x10 and is refused.
    const uint32_t bit = cls == 0 ? b.owner : cls == 1 ? b.group : b.other;
    return (f.mode & bit) != 0 ? 0 : TBS_ST_EACCES;
}

tbs_status_t acl_check_ext(view_call_ctx *ctx, cache_obj *obj, int attr_option, view_vstat_t *attrs,
                           view_name_state_t *denial, int kind, int need_dir)
{
    const bool trace_on = tracing(2);
    *denial = 0;
    if (trace_on)
        trace("ACL_CHECK0(%d):::: obj=%s\n", kind, obj_2str(obj));
    // The view's own permission bits gate everything below: a caller they refuse never reaches the
    // object, whatever its ACL or mode would grant.
    tbs_status_t st = acl_check_view_mod(ctx, kind);
    if (st != 0) {
        if (trace_on)
            trace("acl_check1 st=%d\n", st);
        return st;
    }

    // View-private objects, derived objects, tree elements and unknown
    // types are never under ACLs; for the others the repository says.
    int enforced = 0;
    vob_entry *vob = obj_2vob(obj);
    const uint32_t mtype = obj_2mtype(obj);
    const bool never = mtype == VOB_MTYPE_NONE || mtype == VOB_MTYPE_TREE_ELEM || mtype == VOB_MTYPE_VIEW_PRIVATE || mtype == VOB_MTYPE_VIEW_DO || mtype == VOB_MTYPE_VIEW_SHARED_DO || mtype == VOB_MTYPE_VIEW_BUILT ||
                       mtype == VOB_MTYPE_VIEW_UNSHAREABLE_DO || mtype > VOB_MTYPE_ROLEMAP || vob == nullptr;
    if (!never) {
        st = acl_cache_get_acl_enforcement(vob, (int)mtype, &enforced);
        if (st != 0)
            return vob_print_error(vob, "acl_cache_get_acl_enforcement", nullptr, st);
    }

    if (enforced) {
        int allowed = 0;
        // Access to the repository as a whole is settled before the ACL of the object is
        // consulted.
        st = acl_cache_vob_access(vob, &ctx->creds, &allowed);
        if (st != 0)
            return st;
        if (!allowed) {
            *denial = DENIED;
            return TBS_ST_EACCES;
        }
        // A case that breaks out falls through to the permission bits below, even with ACLs
        // enforced. That covers the write and search kinds when need_dir is 0, and kinds without a
        // case, such as EXECUTE.
        switch (kind) {
        case ACL_CHECK_WRITE:
        case ACL_CHECK_DIR_ADD:
        case ACL_CHECK_DIR_RM:
            if (!need_dir)
                break;
            if ((st = acl_test(ctx, obj, ACL_PERM_WRITE, kind, &allowed, denial)) != 0)
                return st;
            return acl_answer(obj, allowed, attr_option, attrs, denial);
        case ACL_CHECK_SEARCH:
        case ACL_CHECK_READ_SEARCH:
        case ACL_CHECK_RD_SRCH_ACLS:
            if (!need_dir)
                break;
            if ((st = acl_test(ctx, obj, ACL_PERM_SEARCH, kind, &allowed, denial)) != 0)
                return st;
            // For a plain SEARCH this answer is final. The two read-search kinds end here only
            // when allowed; a refusal leaves *denial at 0 and goes on to the read test.
            if (allowed || kind == ACL_CHECK_SEARCH)
                return acl_answer(obj, allowed, attr_option, attrs, denial);
            [[fallthrough]]; // a search refused: reading is enough for the read-search kinds
        case ACL_CHECK_READ:
        case ACL_CHECK_READ_ACLS:
            // acl_test clears allowed first, so a refused search does not carry over into the read
            // answer.
            if ((st = acl_test(ctx, obj, ACL_PERM_READ, kind, &allowed, denial)) != 0)
                return st;
            return acl_answer(obj, allowed, attr_option, attrs, denial);
        default:
            break;
        }
    }

    // Permission bits.
    st = fstat_vstat(obj, attr_option, attrs);
    if (st != 0)
        return st;
    // By now the view check has passed and the attributes are filled; nothing on the object itself
    // is tested for these two kinds.
    if (kind == ACL_CHECK_READ_ACLS || kind == ACL_CHECK_RD_SRCH_ACLS) {
        if (trace_on)
            trace("acl_check10 acl_check_rights and acl_check not doing ACLs so returning OK\n");
        return 0;
    }
    // Needs the attributes fetched just above, since it judges by their type, owner, group and
    // mode. They stay filled when this refuses.
    st = acl_check_rights(ctx, attrs, kind, need_dir);
    if (trace_on)
        trace("acl_check9 acl_check_rights and acl_check returning mode-based %d\n", st);
    return st;
}

tbs_status_t acl_check(view_call_ctx *ctx, cache_obj *obj, int attr_option, view_vstat_t *attrs, int kind,
                       int need_dir)
{
    // Takes the denial mark for callers that need only the status.
    view_name_state_t denial = 0;
    return acl_check_ext(ctx, obj, attr_option, attrs, &denial, kind, need_dir);
}

// A null current means the object is being created: missing owner and group are then filled in
// from the caller. Otherwise the request is tested against the existing attributes. Note that set
// is changed only in the creation case.
tbs_status_t acl_check_attr(view_call_ctx *ctx, const view_vstat_t *current, view_set_attr_t *set)
{
    const credutl_whole_credentials_t *c = &ctx->creds;
    const bool root = is_root(ctx);
    const int cls = current != nullptr ? obj_class(ctx, current->fstat) : 0;
    const bool owner = current != nullptr && cls == 0;

    // Needs both: write permission on the view, and being the object's owner or root.
    if ((set->mask & 0x2) != 0 && current != nullptr) {
        tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_WRITE);
        if (st != 0)
            return st;
        if (!owner && !root)
            return TBS_ST_EPERM;
    }
    // Without root, the owner can only be set to an identity the caller already holds, on creation
    // as well as on change.
    if ((set->mask & 0x4) != 0) {
        if (!root && !credutl_has_user(&set->usid, c) && !(is_nobody(set->usid) && is_nobody(c->user)))
            return TBS_ST_EPERM;
    } else if (current == nullptr) {
        // The mask bit is set with the value so that the default reads like an owner given in the
        // request.
        set->usid = c->user;
        set->mask |= 0x4;
    }
    if ((set->mask & 0x8) != 0) {
        // Two conditions for a caller other than root: an existing object must be the caller's
        // own, and the new group must be one the caller belongs to.
        if (!root) {
            if (current != nullptr && !owner)
                return TBS_ST_EPERM;
            if (!credutl_has_group_whole(&set->gsid, c) && !(is_nobody(set->gsid) && is_nobody(c->group)))
                return TBS_ST_EPERM;
        }
    } else if (current == nullptr) {
        set->gsid = c->group;
        set->mask |= 0x8;
    }
    // A new object has no mode to test, so creation ends once the ids are settled.
    if (current == nullptr)
        return 0;
    if (root)
        return 0;

    const tbs_fstat_db_t &f = current->fstat;
    // Same exemption as in acl_check_rights: the owner of a regular file is not held to its mode
    // bits.
    const bool owned_file = owner && f.type == TBS_FTYPE_REG;
    // These changes need the write bit of the caller's class, the same bits as the WRITE row of
    // the table.
    if ((set->mask & (0x80 | 0x200)) != 0 && !owned_file) {
        const uint32_t bit = cls == 0 ? 0x80 : cls == 1 ? 0x10 : 0x2;
        if ((f.mode & bit) == 0)
            return TBS_ST_EACCES;
    }
    // Either read or write permission is enough here. A group caller on mode 0x10 lacks 0x20, so
    // the WRITE check decides, finds 0x10 and passes.
    if ((set->mask & (0x100 | 0x80000000u)) != 0 && !owned_file) {
        const uint32_t bit = cls == 0 ? 0x100 : cls == 1 ? 0x20 : 0x4;
        if ((f.mode & bit) == 0)
            return acl_check_rights(ctx, current, ACL_CHECK_WRITE, 0);
    }
    return 0;
}

tbs_status_t dir_write_check(view_call_ctx *ctx, cache_obj *dir, view_vstat_t *dir_attrs,
                             const view_vstat_t *entry_attrs, const tbs_timeval_t *client_dir_time, int *unchanged)
{
    // Tested before any rights, so a read-only view refuses root and the owner as well.
    if (lensd.view_readonly)
        return TBS_ST_EROFS;
    view_name_state_t scratch = 0;
    // entry_attrs describes the entry to be removed; null means an entry is being added.
    const int kind = entry_attrs != nullptr ? ACL_CHECK_DIR_RM : ACL_CHECK_DIR_ADD;
    tbs_status_t st = acl_check_ext(ctx, dir, 0, dir_attrs, &scratch, kind, 1);
    if (tracing(2))
        trace("dir_write_check(acl_check) on dbid %d object %s returning %d\n", (int)obj_2dbid(dir),
              obj_2str(dir), st);
    // The owner of an entry may always remove it, sticky directory or not.
    if (st == TBS_ST_EPERM && entry_attrs != nullptr && credutl_has_user(&entry_attrs->fstat.usid, &ctx->creds))
        st = 0;
    // Both parts of the time must match: 5 s 10 us against 5 s 11 us gives 0. Either pointer may
    // be null when the caller has no use for the comparison.
    if (client_dir_time != nullptr && unchanged != nullptr)
        *unchanged = dir_attrs->fstat.mtime.tv_sec == client_dir_time->tv_sec &&
                             dir_attrs->fstat.mtime.tv_usec == client_dir_time->tv_usec
                         ? 1
                         : 0;
    return st;
}

tbs_status_t acl_rpc_level_allowed(view_call_ctx *ctx, vob_entry *vob)
{
    // Clients at level 9 or above pass without the repository being asked.
    if (ctx->rpc_level >= 9)
        return 0;
    int enforced = 0;
    // A failed lookup is returned as it is, so the client is not let through on an unknown answer.
    tbs_status_t st = acl_cache_get_acl_enforcement(vob, 2, &enforced);
    if (st != 0)
        return st;
    return enforced ? TBS_ST_VERSION_MISMATCH : 0;
}
