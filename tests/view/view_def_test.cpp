// The view definition file: reading settings, rewriting it safely.
#include "lib/view/view_def.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/testutil.h"

namespace {

// Reads and writes view definition files in a temporary directory and compares parsed fields and
// written bytes with expected ones. Such a file has three leading lines, a free text, a uuid and a
// host, followed by option lines; head() supplies the first three so that the table rows hold
// options alone. The reading tests parse a file, check the record and release it with
// view_free_definition_info. The writing tests start from a record and compare the whole file,
// which pins the order of the options as well as their spelling. The last test takes modes from a
// directory's permissions instead.
const char *UUID_DOTTED = "01234567.89abcdef.0123.45:67:89:ab:cd:ef";
// The same 32 hex digits as UUID_DOTTED without the punctuation. Files written with this form must
// come back dotted, which shows that the reader takes both spellings.
const char *UUID_COMPACT = "0123456789abcdef0123456789abcdef";

std::string head(const char *uuid = UUID_DOTTED) { return std::string("line one\n") + uuid + "\nhostA\n"; }

} // namespace

TEST(ViewDef, SettingsTable)
{
    vlmtest::TempDir dir;
    struct Case {
        const char *lines;
        // A pointer to member lets one loop check a different int field per row.
        int view_definition_info_t::*field;
        int want;
    };
    // Numbers follow their prefix: 0x100000 is 1048576 and 010 is octal 8. A mode with a non-octal
    // digit (0789), with bits above 07777 (017777) or with no value leaves mode_present at 0.
    const Case cases[] = {
        {"", &view_definition_info_t::readonly, 0},
        {"-readonly\n", &view_definition_info_t::readonly, 1},
        {"  -readonly\n", &view_definition_info_t::readonly, 1},
        {"-READONLY\n", &view_definition_info_t::readonly, 0},
        {"-cache 0x100000\n", &view_definition_info_t::cache_size, 1048576},
        {"-cache  010\n", &view_definition_info_t::cache_size, 8},
        {"-cache abc\n", &view_definition_info_t::cache_size, 0},
        {"-static\n", &view_definition_info_t::snapshot, 1},
        {"-snapshot\n", &view_definition_info_t::snapshot, 1},
        {"-ptime\n", &view_definition_info_t::ptime, 1},
        {"-automatic\n", &view_definition_info_t::automatic, 1},
        {"-textmode strip_cr\n", &view_definition_info_t::text_mode, 2},
        {"-textmode bogus\n", &view_definition_info_t::text_mode, 0},
        {"-vmode 0755\n", &view_definition_info_t::mode_present, 1},
        {"-vmode 0777\n", &view_definition_info_t::mode, 0777},
        {"-vmode  0750\n", &view_definition_info_t::mode, 0750},
        {"-vmode 0789\n", &view_definition_info_t::mode_present, 0},
        {"-vmode 017777\n", &view_definition_info_t::mode_present, 0},
        {"-vmode\n", &view_definition_info_t::mode_present, 0},
        {"\n-webview\n", &view_definition_info_t::webview, 1},
    };
    for (const Case &c : cases) {
        std::string path = dir / ".view";
        vlmtest::write_file(path, head() + c.lines);
        view_definition_info_t info;
        // The read must succeed even for rows with an unusable value, which costs that setting and
        // not the whole file. ASSERT also stops the test before a failed record is inspected.
        ASSERT_EQ(0, view_read_definition_info_file(path.c_str(), &info)) << c.lines;
        EXPECT_EQ(c.want, info.*c.field) << c.lines;
        EXPECT_STREQ("line one", info.line1);
        EXPECT_STREQ("hostA", info.host);
        view_free_definition_info(&info);
    }
}

TEST(ViewDef, HijackedModeBounds)
{
    vlmtest::TempDir dir;
    std::string path = dir / ".view";
    // 3 is the highest value kept: 4 and 0xffffffff both fall back to 0 without failing the read,
    // and 0x2 shows that hex is accepted here too.
    const std::pair<const char *, unsigned> cases[] = {{"3", 3}, {"4", 0}, {"0xffffffff", 0}, {"0x2", 2}};
    for (auto [text, want] : cases) {
        vlmtest::write_file(path, head() + "-snapshot_hijacked_mode " + text + "\n");
        view_definition_info_t info;
        ASSERT_EQ(0, view_read_definition_info_file(path.c_str(), &info));
        EXPECT_EQ(want, info.hijacked_mode) << text;
        view_free_definition_info(&info);
    }
}

