// Damaged view-database files and cut dumps against a real lensd and the
// dumper. Each row damages one file of a populated view (300 private files
// and a directory of 10 under the repository root) and names what the
// dumper, run by hand on it, exits with, and what lensd answers once started
// on it in state 'i' (stopped cleanly: the database is opened as it is) and
// in state 'm' (killed: it is dumped and reloaded first). The answer is the
// first failure of: the repository root, a whole listing of it, a lookup of
// one of its files; 0 only when every name is listed and found. A view
// whose database cannot be read is never answered 0 with names missing; a
// dumper that fails leaves no dump file; and a view not served whole keeps
// its damaged files as they were.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "tests/cmd/lensd/lensd_lookup_fixture.h"

using namespace lensdtest;

namespace {

constexpr long PAGE = 16384;
constexpr int FILES = 300, INNER = 10;

// A populated view, stopped, in state 'i'.
std::unique_ptr<LookupView> populated()
{
    auto v = std::make_unique<LookupView>("", spec::standard());
    v->build_db([](vlmtest::ViewDbBuilder &b, int32_t, int32_t root) {
        for (int i = 0; i < FILES; i++) b.file(root, "file" + std::to_string(i) + ".c", 0644, (uint64_t)i);
        const int32_t dir = b.directory(root, "pdir");
        for (int i = 0; i < INNER; i++) b.file(dir, "inner" + std::to_string(i), 0600, 7);
    });
    return v;
}

// The view database's engine files with their bytes.
std::map<std::string, std::string> db_files(const std::string &view)
{
    std::map<std::string, std::string> out;
    for (const std::string &f : names_in(view + "/db", "view_db."))
        out[f] = vlmtest::read_file(view + "/db/" + f);
    return out;
}

// The names of the files that differ between two sets of db_files.
std::vector<std::string> changed(const std::map<std::string, std::string> &a,
                                 const std::map<std::string, std::string> &b)
{
    std::vector<std::string> out;
    for (const auto &[name, bytes] : a) {
        auto it = b.find(name);
        if (it == b.end() || it->second != bytes) out.push_back(name);
    }
    for (const auto &[name, bytes] : b)
        if (a.find(name) == a.end()) out.push_back(name);
    return out;
}

// How a row damages a file: bytes of 0x01 written over [offset, offset +
// length), or (length < 0) the file cut to offset bytes.
struct Damage {
    const char *file;
    long offset, length;
};

void apply_damage(const std::string &view, const Damage &d)
{
    const std::string path = view + "/db/" + d.file;
    if (d.length < 0) {
        ASSERT_EQ(0, truncate(path.c_str(), d.offset)) << path;
        return;
    }
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    const std::string ones((size_t)d.length, '\x01');
    ASSERT_EQ((ssize_t)ones.size(), pwrite(fd, ones.data(), ones.size(), d.offset));
    ASSERT_EQ(0, close(fd));
}

// The dumper run by hand on the stopped view: its exit status; the dump
// files it made are removed again.
int run_dumper(LookupView &v, std::string *err)
{
    const std::string view = v.site().view();
    const auto r = vlmtest::run_program({db_dumper(), view},
                                        {"VELLUMHOME=" + BUILD_HOME, "VLM_HOSTDATA_DIR=" + v.site().hostdata()});
    *err = r.err;
    for (const std::string &f : names_in(view, "view_db.dump_"))
        unlink((view + "/" + f).c_str());
    return r.status;
}

// What lensd answers about the view: the first failing status of the root,
// a whole listing of it and a lookup of one of its files; 0 when all of them
// answer 0, which the caller checks further.
int answer(LookupView &v, Listing *listing)
{
    const Answer root = v.root();
    if (root.status != 0) return root.status;
    *listing = list_dir(v.cl(), TCP, READDIR, root.file);
    if (listing->status != 0) return listing->status;
    return lookup(v.cl(), TCP, root.file, "file150.c").status;
}

struct DamageRow {
    const char *what;
    Damage damage;
    int dumper;   // the dumper's exit status
    int in_idle;  // lensd's answer, started in state 'i'
    int in_mod;   // and in state 'm'
};

const DamageRow DAMAGE_ROWS[] = {
    // Page 1 of the long-record file holds the repository record.
    {"the repository record's page", {"view_db.d01", PAGE, 4096}, 2, TBS_ST_LENSD_ERROR, TBS_ST_VIEWDB_NEEDS_RECOVERY},
    {"page 0 of the long-record file", {"view_db.d01", 0, 4096}, 2, TBS_ST_LENSD_ERROR, TBS_ST_VIEWDB_NEEDS_RECOVERY},
    {"a data page of inodes", {"view_db.d01", 3 * PAGE, PAGE}, 2, TBS_ST_LENSD_ERROR, TBS_ST_VIEWDB_NEEDS_RECOVERY},
    {"a data page of names", {"view_db.d02", PAGE, PAGE}, 2, TBS_ST_LENSD_ERROR, TBS_ST_VIEWDB_NEEDS_RECOVERY},
    // The dumper reads no key: the recovery rebuilds the keys whole.
    {"a key page", {"view_db.k01", PAGE, PAGE}, 0, TBS_ST_LENSD_ERROR, 0},
    {"the long-record file cut inside a page", {"view_db.d01", PAGE + PAGE / 2, -1}, 2, TBS_ST_LENSD_ERROR,
     TBS_ST_VIEWDB_NEEDS_RECOVERY},
    {"the long-record file emptied", {"view_db.d01", 0, -1}, 2, TBS_ST_LENSD_ERROR, TBS_ST_VIEWDB_NEEDS_RECOVERY},
    {"the short-record file emptied", {"view_db.d02", 0, -1}, 2, TBS_ST_LENSD_ERROR, TBS_ST_VIEWDB_NEEDS_RECOVERY},
};

TEST(LensdDamage, DamagedFilesAreNeverServedAsAWholeView)
{
    // One populated view, put back as made before each case.
    std::unique_ptr<LookupView> v = populated();
    v->keep();
    for (const DamageRow &row : DAMAGE_ROWS) {
        for (const char state : {'i', 'm'}) {
            SCOPED_TRACE(std::string(row.what) + ", started in state " + state);
            v->restore();
            const std::string view = v->site().view();
            apply_damage(view, row.damage);
            if (HasFatalFailure()) return;
            const std::map<std::string, std::string> damaged = db_files(view);

            std::string err;
            EXPECT_EQ(row.dumper, run_dumper(*v, &err)) << err;
            EXPECT_EQ(std::vector<std::string>{}, changed(damaged, db_files(view))) << "the dumper only reads";

            vlmtest::write_file(view + "/view_db.state", std::string(1, state) + "\n");
            v->start();
            Listing listing;
            const int got = answer(*v, &listing);
            const int want = state == 'i' ? row.in_idle : row.in_mod;
            EXPECT_EQ(want, got) << v->srv().output();
            if (got == 0) {
                EXPECT_EQ((size_t)FILES + 3, listing.entries.size()) << "., .., the files and pdir";
                EXPECT_NE(nullptr, listing.find("file299.c"));
                EXPECT_NE(nullptr, listing.find("pdir"));
                EXPECT_EQ(0, ns_create(v->cl(), TCP, v->root().file, "new.c", set_attr(TBS_FTYPE_REG, 0644)).status);
            }
            const std::string out = v->srv().output();
            v->stop();
            EXPECT_EQ(0, v->last_exit()) << v->last_output();
            EXPECT_EQ(std::vector<std::string>{}, names_in(view, "view_db.dump_file")) << "no dump is left";
            EXPECT_EQ(std::vector<std::string>{}, names_in(view, "db.dumped"));
            // The engine reads a page a cut file lacks as zeros and extends
            // the file to hold it.
            const bool cut = row.damage.length < 0 && row.damage.offset > 0;
            if (got != 0 && !(cut && state == 'i')) {
                EXPECT_EQ(std::vector<std::string>{}, changed(damaged, db_files(view))) << "left as they were";
            }
            if (state == 'm' && got != 0) {
                EXPECT_NE(std::string::npos, out.find("The view's database is damaged")) << out;
            }
        }
    }
}

} // namespace

