// Attributes, view properties, the owner and effective ACLs over TCP against
// lensd and the repository test double.
#include <string.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/cmd/lensd/lensd_lookup_fixture.h"

using namespace lensdtest;

namespace {

// The repository: a file element "f.c" (version 202) under the root.
std::string repo_records()
{
    // The rolemap line is what the ACL test reads back: the pair 5/4321/6 becomes one entry for
    // uid 4321 with permissions 6, and time=5000.25 becomes 5000 seconds and 25 microseconds, so
    // the part after the dot is a plain count and not a fraction. Changing either here means
    // changing the expected values there.
    return Repo().file(200).entry(102, "f.c", 200).text + "rolemap oid=" + oid_text(ROLEMAP) +
           " policy=" + oid_text(POLICY) + " time=5000.25 pairs=3/7/1,5/4321/6\n";
}

// A view with a private file "priv.c" (mode 0644) under the root's cover.
struct AttrView : LookupView {
    // The database is filled before the server starts, so priv.c is there from the first lookup
    // on.
    AttrView() : LookupView(repo_records(), spec::standard())
    {
        build_db([](vlmtest::ViewDbBuilder &b, int32_t, int32_t root) { b.file(root, "priv.c", 0644, 3); });
        start();
    }
    std::string view_file() { return vlmtest::read_file(view_path()); }
    std::string view_path() { return site().view() + "/.view"; }
    // Asks for the root anew on every call, then looks the name up in it. Both requests go out as
    // the client's current caller, so the tests take their handles before they switch to STRANGER.
    // A failed lookup is recorded but does not stop the test.
    view_fhandle_t handle(const std::string &name)
    {
        const Answer r = root();
        EXPECT_EQ(0, r.status);
        const Answer a = lookup(cl(), TCP, r.file, name);
        EXPECT_EQ(0, a.status) << name;
        return a.file;
    }
};

// The mask carries the mode alone, so the zeroed size, times and type in the same structure are
// not part of the request.
view_set_attr_t mode_change(uint32_t mode)
{
    view_set_attr_t s{};
    s.mask = VIEW_SATTR_MODE;
    s.mode = mode;
    return s;
}

// Procedure 110: a private file under the repository's root.
int create_file(AttrView &v, const std::string &name)
{
    view_set_attr_t s{};
    s.mask = VIEW_SATTR_MODE;
    s.type = 1;
    s.mode = 0644;
    return ns_create(v.cl(), TCP, v.root().file, name, s).status;
}

// A file replaced by rename gets another inode even when its bytes are the same, which comparing
// the text would not show. Gives 0 when stat fails.
ino_t inode_of(const std::string &path)
{
    struct stat sb {};
    return stat(path.c_str(), &sb) == 0 ? sb.st_ino : 0;
}

// .view as the read-only setter must write it: the flag right after the
// three leading lines.
std::string with_readonly(const std::string &def)
{
    // Each pass moves at just past the next newline: for "a\nb\nc\nd\n" it becomes 2, 4, then 6,
    // and the flag goes in before "d". The text needs at least three newlines, because a failed
    // find gives npos, and npos + 1 wraps to 0.
    size_t at = 0;
    for (int i = 0; i < 3; i++) at = def.find('\n', at) + 1;
    return def.substr(0, at) + "-readonly\n" + def.substr(at);
}

} // namespace

