// A view holding a database of schema 11 or 10 (written by testbin/viewdbfix,
// state 'i') through a real lensd: without the schema's dumper in etc the
// start fails and leaves the database as it was; with it the start runs the
// dumper, reloads at schema 12 and keeps the view's lines; the next start
// opens the database directly.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "tests/cmd/lensd/lensd_lookup_fixture.h"

using namespace lensdtest;

namespace {

// Every file of a directory with its bytes.
std::map<std::string, std::string> reformat_files_of(const std::string &dir)
{
    std::map<std::string, std::string> out;
    for (const std::string &f : names_in(dir))
        out[f] = vlmtest::read_file(dir + "/" + f);
    return out;
}

// The lines of the dump a dumper makes of the stopped view's database,
// without the version line and "Eof"; the dump files are removed again.
std::vector<std::string> dump_lines(const std::string &dumper, LookupView &v)
{
    const std::string view = v.site().view();
    const auto r = vlmtest::run_program({BUILD_HOME + "/etc/" + dumper, view},
                                        {"VELLUMHOME=" + BUILD_HOME, "VLM_HOSTDATA_DIR=" + v.site().hostdata()});
    if (r.status != 0) throw std::runtime_error(dumper + " failed: " + r.out + r.err);
    std::vector<std::string> out;
    std::istringstream in(vlmtest::read_file(view + "/" DB_DUMP_FILE));
    static const char *const kinds[] = {"Vob ", "Inode ", "Name ", "Cr ", "FreezeState ", "FreezeGN ",
                                        "LoadScope ", "Wso ", "ExtWso "};
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Ver ", 0) == 0 || line == "Eof") continue;
        // A newline inside a counted text continues the line before.
        const bool starts = std::any_of(std::begin(kinds), std::end(kinds),
                                        [&](const char *k) { return line.rfind(k, 0) == 0; });
        if (starts || out.empty())
            out.push_back(line);
        else
            out.back() += "\n" + line;
    }
    for (const std::string &f : names_in(view, "view_db.dump_"))
        unlink((view + "/" + f).c_str());
    return out;
}

bool has_line(const std::vector<std::string> &lines, const std::string &line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class LensdReformat : public testing::TestWithParam<int> {};

TEST_P(LensdReformat, OlderViewIsReformattedAtStartOnlyWithItsDumper)
{
    const int schema = GetParam();
    LookupView v("", spec::standard());
    const std::string view = v.site().view();
    const auto w = vlmtest::run_program({vlmtest::tool_path("viewdbfix"), "-s", std::to_string(schema), view});
    ASSERT_EQ(0, w.status) << w.err;
    // The view's lines as the older dumper writes them (the database stays).
    const std::vector<std::string> old_lines = dump_lines("lensexport_" + std::to_string(schema), v);
    ASSERT_EQ(schema == 11 ? 24u : 19u, old_lines.size()) << "the fixture's lines";
    const std::map<std::string, std::string> old_db = reformat_files_of(view + "/db");

    // An installation whose etc lacks the older dumper.
    const std::string home = v.site().root() + "/home", etc = home + "/etc";
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    ASSERT_EQ(0, mkdir(etc.c_str(), 0755));
    for (const char *f : {"view_db.dbd", "view_db_schema_version", "lensexport_12"})
        ASSERT_EQ(0, symlink((BUILD_HOME + "/etc/" + f).c_str(), (etc + "/" + f).c_str()));
    {
        Lensd srv(v.site(), {{"-d"}, "", {}, {"VELLUMHOME=" + home}, false, ""});
        EXPECT_EQ(1, srv.wait_exit(20000)) << srv.output();
        EXPECT_NE(std::string::npos, srv.output().find("Reformatting view DB " + view + " to current version"))
            << srv.output();
        EXPECT_NE(std::string::npos, srv.output().find("Reformat failed for view DB " + view)) << srv.output();
    }
    EXPECT_EQ(old_db, reformat_files_of(view + "/db")) << "the old database untouched";
    EXPECT_EQ("i", vlmtest::read_file(view + "/view_db.state").substr(0, 1));
    EXPECT_EQ(std::vector<std::string>{}, names_in(view, "db.dumped"));
    EXPECT_EQ(std::vector<std::string>{}, names_in(view, "view_db.dump_"));

    // The build tree's etc holds lensexport_11 and lensexport_10.
    v.start();
    const std::string out = v.srv().output();
    EXPECT_NE(std::string::npos, out.find("Reformatting view DB " + view + " to current version")) << out;
    EXPECT_NE(std::string::npos, out.find("Dumping DB " + view)) << out;
    EXPECT_NE(std::string::npos, out.find("Db initialized")) << out;
    EXPECT_EQ(std::string::npos, out.find("Missing cltxt")) << "the containers are there: " << out;
    EXPECT_EQ(std::string::npos, out.find("moved to")) << out;
    EXPECT_EQ("12", vlmtest::read_file(view + "/db/view_db_schema_version"));
    EXPECT_EQ(std::vector<std::string>{}, names_in(view, "db.dumped")) << "the moved-aside database is removed";
    EXPECT_EQ(std::vector<std::string>{}, names_in(view, "view_db.dump_"));
    v.stop();
    EXPECT_EQ(0, v.last_exit()) << v.last_output();

    // Every Vob, Inode, Name, Cr and freeze line of the older dump is in
    // lensexport_12's; schema-10 loaded objects come back as ExtWso lines
    // with the null scope and generation 0.
    const std::vector<std::string> new_lines = dump_lines("lensexport_12", v);
    size_t wsos = 0;
    for (const std::string &line : old_lines) {
        if (line.rfind("Wso ", 0) == 0) {
            ++wsos;
            continue;
        }
        EXPECT_TRUE(has_line(new_lines, line)) << line;
    }
    EXPECT_EQ(schema == 10 ? 2u : 0u, wsos);
    EXPECT_EQ(2, std::count_if(new_lines.begin(), new_lines.end(),
                               [](const std::string &l) { return l.rfind("ExtWso ", 0) == 0; }));
    if (schema == 10) {
        const std::string tail = " 123456789 1 3e8 7 9 fffffff9 3 0";
        EXPECT_TRUE(std::any_of(new_lines.begin(), new_lines.end(), [&](const std::string &l) {
            return l.find(std::string(" 8:item one ") + NULL_OID_TEXT + " ") != std::string::npos &&
                   l.size() > tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
        })) << "the object over 4 GiB";
    }

    v.start();
    EXPECT_EQ(std::string::npos, v.srv().output().find("Reformatting")) << v.srv().output();
    EXPECT_NE(std::string::npos, v.srv().output().find("Db initialized")) << v.srv().output();
    v.stop();
    EXPECT_EQ(0, v.last_exit()) << v.last_output();
    EXPECT_EQ("12", vlmtest::read_file(view + "/db/view_db_schema_version"));
}

INSTANTIATE_TEST_SUITE_P(Schemas, LensdReformat, testing::Values(11, 10),
                         [](const testing::TestParamInfo<int> &i) { return "Schema" + std::to_string(i.param); });

} // namespace