namespace {

// A dump cut at a record boundary, with the database it came from gone: a
// recovery that resumes its load at start (state 'd' and the recovery's
// mark) and one that finds no database and the dump (state 'r'). Neither
// loads it as the whole view: lensd answers "view database needs recovery",
// says the dump is cut, and leaves the dump files and the state as they
// were for whoever mends it.
TEST(LensdDamage, CutDumpIsNeverLoadedAsAWholeView)
{
    struct Case {
        const char *what;
        char state;
        bool resuming;
        size_t keep_lines; // of the dump; 0: all but the Eof line
    };
    const Case cases[] = {
        {"a resumed load of a dump without its Eof line", 'd', true, 0},
        {"a resumed load of a dump cut after its Inode lines", 'd', true, 150},
        {"no database beside a dump without its Eof line", 'r', false, 0},
    };
    std::unique_ptr<LookupView> v = populated();
    v->keep();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        v->restore();
        const std::string view = v->site().view();
        const auto r = vlmtest::run_program({db_dumper(), view}, {"VELLUMHOME=" + BUILD_HOME,
                                                                  "VLM_HOSTDATA_DIR=" + v->site().hostdata()});
        ASSERT_EQ(0, r.status) << r.err;
        std::istringstream in(vlmtest::read_file(view + "/" DB_DUMP_FILE));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        ASSERT_EQ("Eof", lines.back());
        lines.resize(c.keep_lines == 0 ? lines.size() - 1 : c.keep_lines);
        std::string cut;
        for (const std::string &l : lines) cut += l + "\n";
        vlmtest::write_file(view + "/" DB_DUMP_FILE, cut);
        std::error_code ec;
        std::filesystem::remove_all(view + "/db", ec);
        ASSERT_FALSE(ec);
        vlmtest::write_file(view + "/view_db.state", std::string(1, c.state) + "\n");
        if (c.resuming) vlmtest::write_file(view + "/view_db.recovering", "");

        v->start();
        EXPECT_EQ(TBS_ST_VIEWDB_NEEDS_RECOVERY, v->root().status) << v->srv().output();
        const std::string out = v->srv().output();
        v->stop();
        if (c.resuming) {
            EXPECT_NE(std::string::npos, out.find("The dump is cut: \"view_db.dump_file\" ends without the \"Eof\""))
                << out;
        }
        EXPECT_EQ(std::string::npos, out.find("Load succeeded")) << out;
        EXPECT_EQ(std::string::npos, out.find("Recovery succeeded")) << out;
        EXPECT_EQ(cut, vlmtest::read_file(view + "/" DB_DUMP_FILE)) << "the cut dump stays as it was";
        EXPECT_EQ(std::string(1, c.state) + "\n", vlmtest::read_file(view + "/view_db.state"));
    }
}

} // namespace