TEST(LensdAttrProps, PropertiesReadAndTheReadOnlyFlagRewritesTheDefinitionOnlyWhenItChanges)
{
    AttrView v;
    // Each row is a property code, the status expected and the value expected; a refused code must
    // also leave the value at 0.
    struct {
        uint32_t code;
        int status;
        uint32_t value;
    } const reads[] = {{13, 0, 1}, {1, 0, 0}, {2, 0, 0}, {0, TBS_ST_EINVAL, 0}, {7, TBS_ST_EINVAL, 0}, {8, TBS_ST_EINVAL, 0}, {15, TBS_ST_EINVAL, 0},
                       {99, TBS_ST_EINVAL, 0}};
    for (const auto &r : reads) {
        SCOPED_TRACE("property " + std::to_string(r.code));
        const Answer a = getprop(v.cl(), TCP, r.code);
        EXPECT_EQ(r.status, a.status);
        EXPECT_EQ(r.value, a.value);
    }
    EXPECT_EQ(0, getprop(v.cl(), TCP, 12).status) << "the installed spec's version";

    const view_fhandle_t priv = v.handle("priv.c");
    // Taken once before the three refused settings below, so the single comparison after them
    // shows that none of them touched the file.
    const std::string before = v.view_file();
    EXPECT_EQ(TBS_ST_EINVAL, setprop(v.cl(), TCP, 2, 1)) << "snapshot is not settable";
    EXPECT_EQ(TBS_ST_EINVAL, setprop(v.cl(), TCP, 7, 1));
    v.cl().uid = STRANGER;
    v.cl().gid = STRANGER;
    EXPECT_EQ(TBS_ST_EACCES, setprop(v.cl(), TCP, 1, 1)) << "no WRITE on the view";
    // Back to root, because the settings that follow must succeed and need WRITE on the view.
    v.cl().uid = v.cl().gid = 0;
    EXPECT_EQ(before, v.view_file());

    ASSERT_EQ(0, setprop(v.cl(), TCP, 1, 1));
    EXPECT_EQ(with_readonly(before), v.view_file());
    EXPECT_EQ(1u, getprop(v.cl(), TCP, 1).value);
    EXPECT_EQ(TBS_ST_EROFS, ns_setattr(v.cl(), TCP, priv, mode_change(0600)).status) << "a read-only view changes nothing";
    EXPECT_EQ(TBS_ST_EROFS, create_file(v, "new.c"));

    // Setting the flag to the value it already has must succeed without touching the disk. Equal
    // text could also come from a rewrite, so the inode is compared instead.
    const ino_t ino = inode_of(v.view_path());
    EXPECT_EQ(0, setprop(v.cl(), TCP, 1, 1)) << "the same value again";
    EXPECT_EQ(ino, inode_of(v.view_path())) << ".view was not rewritten";

    // Clearing the flag must take out exactly the line that setting it put in, giving the first
    // text back byte for byte. The mode change and the create refused above are then repeated and
    // must pass.
    ASSERT_EQ(0, setprop(v.cl(), TCP, 1, 0));
    EXPECT_EQ(before, v.view_file());
    EXPECT_EQ(0, ns_setattr(v.cl(), TCP, priv, mode_change(0600)).status);
    EXPECT_EQ(0, create_file(v, "new.c"));
}

TEST(LensdAttrProps, ReadOnlyStaysOnWhenTheDefinitionCannotBeRewritten)
{
    AttrView v;
    const view_fhandle_t priv = v.handle("priv.c");
    // The flag must be on first: the failure under test is that of turning it off, where a server
    // that changed its own state before the disk would start to accept writes.
    ASSERT_EQ(0, setprop(v.cl(), TCP, 1, 1));
    const std::string def = v.view_file();
    // A directory where .view stands: reading and replacing it both fail.
    const std::string aside = v.view_path() + ".aside";
    ASSERT_EQ(0, rename(v.view_path().c_str(), aside.c_str()));
    // A directory blocks the file even for root, whom permission bits would not stop: reading it
    // fails, and a plain file cannot be renamed onto it.
    ASSERT_EQ(0, mkdir(v.view_path().c_str(), 0755));

    EXPECT_EQ(TBS_ST_ERROR, setprop(v.cl(), TCP, 1, 0));
    EXPECT_EQ(1u, getprop(v.cl(), TCP, 1).value) << "the server stays read-only as the disk says";
    EXPECT_EQ(TBS_ST_EROFS, ns_setattr(v.cl(), TCP, priv, mode_change(0600)).status);
    EXPECT_EQ(TBS_ST_EROFS, create_file(v, "new.c")) << "creates still refused";

    // The directory has to go first, since the saved file cannot be renamed over it. The
    // definition must come back unchanged, and the same request then succeeds, so the earlier
    // failure left nothing stuck.
    ASSERT_EQ(0, rmdir(v.view_path().c_str()));
    ASSERT_EQ(0, rename(aside.c_str(), v.view_path().c_str()));
    EXPECT_EQ(def, v.view_file());
    ASSERT_EQ(0, setprop(v.cl(), TCP, 1, 0));
    EXPECT_EQ(0u, getprop(v.cl(), TCP, 1).value);
    EXPECT_EQ(0, ns_setattr(v.cl(), TCP, priv, mode_change(0600)).status);
    EXPECT_EQ(0, create_file(v, "new.c"));
}

