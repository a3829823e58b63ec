// The figures the documents and comments give of the view protocol's
// procedure list, against the list itself (lib/view/view_procs.h): the
// unused numbers a document names are the list's rows without a stub, and
// nothing says how many rows the list has or which is its last, which a
// procedure added at its end would make wrong.
#include <gtest/gtest.h>

#include "tests/support/testutil.h"

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/view/view_procs.h"

namespace fs = std::filesystem;

namespace {

// The text of the section headed `heading` ("## The procedure list") of a
// Markdown document, its lines joined by spaces; empty when there is none.
std::string section_text(const std::string &doc, const std::string &heading)
{
    std::istringstream in(doc);
    std::string line, out;
    bool in_section = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) {
            in_section = line == heading;
            continue;
        }
        if (in_section)
            out += line + " ";
    }
    return out;
}

// The numbers a text names as "Numbers 11, 21, 24 and 86 to 89 are unused":
// single numbers and ranges, or nothing when the text has no such sentence.
std::set<uint32_t> unused_numbers_named(const std::string &text)
{
    static const std::regex sentence(R"(Numbers ([0-9, ]+(?:(?:to|and) [0-9, ]+)*) are unused)");
    std::smatch m;
    std::set<uint32_t> out;
    if (!std::regex_search(text, m, sentence))
        return out;
    static const std::regex item(R"(([0-9]+)(?: to ([0-9]+))?)");
    const std::string list = m[1];
    for (auto it = std::sregex_iterator(list.begin(), list.end(), item); it != std::sregex_iterator(); ++it) {
        const uint32_t from = (uint32_t)std::stoul((*it)[1]);
        const uint32_t to = (*it)[2].matched ? (uint32_t)std::stoul((*it)[2]) : from;
        for (uint32_t n = from; n <= to; n++)
            out.insert(n);
    }
    return out;
}

std::string listed(const std::set<uint32_t> &numbers)
{
    std::string out;
    for (const uint32_t n : numbers)
        out += (out.empty() ? "" : " ") + std::to_string(n);
    return out;
}

// The places of a text that count the procedure list by hand, given the
// list's rows: "136 rows", "135 is its last", "beyond 135", "0 to 135", and
// in code an array or a loop bound of the count ("[136]", "< 136").
class HandCounts {
public:
    explicit HandCounts(uint32_t rows)
        : n_(std::to_string(rows)), last_(std::to_string(rows - 1)),
          prose_("\\b" + n_ + " (rows|procedures|entries|numbers)\\b|\\b" + last_ + " is (its|the) last\\b|\\b" +
                 "(beyond|past|after|above|up to) " + last_ + "\\b|\\b[01] to " + last_ + "\\b"),
          code_("\\[" + n_ + "\\]|<\\s*" + n_ + "\\b|<=\\s*" + last_ + "\\b")
    {
    }
    // The lines of text, as "line: text", that count the list; code is a
    // source file, where bounds count too.
    std::vector<std::string> in(const std::string &text, bool code) const
    {
        std::vector<std::string> out;
        std::istringstream lines(text);
        std::string line;
        for (int no = 1; std::getline(lines, line); ++no) {
            if (line.find(n_) == std::string::npos && line.find(last_) == std::string::npos)
                continue; // most lines: no regex run
            if (std::regex_search(line, prose_) || (code && std::regex_search(line, code_)))
                out.push_back(std::to_string(no) + ": " + line);
        }
        return out;
    }

private:
    std::string n_, last_;
    std::regex prose_, code_;
};

TEST(DocCounts, TheUnusedNumbersTheProtocolPageNamesAreTheListsRowsWithoutAStub)
{
    // The reading itself, on a sample.
    EXPECT_EQ(listed(unused_numbers_named("x Numbers 11, 21, 24, 56 and 86 to 89 are unused by the protocol")),
              "11 21 24 56 86 87 88 89");
    EXPECT_EQ(listed(unused_numbers_named("x Numbers 3 to 4 and 9 are unused")), "3 4 9");
    EXPECT_EQ(listed(unused_numbers_named("nothing here")), "");

    std::set<uint32_t> unserved;
    for (uint32_t p = 1; p < VIEW_NPROCS; p++) // 0 is the RPC null procedure, answered by the dispatcher
        if (!view_proc_infos[p].served)
            unserved.insert(p);
    const std::string doc = vlmtest::read_file(std::string(VLM_SOURCE_DIR) + "/docs/view_protocol.md");
    const std::set<uint32_t> named = unused_numbers_named(section_text(doc, "## The procedure list"));
    EXPECT_EQ(listed(named), listed(unserved))
        << "docs/view_protocol.md, \"The procedure list\", names the numbers above as unused (\"Numbers ... are "
           "unused\"); the rows of VIEW_PROC_LIST without a stub are the ones below";
}

TEST(DocCounts, NoDocumentOrCommentCountsTheProcedureListByHand)
{
    // The check itself: the list's size and last number are found where
    // said, other numbers and the last procedure named as a procedure pass.
    struct row_t {
        const char *text;
        bool code;
        size_t found;
    } rows[] = {
        {"// the dispatch table: 136 rows indexed by procedure number", true, 1},
        {"as does any number past the list (135 is its last);", false, 1},
        {"lensd_proc_name(p) is NULL for row 56 and beyond 135.", true, 1},
        {"procedures 0 to 135", false, 1},
        {"row_snap_t snaps[136];\nfor (p = 0; p < 136; p++)", true, 2},
        {"the directory reads (10, 14, 135) and 136 bytes; 1136 rows", false, 0},
        {"x[136]", false, 0},
        {"row_snap_t snaps[VIEW_NPROCS];", true, 0},
    };
    const HandCounts sample(136);
    for (const row_t &r : rows)
        EXPECT_EQ(sample.in(r.text, r.code).size(), r.found) << r.text;

    const HandCounts counts(VIEW_NPROCS);
    const fs::path root(VLM_SOURCE_DIR);
    size_t files = 0;
    for (const char *top : {"docs", "lib", "cmd", "tools", "tests", "runtime", "scripts", "README.md"}) {
        std::vector<fs::path> paths;
        if (fs::is_regular_file(root / top))
            paths.push_back(root / top);
        else
            for (const auto &e : fs::recursive_directory_iterator(root / top))
                if (e.is_regular_file())
                    paths.push_back(e.path());
        for (const fs::path &p : paths) {
            const std::string ext = p.extension().string();
            const bool code = ext == ".cpp" || ext == ".h" || ext == ".c";
            const std::string rel = fs::relative(p, root).string();
            if ((!code && ext != ".md" && ext != ".sh") || rel.rfind("tests/docs/", 0) == 0)
                continue;
            files++;
            for (const std::string &at : counts.in(vlmtest::read_file(p.string()), code))
                ADD_FAILURE() << rel << ":" << at << "\n  counts the procedure list (" << VIEW_NPROCS
                              << " rows) by hand: say it from the list (VIEW_NPROCS, \"past the list\") so that a "
                                 "procedure added at its end leaves it true";
        }
    }
    EXPECT_GT(files, 500u);
}

} // namespace
