// The reference pages in docs/ref against the programs: every program of
// the installation's bin/ has its page with the sections an operator looks
// for; each usage line the program prints is in the page's synopsis (its
// words in order), every option the usage names is described under
// Options and every option described there is one the usage names (the
// version banners aside), and the status of a usage error is listed under
// Exit status.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace {

// The page of a program: the dumpers share one.
std::string page_of(const std::string &program)
{
    const std::string name = program.rfind("lensexport_", 0) == 0 ? "lensexport" : program;
    return std::string(VLM_SOURCE_DIR) + "/docs/ref/" + name + ".md";
}

// The text of a page's "## heading" page_section, up to the next one; "" when
// the page has none.
std::string page_section(const std::string &page, const std::string &heading)
{
    const size_t at = page.find("\n## " + heading + "\n");
    if (at == std::string::npos) return "";
    const size_t end = page.find("\n## ", at + 1);
    return page.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    return w;
}

// The usage lines of a program's output: the text after "usage:" (in any
// case), and the lines that continue it (indented, starting with the
// program's name); a path to the program is shown as its name.
std::vector<std::string> usage_lines(const std::string &output, const std::string &program)
{
    std::vector<std::string> lines;
    std::istringstream in(output);
    const std::regex path("(^|[\\s:])/[^ ]*/" + program + "\\b");
    for (std::string line; std::getline(in, line);) {
        line = std::regex_replace(line, path, "$1" + program);
        std::string lower = line;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        const size_t at = lower.find("usage:");
        if (at != std::string::npos) {
            lines.push_back(line.substr(at + 6));
        } else if (!lines.empty() && !line.empty() && line[0] == ' ') {
            const std::vector<std::string> w = words(line);
            if (!w.empty() && w[0] == program) lines.push_back(line);
        }
    }
    return lines;
}