TEST(LensdAttrSetattr, PrivateFilesChangeRepositoryVersionsDoNot)
{
    AttrView v;
    const view_fhandle_t ver = v.handle("f.c");
    const view_fhandle_t priv = v.handle("priv.c");
    for (Form f : {CURRENT, V8}) {
        SCOPED_TRACE(f == V8 ? "protocol 8" : "current");
        EXPECT_EQ(TBS_ST_EROFS, ns_setattr(v.cl(), TCP, ver, mode_change(0600), f).status) << "a version, even as root";
        // The two passes use different modes, so each is a real change: 0644 becomes 0600 in the
        // first and 0640 in the second. With one mode for both, the second pass would prove
        // nothing.
        const uint32_t mode = f == V8 ? 0640 : 0600;
        const Answer a = ns_setattr(v.cl(), TCP, priv, mode_change(mode), f);
        ASSERT_EQ(0, a.status);
        // 07777 keeps the permission, set-id and sticky bits and drops the file type, which shares
        // the mode word.
        EXPECT_EQ(mode, a.vstat.fstat.mode & 07777);
        // A separate request, so that the new mode is seen in the server's state and not just
        // echoed in the reply to the change.
        EXPECT_EQ(mode, getattr(v.cl(), TCP, priv).vstat.fstat.mode & 07777);
        // Events come newest first, so entry 0 must be the change just made. It is matched to the
        // file by the object id and mtype from the reply.
        const Answer ev = events_get_vob(v.cl(), TCP, uuid_of(LOOKUP_REPLICA));
        ASSERT_EQ(0, ev.status);
        ASSERT_FALSE(ev.events.empty());
        EXPECT_EQ(0x4003u, ev.events[0].code) << "the change is the newest view event";
        EXPECT_EQ(0, memcmp(&a.vstat.obj_oid, &ev.events[0].obj_oid, sizeof(tbs_oid_t)));
        EXPECT_EQ(a.vstat.mtype, ev.events[0].mtype);
    }
    v.cl().uid = v.cl().gid = STRANGER;
    EXPECT_EQ(TBS_ST_EACCES, ns_setattr(v.cl(), TCP, priv, mode_change(0777)).status) << "a mode change needs WRITE on the view";
}

// A size set by another caller than root is a write or a cut: it clears
// the set-user bit, and the set-group bit with group execute or from a
// caller not of the file's group, as a write does on a local file system;
// root's, a time alone, or a request that sets the mode itself leave them.
TEST(LensdAttrSetattr, ASizeByAnotherThanRootClearsTheSetIdBits)
{
    AttrView v;
    const view_fhandle_t priv = v.handle("priv.c"); // root's, of root's group
    const struct {
        const char *what;
        uint32_t mode;
        bool root;
        bool of_group; // the caller's group is the file's
        uint32_t mask;
        // The permission bits expected afterwards. 06777 has group execute, so both 04000 and
        // 02000 go and 0777 is left. 02767 has no group execute (010), so a caller of the file's
        // group keeps 02000, while another caller ends with 0767.
        uint32_t after;
    } rows[] = {
        {"a size", 06777, false, false, VIEW_SATTR_SIZE | VIEW_SATTR_MTIME, 0777},
        {"a size, set-user alone", 04757, false, false, VIEW_SATTR_SIZE, 0757},
        {"set-group without group execute, of the file's group", 02767, false, true, VIEW_SATTR_SIZE, 02767},
        {"set-group without group execute, of another group", 02767, false, false, VIEW_SATTR_SIZE, 0767},
        {"set-group with group execute, of the file's group", 02777, false, true, VIEW_SATTR_SIZE, 0777},
        {"root's size", 06777, true, false, VIEW_SATTR_SIZE, 06777},
        {"a time alone", 06777, false, false, VIEW_SATTR_MTIME, 06777},
        {"a size with the mode", 06777, true, false, VIEW_SATTR_SIZE | VIEW_SATTR_MODE, 06777},
    };
    for (const auto &r : rows) {
        // Every row starts by setting its mode as root, because the row before may have cleared
        // the set-id bits. This also relies on root's mode change storing those bits as given.
        ASSERT_EQ(0, ns_setattr(v.cl(), TCP, priv, mode_change(r.mode)).status) << r.what;
        view_set_attr_t s{};
        // Size, mode and time are filled in for all rows, and the mask alone decides which of them
        // the server applies.
        s.mask = r.mask;
        s.size = 7;
        s.mode = r.mode;
        s.mtime = {1700000000, 0};
        v.cl().uid = r.root ? 0 : STRANGER;
        // The file belongs to group 0, so gid 0 puts a caller in its group even when the uid is
        // STRANGER's.
        v.cl().gid = r.root || r.of_group ? 0 : STRANGER;
        const Answer a = ns_setattr(v.cl(), TCP, priv, s);
        // Reset before the checks, so that the getattr below and the next row's mode change run as
        // root again.
        v.cl().uid = v.cl().gid = 0;
        ASSERT_EQ(0, a.status) << r.what;
        EXPECT_EQ(r.after, a.vstat.fstat.mode & 07777) << r.what;
        EXPECT_EQ(r.after, getattr(v.cl(), TCP, priv).vstat.fstat.mode & 07777) << r.what;
    }
}