TEST(ViewDef, MalformedFiles)
{
    vlmtest::TempDir dir;
    std::string path = dir / ".view";
    // Left uninitialised, so the null line1 expected after the failed reads has to be stored by
    // the reader.
    view_definition_info_t info;
    vlmtest::write_file(path, "one\nnot-a-uuid\nhost\n");
    EXPECT_EQ(TBS_ST_ERROR, view_read_definition_info_file(path.c_str(), &info));
    // The uuid is good here but the host line is missing, so two lines are not enough.
    vlmtest::write_file(path, std::string("one\n") + UUID_DOTTED + "\n");
    EXPECT_EQ(TBS_ST_ERROR, view_read_definition_info_file(path.c_str(), &info));
    EXPECT_EQ(nullptr, info.line1);
    // A missing file in a directory: not a view.
    EXPECT_EQ(TBS_ST_NOT_FOUND, view_get_definition_info((dir / "nowhere").c_str(), &info));
    // Three lines exactly: a view without settings.
    vlmtest::write_file(path, head(UUID_COMPACT));
    tbs_uuid_t u;
    // Takes the directory and finds .view inside it, whereas view_read_definition_info_file takes
    // the path of the file.
    ASSERT_EQ(0, view_get_uuid_from_pname(dir.path().c_str(), &u));
    char text[TBS_UUID_STR_LEN];
    EXPECT_STREQ(UUID_DOTTED, tbs_uuid_to_str(&u, text));
}

TEST(ViewDef, RewriteIsReadOnlyDottedAndDropsSlinksOfNonSnapshot)
{
    vlmtest::TempDir dir;
    std::string path = dir / ".view";
    vlmtest::write_file(path, head(UUID_COMPACT) + "-snapshot_uses_slinks\n-cache 4096\n-textmode insert_cr\n");
    // The rewrite has to work on a file that grants nobody write permission.
    chmod(path.c_str(), 0444);
    view_definition_info_t info;
    ASSERT_EQ(0, view_get_definition_info(dir.path().c_str(), &info));
    // The flag is read although -snapshot is absent, so it is the writer that drops it below.
    EXPECT_EQ(1, info.uses_slinks);
    info.readonly = 1;
    info.hijacked_mode = 2;
    credutl_sid_credentials_t owner{};
    owner.user = credutl_uid_to_sid((int)getuid());
    owner.group = credutl_gid_to_sid((int)getgid());
    ASSERT_EQ(0, view_set_definition_info(dir.path().c_str(), &owner, &info));
    view_free_definition_info(&info);
    // The options come out in the writer's order and not in that of the input: -cache stood before
    // -textmode and now follows it.
    EXPECT_EQ(head() + "-readonly\n-textmode insert_cr\n-cache 4096\n-snapshot_hijacked_mode 2\n",
              vlmtest::read_file(path));
    struct stat sb;
    ASSERT_EQ(0, stat(path.c_str(), &sb));
    EXPECT_EQ(0444u, sb.st_mode & 07777);
    EXPECT_EQ(getuid(), sb.st_uid);
    // No temporary file is left behind.
    int entries = 0;
    for (const char *name : {".view"})
        entries += access((dir / name).c_str(), F_OK) == 0;
    EXPECT_EQ(1, entries);
    // The -A option lists dot files but not . and .., so a leftover temporary file would add a
    // line to the output.
    std::string listing = vlmtest::run_program({"/bin/ls", "-A", dir.path()}).out;
    EXPECT_EQ(".view\n", listing);
}

TEST(ViewDef, SnapshotFlagsWrittenInOrder)
{
    vlmtest::TempDir dir;
    std::string path = dir / ".view";
    view_definition_info_t info{};
    char l1[] = "x", host[] = "h";
    // line1 and host point at local arrays, so this record is not passed to
    // view_free_definition_info.
    info.line1 = l1;
    info.host = host;
    ASSERT_EQ(0, tbs_str_to_uuid(UUID_DOTTED, &info.uuid));
    info.snapshot = info.uses_slinks = info.uses_hardlinks = info.ptime = info.sumview = 1;
    info.webview = info.automatic = info.nshareable_dos = 1;
    info.mode_present = 1;
    info.mode = 0755;
    ASSERT_EQ(0, view_create_definition_info_file(path.c_str(), &info));
    // The mode is written in octal with a leading zero. Fields left at 0, such as cache_size and
    // hijacked_mode, produce no line.
    EXPECT_EQ(std::string("x\n") + UUID_DOTTED +
                  "\nh\n-vmode 0755\n-snapshot\n-snapshot_uses_slinks\n-snapshot_uses_hardlinks\n-ptime\n-sumview\n"
                  "-webview\n-automatic\n-nshareable_dos\n",
              vlmtest::read_file(path));
    int is_ws = 0;
    ASSERT_EQ(0, view_get_is_ws_from_pname(dir.path().c_str(), &is_ws));
    EXPECT_EQ(1, is_ws);
}

TEST(ViewDef, ViewModeFromDirectory)
{
    vlmtest::TempDir dir;
    chmod(dir.path().c_str(), 0750);
    int mode = 0, um = 0;
    ASSERT_EQ(0, view_get_view_mode(dir.path().c_str(), 0, &mode, &um));
    EXPECT_EQ(0750, mode);
    // The mask holds the permission bits the mode lacks: 0777 without 0750 is 027.
    EXPECT_EQ(027, um);
    EXPECT_NE(0, view_get_view_mode((dir / "missing").c_str(), 0, &mode, &um));
}