// The options (words that begin with "-" and a letter) in text.
std::set<std::string> options_in(const std::string &text)
{
    std::set<std::string> found;
    const std::regex opt("(^|[\\s\\[(|,`])(-[A-Za-z][A-Za-z_]*)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), opt); it != std::sregex_iterator(); ++it)
        found.insert((*it)[2]);
    return found;
}

// Whether the words of `line` come in this order among the words of one of
// the page's synopsis lines (the page may show more, such as options the
// usage line leaves to its list).
bool in_synopsis(const std::string &line, const std::string &synopsis)
{
    const std::vector<std::string> want = words(line);
    std::istringstream in(synopsis);
    for (std::string s; std::getline(in, s);) {
        if (s.rfind("    ", 0) != 0) continue;
        const std::vector<std::string> have = words(s);
        size_t i = 0;
        for (const std::string &h : have)
            if (i < want.size() && h == want[i]) i++;
        if (i == want.size()) return true;
    }
    return false;
}

std::vector<std::string> installed_programs()
{
    std::vector<std::string> names;
    if (DIR *d = opendir(VLM_BIN_DIR)) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ReferencePages, EachInstalledProgramsPageMatchesItsUsage)
{
    vlmtest::TempDir hostdata;
    const std::vector<std::string> env = {"VLM_HOSTDATA_DIR=" + hostdata.path(),
                                          std::string("VELLUMHOME=") + VLM_BIN_DIR + "/.."};
    const std::set<std::string> banners = {"-Ver", "-Version", "-VerAll"};
    const std::vector<std::string> programs = installed_programs();
    ASSERT_GE(programs.size(), 8u);
    for (const std::string &program : programs) {
        SCOPED_TRACE(program);
        const std::string page = vlmtest::read_file(page_of(program));
        ASSERT_NE("", page) << "no page " << page_of(program);
        for (const char *heading : {"Synopsis", "Description", "Options", "Environment", "Files", "Signals", "Exit status"})
            EXPECT_NE("", page_section(page, heading)) << "no page_section " << heading;

        // Without arguments every program gives its usage.
        const vlmtest::RunResult r = vlmtest::run_program({std::string(VLM_BIN_DIR) + "/" + program}, env);
        const std::string usage = r.out + r.err;
        const std::vector<std::string> lines = usage_lines(usage, program);
        ASSERT_FALSE(lines.empty()) << usage;
        for (const std::string &line : lines)
            EXPECT_TRUE(in_synopsis(line, page_section(page, "Synopsis"))) << "usage line not in the synopsis: " << line;

        const std::string options = page_section(page, "Options");
        for (const std::string &opt : options_in(usage))
            EXPECT_NE(std::string::npos, options.find("`" + opt)) << "option " << opt << " not under Options";
        for (const std::string &opt : options_in(options))
            EXPECT_TRUE(banners.count(opt) != 0 || usage.find(opt) != std::string::npos)
                << "option " << opt << " described but not in the usage:\n" << usage;

        EXPECT_NE(std::string::npos, page_section(page, "Exit status").find("- `" + std::to_string(r.status) + "`"))
            << "a usage error's status " << r.status << " is not listed";
    }
}

// The environment variables a server's sources read (their names as
// string literals, the test hooks aside), each one listed on its page.
std::set<std::string> variables_read(const std::vector<std::string> &sources)
{
    std::vector<std::string> argv = {"/bin/grep", "-rhoE", "\"((VLM|VELLUM|VIEW|TRACE|NORVIK)_[A-Z0-9_]+|VELLUMHOME)\""};
    for (const std::string &s : sources) argv.push_back(std::string(VLM_SOURCE_DIR) + "/" + s);
    std::set<std::string> names;
    std::istringstream in(vlmtest::run_program(argv).out);
    for (std::string line; std::getline(in, line);) {
        const std::string name = line.substr(1, line.size() - 2);
        if (name.rfind("VLM_TEST_", 0) != 0) names.insert(name);
    }
    return names;
}

TEST(ReferencePages, EachServersPageListsTheVariablesItReadsAndItsLogs)
{
    const struct {
        const char *program;
        std::vector<std::string> sources;
        std::vector<std::string> files;
    } servers[] = {
        {"lensd",
         {"cmd/lensd", "lib/view/server", "lib/platform/locbroker.cpp", "lib/platform/locbroker.h"},
         {"`log/view_log`", "`log/view_log.<uid>`"}},
        {"hoistd",
         {"cmd/hoistd", "lib/promote", "lib/platform/locbroker.cpp", "lib/platform/locbroker.h"},
         {"`log/promote_log`", "`log/promote_log.<uid>`"}},
    };
    for (const auto &srv : servers) {
        SCOPED_TRACE(srv.program);
        const std::string page = vlmtest::read_file(page_of(srv.program));
        const std::string environment = page_section(page, "Environment"), files = page_section(page, "Files");
        const std::set<std::string> read = variables_read(srv.sources);
        EXPECT_TRUE(read.count("VLM_LISTEN_ADDRESSES") != 0 && read.count("VLM_LOCBROKER_PORT") != 0);
        for (const std::string &v : read)
            EXPECT_NE(std::string::npos, environment.find("`" + v + "`")) << v << " is read but not listed under Environment";
        for (const std::string &f : srv.files) EXPECT_NE(std::string::npos, files.find(f)) << f << " not under Files";
        EXPECT_EQ(std::string::npos, page.find("binds 127.0.0.1")) << "the servers listen on VLM_LISTEN_ADDRESSES";
    }
}

// The release's version, as lensd --version gives it ("" when it does not).
std::string release_version()
{
    const vlmtest::RunResult r = vlmtest::run_program({vlmtest::program_path("lensd"), "--version"});
    std::smatch m;
    return std::regex_search(r.out, m, std::regex("^lensd +([0-9]+(\\.[0-9]+)+) ")) ? m[1].str() : "";
}

// Every installed program says what it is without a host-data directory
// (a host may have none yet): --help prints its usage on standard output,
// each usage line in its page's synopsis, and --version its name and the
// release's version, each with status 0 and nothing on standard error.
// Before, lensd and hoistd said "not installed correctly" (status 2), and
// hoistd, lensmount, lensswitch and the dumpers refused --help.
TEST(ReferencePages, EveryProgramTellsItsUsageAndVersionWithoutHostData)
{
    const std::string version = release_version();
    ASSERT_NE("", version);
    for (const std::string &program : installed_programs()) {
        SCOPED_TRACE(program);
        const std::string path = std::string(VLM_BIN_DIR) + "/" + program;
        const std::string page = vlmtest::read_file(page_of(program));
        const vlmtest::RunResult help = vlmtest::run_program(
            {"/usr/bin/env", "-u", "VLM_HOSTDATA_DIR", std::string("VELLUMHOME=") + VLM_BIN_DIR + "/..", path, "--help"});
        EXPECT_EQ(0, help.status) << help.out << help.err;
        EXPECT_EQ("", help.err);
        const std::vector<std::string> lines = usage_lines(help.out, program);
        EXPECT_FALSE(lines.empty()) << help.out;
        for (const std::string &line : lines)
            EXPECT_TRUE(in_synopsis(line, page_section(page, "Synopsis"))) << "usage line not in the synopsis: " << line;
        EXPECT_NE(std::string::npos, page_section(page, "Options").find("`--help`")) << "--help not under Options";

        const vlmtest::RunResult v = vlmtest::run_program(
            {"/usr/bin/env", "-u", "VLM_HOSTDATA_DIR", std::string("VELLUMHOME=") + VLM_BIN_DIR + "/..", path, "--version"});
        EXPECT_EQ(0, v.status) << v.out << v.err;
        EXPECT_EQ("", v.err);
        EXPECT_TRUE(std::regex_search(v.out, std::regex("^" + program + " +" + version + "( |\n)"))) << v.out;
        EXPECT_NE(std::string::npos, page_section(page, "Options").find("`--version`")) << "--version not under Options";
    }
}

// A manual page per reference page, made from it and installed with the
// programs: in the build tree and an installation, each a page man reads
// (its name line and synopsis), and groff has nothing to warn of.
TEST(ReferencePages, ManualPagesAreMadeFromThemAndInstalled)
{
    vlmtest::TempDir prefix;
    const vlmtest::RunResult installed =
        vlmtest::run_program({VLM_CMAKE, "--install", VLM_BIN_DIR "/..", "--prefix", prefix.path()});
    ASSERT_EQ(0, installed.status) << installed.err;
    const struct {
        const char *name, *section;
    } pages[] = {{"lensview", "1"}, {"lensmount", "1"}, {"lensmkview", "1"}, {"lensswitch", "1"},
                 {"lensd", "8"},    {"hoistd", "8"},    {"lensexport", "8"}, {"lensmkhostdata", "8"}};
    for (const std::string &tree : {std::string(VLM_BIN_DIR "/.."), prefix.path()}) {
        for (const auto &p : pages) {
            const std::string file = tree + "/share/man/man" + p.section + "/" + p.name + "." + p.section;
            SCOPED_TRACE(file);
            const std::string roff = vlmtest::read_file(file);
            ASSERT_NE("", roff);
            EXPECT_EQ(0u, roff.find(".TH ")) << roff.substr(0, 200);
            if (access("/usr/bin/groff", X_OK) != 0) continue;
            const vlmtest::RunResult lint = vlmtest::run_program({"/usr/bin/groff", "-man", "-ww", "-z", file});
            EXPECT_EQ(0, lint.status);
            EXPECT_EQ("", lint.out + lint.err);
            // As shown, its blanks as one (groff justifies the lines).
            const std::string shown = std::regex_replace(
                vlmtest::run_program({"/usr/bin/groff", "-man", "-Tascii", "-P-cbou", file}).out, std::regex("\\s+"), " ");
            const std::string page = vlmtest::read_file(page_of(p.name));
            const std::string title = page.substr(2, page.find('\n') - 2);
            const size_t colon = title.find(": ");
            EXPECT_NE(std::string::npos, shown.find("NAME " + title.substr(0, colon) + " - " + title.substr(colon + 2)))
                << shown.substr(0, 400);
            const std::string synopsis = page_section(page, "Synopsis");
            const size_t line = synopsis.find("\n    ") + 5;
            EXPECT_NE(std::string::npos, shown.find(" " + synopsis.substr(line, synopsis.find('\n', line) - line) + " "))
                << shown.substr(0, 800);
        }
    }
}

// lensd --help prints its usage, as its page shows it, and exits 0.
TEST(ReferencePages, LensdHelpGivesTheUsage)
{
    vlmtest::TempDir hostdata;
    const std::vector<std::string> env = {"VLM_HOSTDATA_DIR=" + hostdata.path()};
    const vlmtest::RunResult help = vlmtest::run_program({vlmtest::program_path("lensd"), "--help"}, env);
    EXPECT_EQ(0, help.status) << help.err;
    const std::vector<std::string> lines = usage_lines(help.out, "lensd");
    ASSERT_FALSE(lines.empty()) << help.out;
    EXPECT_TRUE(in_synopsis(lines[0], page_section(vlmtest::read_file(page_of("lensd")), "Synopsis"))) << lines[0];
    EXPECT_NE(std::string::npos, help.out.find("-lb_udp FD")) << help.out;
}

} // namespace