TEST(LensdAttrOwner, GetownSidAnswersTheStorageDirectorysOwner)
{
    AttrView v;
    struct stat sb {};
    ASSERT_EQ(0, stat(v.site().view().c_str(), &sb));
    v.cl().uid = v.cl().gid = STRANGER; // the getters check no access
    const Answer a = getown_sid(v.cl(), TCP);
    ASSERT_EQ(0, a.status);
    // The expected ids are built from stat on the storage directory, so the test holds whichever
    // account runs it.
    const credutl_sid_t user = credutl_uid_to_sid((int)sb.st_uid), group = credutl_gid_to_sid((int)sb.st_gid);
    EXPECT_TRUE(credutl_sid_eq(&user, &a.owner.user));
    EXPECT_TRUE(credutl_sid_eq(&group, &a.owner.group));
    EXPECT_EQ(0, a.owner.count);
}

namespace {

struct EaclReply {
    tbs_sid_acl_fragment_t frag{};
    view_eacl_cursor_t cursor{};
    tbs_timeval_t acl_time{};
    tbs_oid_t policy{};
    // Frees the ACL that decoding allocated. The test declares one EaclReply per pass of its loop,
    // so each decoded list is released before the next is read.
    ~EaclReply() { tbs_sid_acl_free(&frag.acl); }
};

// The body of a 119 reply (the bytes after its header).
bool decode_eacl(const std::vector<uint8_t> &raw, EaclReply *out)
{
    XDR x;
    // xdrmem_create takes a pointer to writable memory, so the const bytes are copied first.
    std::vector<uint8_t> buf(raw);
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), (u_int)buf.size(), XDR_DECODE);
    // The fields are read in wire order and the chain stops at the first that fails. The last test
    // wants every byte used up, so a reply with extra bytes at its end is refused too.
    const bool ok = xdr_tbs_sid_acl_fragment_t(&x, &out->frag) && xdr_view_eacl_cursor_t(&x, &out->cursor) &&
                    xdr_timeval(&x, &out->acl_time) && xdr_tbs_oid_t(&x, &out->policy) &&
                    xdr_getpos(&x) == buf.size();
    xdr_destroy(&x);
    return ok;
}

} // namespace

TEST(LensdAttrEacl, AnExactVersionRequestOnAnOldStampIs1087ElseTheCachedAcl)
{
    AttrView v;
    const tbs_uuid_t replica = uuid_of(LOOKUP_REPLICA);
    // The log position is taken before the first request, so the fetch counted at the end covers
    // all four requests for this rolemap.
    const size_t from = v.log_size();

    // The stamp 4000 is older than the rolemap's 5000.25, and the last argument 1 asks for exactly
    // that version. With 0 in the same place, as in the loop below, the same old stamp gets the
    // current ACL.
    Answer a = eacl_rolemap(v.cl(), TCP, replica, oid_num(ROLEMAP), {4000, 0}, 1);
    EXPECT_EQ(TBS_ST_ESTALE, a.status) << "the client holds an older ACL and asked for exactly it";
    EXPECT_TRUE(a.raw.empty());

    // The second pass repeats the request to show that the cached answer equals the first one in
    // every field checked.
    for (int i = 0; i < 2; i++) {
        a = eacl_rolemap(v.cl(), TCP, replica, oid_num(ROLEMAP), {4000, 0}, 0);
        ASSERT_EQ(0, a.status);
        EaclReply r;
        ASSERT_TRUE(decode_eacl(a.raw, &r));
        EXPECT_EQ(0u, r.frag.pos);
        ASSERT_NE(nullptr, r.frag.acl);
        ASSERT_EQ(1u, r.frag.acl->count) << "the ACL of the kind-5 pair";
        EXPECT_EQ(4321, credutl_sid_to_uid(&r.frag.acl->entries[0].sid));
        EXPECT_EQ(6u, r.frag.acl->entries[0].perms);
        EXPECT_EQ(5000, r.cursor.acl_time.tv_sec);
        EXPECT_EQ(25, r.cursor.acl_time.tv_usec);
        EXPECT_EQ(5000, r.acl_time.tv_sec);
        const tbs_oid_t policy = oid_num(POLICY);
        EXPECT_EQ(0, memcmp(&policy, &r.policy, sizeof policy));
    }
    // The cursor now current: asking for exactly that version succeeds.
    EXPECT_EQ(0, eacl_rolemap(v.cl(), TCP, replica, oid_num(ROLEMAP), {5000, 25}, 1).status);

    const std::vector<int> procs = v.procs_since(from);
    // Procedure 81 is the fetch from the repository: the refused request, the two passes and the
    // exact one together may cause it once.
    EXPECT_EQ(1, std::count(procs.begin(), procs.end(), 81)) << "one fetch, then the cache answers";

    const tbs_uuid_t unknown = uuid_of("99999999.22223333.4444.55:55:55:55:55:55");
    EXPECT_EQ(TBS_ST_VOB_UNKNOWN, eacl_rolemap(v.cl(), TCP, unknown, oid_num(ROLEMAP)).status);
}
