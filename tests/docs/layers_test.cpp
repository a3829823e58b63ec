// The layer table of docs/architecture.md holds for every source: a file
// includes headers of its own layer and of the layers its layer may include
// (and theirs, down the table, except below a layer marked "(alone)"), never
// one above; and each row names only rows below it, so what the names allow
// goes down the table. A folder the table does not name fails too, so a new
// folder is placed in the table when it is made.
#include <gtest/gtest.h>

#include "tests/support/testutil.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct layer_t {
    std::string name;
    std::vector<std::string> folders;
    std::vector<std::string> may_include; // layer names, or single headers by path
    std::set<std::string> alone;          // those layers marked "(alone)": without the layers below them
};

struct table_t {
    std::vector<layer_t> layers;
    std::map<std::string, std::string> layer_of_folder;
    std::map<std::string, std::set<std::string>> reach; // layer -> layers it may include (closure, itself too)
    std::map<std::string, std::set<std::string>> headers; // layer -> single headers it may include
};

std::vector<std::string> ticked(const std::string &cell)
{
    std::vector<std::string> out;
    static const std::regex tick("`([^`]+)`");
    for (auto it = std::sregex_iterator(cell.begin(), cell.end(), tick); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

// The ticked names of a cell followed by the marker " (alone)".
std::set<std::string> ticked_alone(const std::string &cell)
{
    std::set<std::string> out;
    static const std::regex tick("`([^`]+)` \\(alone\\)");
    for (auto it = std::sregex_iterator(cell.begin(), cell.end(), tick); it != std::sregex_iterator(); ++it)
        out.insert((*it)[1]);
    return out;
}

std::vector<std::string> cells(const std::string &row)
{
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 1; i < row.size(); ++i) {
        if (row[i] == '|') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += row[i];
        }
    }
    return out;
}

// Reads the table under "## Layers" whose header names the columns "layer",
// "folders" and "may include". Empty layers on a malformed table.
table_t read_table(std::istream &in)
{
    table_t t;
    std::string line;
    bool in_section = false, in_table = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) {
            in_section = line == "## Layers";
            in_table = false;
            continue;
        }
        if (!in_section)
            continue;
        if (!in_table) {
            in_table = line.rfind("| layer | folders | may include |", 0) == 0;
            continue;
        }
        if (line.rfind("|---", 0) == 0)
            continue;
        if (line.empty() || line[0] != '|')
            break;
        const auto c = cells(line);
        if (c.size() < 3)
            continue;
        const auto names = ticked(c[0]);
        if (names.empty())
            continue;
        t.layers.push_back({names[0], ticked(c[1]), ticked(c[2]), ticked_alone(c[2])});
    }
    for (const auto &l : t.layers)
        for (const auto &f : l.folders)
            t.layer_of_folder[f] = l.name;
    std::map<std::string, std::vector<std::string>> direct, alone;
    for (const auto &l : t.layers)
        for (const auto &m : l.may_include) {
            if (m.find('/') != std::string::npos)
                t.headers[l.name].insert(m);
            else
                (l.alone.count(m) != 0 ? alone : direct)[l.name].push_back(m);
        }
    // A layer reached through a name marked "(alone)" is in the reach but
    // its own row is not followed; one reached otherwise too is.
    for (const auto &l : t.layers) {
        std::set<std::string> seen{l.name}, followed{l.name};
        std::vector<std::string> todo{l.name};
        while (!todo.empty()) {
            const std::string cur = todo.back();
            todo.pop_back();
            for (const auto &n : alone[cur])
                seen.insert(n);
            for (const auto &n : direct[cur]) {
                seen.insert(n);
                if (followed.insert(n).second)
                    todo.push_back(n);
            }
        }
        t.reach[l.name] = seen;
    }
    return t;
}

struct finding_t {
    std::string where; // file:line
    std::string what;
};

// The includes of one source (given by its path from the tree's root) that
// the table does not allow.
std::vector<finding_t> check_source(const table_t &t, const std::string &path, std::istream &in)
{
    std::vector<finding_t> out;
    const std::string folder = fs::path(path).parent_path().string();
    const auto own = t.layer_of_folder.find(folder);
    if (own == t.layer_of_folder.end()) {
        out.push_back({path, "its folder " + folder + " is in no layer of the table"});
        return out;
    }
    static const std::regex inc(R"(^\s*#\s*include\s*"([^"]+)\")");
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        std::smatch m;
        if (!std::regex_search(line, m, inc))
            continue;
        const std::string target = m[1];
        const std::string target_folder = fs::path(target).parent_path().string();
        const auto theirs = t.layer_of_folder.find(target_folder);
        if (theirs == t.layer_of_folder.end())
            continue; // a generated header, a test's own header, a system header in quotes
        const auto &reach = t.reach.at(own->second);
        if (reach.count(theirs->second) != 0)
            continue;
        const auto h = t.headers.find(own->second);
        if (h != t.headers.end() && h->second.count(target) != 0)
            continue;
        out.push_back({path + ":" + std::to_string(n),
                       "includes " + target + ": layer " + own->second + " may not include layer " + theirs->second});
    }
    return out;
}

// The names of the "may include" cells that are no row below their own, as
// "layer: what": a layer placed below one it may include (its sources'
// includes of it would go up the table while the rows' names allow them), a
// single header whose folder's row is not below, or a name that is no row.
std::vector<std::string> rows_not_below(const table_t &t)
{
    std::map<std::string, size_t> place;
    for (size_t i = 0; i < t.layers.size(); ++i)
        place[t.layers[i].name] = i;
    std::vector<std::string> out;
    for (size_t i = 0; i < t.layers.size(); ++i) {
        for (const std::string &m : t.layers[i].may_include) {
            std::string layer = m;
            if (m.find('/') != std::string::npos) {
                const auto f = t.layer_of_folder.find(fs::path(m).parent_path().string());
                layer = f == t.layer_of_folder.end() ? "" : f->second;
            }
            const auto p = place.find(layer);
            if (p == place.end())
                out.push_back(t.layers[i].name + ": names " + m + ", which is in no row of the table");
            else if (p->second <= i)
                out.push_back(t.layers[i].name + ": may include " + m + ", but the row of " + layer +
                              " is not below it: move that row below " + t.layers[i].name + "'s");
        }
    }
    return out;
}

table_t the_table()
{
    std::ifstream in(std::string(VLM_SOURCE_DIR) + "/docs/architecture.md");
    return read_table(in);
}

TEST(Layers, EverySourceIncludesOnlyItsOwnLayerAndTheLayersBelow)
{
    const table_t t = the_table();
    ASSERT_GE(t.layers.size(), 10u) << "the layer table of docs/architecture.md was not found";
    const fs::path root(VLM_SOURCE_DIR);
    std::vector<finding_t> all;
    size_t files = 0;
    for (const char *top : {"lib", "runtime"}) {
        for (const auto &e : fs::recursive_directory_iterator(root / top)) {
            const auto ext = e.path().extension();
            if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c"))
                continue;
            std::ifstream in(e.path());
            const auto f = check_source(t, fs::relative(e.path(), root).string(), in);
            all.insert(all.end(), f.begin(), f.end());
            files++;
        }
    }
    EXPECT_GT(files, 300u);
    for (const auto &f : all)
        ADD_FAILURE() << f.where << ": " << f.what;
}

// The table reads top down: each row may include only rows below it, so an
// include its row allows never goes up the table. Tried on a sample first:
// a mount placed below the client it calls, a single header of a row above
// and a name of no row are found; the real table has none.
TEST(Layers, EachRowMayIncludeOnlyRowsBelowIt)
{
    std::istringstream doc("## Layers\n\n| layer | folders | may include |\n|---|---|---|\n"
                           "| `client` | `a/client` | `view` |\n"
                           "| `mount` | `a/mount` | `client` |\n"
                           "| `db` | `a/db` | `low`, `a/view/types.h`, `a/client/c.h` |\n"
                           "| `view` | `a/view` | `low`, `gone` |\n"
                           "| `low` | `a/low` | |\n");
    EXPECT_EQ(rows_not_below(read_table(doc)),
              (std::vector<std::string>{
                  "mount: may include client, but the row of client is not below it: move that row below mount's",
                  "db: may include a/client/c.h, but the row of client is not below it: move that row below db's",
                  "view: names gone, which is in no row of the table"}));

    const table_t t = the_table();
    ASSERT_GE(t.layers.size(), 10u) << "the layer table of docs/architecture.md was not found";
    for (const std::string &f : rows_not_below(t))
        ADD_FAILURE() << "docs/architecture.md, the layer table: " << f;
}

// The check itself: an include up the table, one across to a sibling, one
// under a layer marked "(alone)" and a folder missing from the table are
// found; down the table and the named single header pass.
TEST(Layers, TheCheckFindsUpwardAndSidewaysIncludes)
{
    std::istringstream doc("# x\n## Layers\n\n| layer | folders | may include |\n|---|---|---|\n"
                           "| `apex` | `a/apex` | `edge` |\n"
                           "| `edge` | `a/edge` | `mid` (alone), `side` |\n"
                           "| `top` | `a/top` | `mid`, `side` |\n"
                           "| `mid` | `a/mid`, `a/mid2` | `low`, `deep`, `a/top/one.h` |\n"
                           "| `deep` | `a/deep` | `low` |\n"
                           "| `side` | `a/side` | `low` |\n"
                           "| `low` | `a/low` | |\n\n## Next\n");
    const table_t t = read_table(doc);
    ASSERT_EQ(t.layers.size(), 7u);
    struct row_t {
        const char *path;
        const char *text;
        size_t findings;
    } rows[] = {
        {"a/mid/x.cpp", "#include \"a/low/l.h\"\n#include \"a/mid2/m.h\"\n#include <stdio.h>\n", 0},
        {"a/mid/x.cpp", "#include \"a/top/t.h\"\n", 1},
        {"a/mid/x.cpp", "#include \"a/top/one.h\"\n", 0},
        {"a/mid/x.cpp", "#include \"a/side/s.h\"\n", 1},
        {"a/top/x.cpp", "#include \"a/low/l.h\"\n#include \"a/side/s.h\"\n", 0},
        {"a/low/x.cpp", "  #  include \"a/mid/m.h\"\n", 1},
        {"a/new/x.cpp", "\n", 1},
        {"a/low/x.cpp", "#include \"build/generated/g.h\"\n", 0},
        {"a/top/x.cpp", "#include \"a/deep/d.h\"\n", 0},
        // Under the layer marked alone: its own headers, not the ones below
        // it, unless the row reaches them another way (low through side).
        {"a/edge/x.cpp", "#include \"a/mid/m.h\"\n#include \"a/mid2/m.h\"\n#include \"a/side/s.h\"\n", 0},
        {"a/edge/x.cpp", "#include \"a/low/l.h\"\n", 0},
        {"a/edge/x.cpp", "#include \"a/deep/d.h\"\n", 1},
        // and so for a layer above that reaches it through the marked row.
        {"a/apex/x.cpp", "#include \"a/mid/m.h\"\n#include \"a/low/l.h\"\n", 0},
        {"a/apex/x.cpp", "#include \"a/deep/d.h\"\n", 1},
    };
    for (const auto &r : rows) {
        std::istringstream in(r.text);
        EXPECT_EQ(check_source(t, r.path, in).size(), r.findings) << r.path << " with " << r.text;
    }
}

// The view server's request path, by the real table: the stubs include the
// operations' headers and the server's state (and what lies under the
// state), never the lookup engine's or the store's, which the operations
// reach; the store sits below the lookup engine and reaches it only
// through the core's hooks.
TEST(Layers, AStubIncludesTheOperationsButNotWhatTheyCall)
{
    const table_t t = the_table();
    ASSERT_GE(t.layers.size(), 10u) << "the layer table of docs/architecture.md was not found";
    struct row_t {
        const char *path;
        const char *include;
        size_t findings;
    } rows[] = {
        {"lib/view/server/stubs/x.cpp", "lib/view/server/ops/view_ops.h", 0},
        {"lib/view/server/stubs/x.cpp", "lib/view/server/core/view_state.h", 0},
        {"lib/view/server/stubs/x.cpp", "lib/view/server/db/tessel_db.h", 0},
        {"lib/view/server/stubs/x.cpp", "lib/view/view_xdr.h", 0},
        {"lib/view/server/stubs/x.cpp", "lib/view/server/store/view_store.h", 1},
        {"lib/view/server/stubs/x.cpp", "lib/view/server/lookup/lookup.h", 1},
        {"lib/view/server/stubs/x.cpp", "lib/view/server/lensd_x.h", 1},
        {"lib/view/server/ops/x.cpp", "lib/view/server/store/view_store.h", 0},
        {"lib/view/server/x.cpp", "lib/view/server/lookup/lookup.h", 0},
        {"lib/view/server/store/x.cpp", "lib/view/server/lookup/lookup.h", 1},
        {"lib/view/server/store/x.cpp", "lib/view/server/core/store_hooks.h", 0},
        {"lib/view/server/lookup/x.cpp", "lib/view/server/store/view_store.h", 0},
        {"lib/view/server/core/x.cpp", "lib/view/server/store/view_store.h", 1},
    };
    for (const auto &r : rows) {
        std::istringstream in(std::string("#include \"") + r.include + "\"\n");
        EXPECT_EQ(check_source(t, r.path, in).size(), r.findings) << r.path << " including " << r.include;
    }
}

// The command the build compiles a library source with (the one that sees
// only the layers below it), from the build's compile_commands.json; empty
// when the build did not list it.
std::string build_command(const std::string &source)
{
    std::ifstream in(std::string(VLM_BINARY_DIR) + "/compile_commands.json");
    const std::string command_key = "  \"command\": \"", file_key = "  \"file\": \"";
    std::string line, command;
    while (std::getline(in, line)) {
        if (line.rfind(command_key, 0) == 0) {
            command.clear();
            for (size_t i = command_key.size(); i + 2 < line.size(); ++i) // up to the closing quote and comma
                command += line[i] == '\\' ? line[++i] : line[i];
        } else if (line.rfind(file_key, 0) == 0 && line.find(source + "\"") != std::string::npos &&
                   command.find("/layers/") != std::string::npos) {
            return command;
        }
    }
    return "";
}

// The build itself: a library source that includes a header of a layer
// above it (or beside it) does not compile; one that includes its own layer
// or one below does. Each row compiles a one-line file with the flags of a
// real source of the layer.
TEST(Layers, TheBuildCompilesASourceAgainstItsOwnLayerAndTheLayersBelowOnly)
{
    struct row_t {
        const char *layer_source; // a source of the layer whose flags are used
        const char *include;
        bool compiles;
    } rows[] = {
        {"lib/ks/mem/stg.cpp", "lib/ks/msg/imsg.h", true},
        {"lib/ks/mem/stg.cpp", "lib/rpc/ks_clnt.h", false},
        {"lib/platform/credmap.cpp", "lib/rpc/ks_clnt.h", true},
        {"lib/platform/credmap.cpp", "lib/view/view_xdr.h", false},
        {"lib/view/server/db/tessel_dir.cpp", "lib/view/view_ws_types.h", true},
        {"lib/view/server/db/tessel_dir.cpp", "lib/view/view_xdr.h", false},
        {"lib/view/server/core/lensd_state.cpp", "lib/view/server/db/tessel_db.h", true},
        {"lib/view/server/core/lensd_state.cpp", "lib/view/server/ops/view_ops.h", false},
        {"lib/view/server/store/view_db_ops.cpp", "lib/view/server/core/store_hooks.h", true},
        {"lib/view/server/store/view_db_ops.cpp", "lib/view/server/lookup/lookup.h", false},
        {"lib/view/server/lookup/cache.cpp", "lib/view/server/store/view_store.h", true},
        {"lib/view/server/stubs/lensd_stubs_vob.cpp", "lib/view/server/ops/view_ops.h", true},
        {"lib/view/server/stubs/lensd_stubs_vob.cpp", "lib/view/server/db/tessel_db.h", true},
        {"lib/view/server/stubs/lensd_stubs_vob.cpp", "lib/view/server/store/view_store.h", false},
        {"lib/view/server/stubs/lensd_stubs_vob.cpp", "lib/view/server/lookup/lookup.h", false},
        {"lib/view/server/lensd_disp.cpp", "lib/view/server/lookup/lookup.h", true},
    };
    vlmtest::TempDir dir;
    for (const auto &r : rows) {
        std::string command = build_command(std::string(VLM_SOURCE_DIR) + "/" + r.layer_source);
        ASSERT_FALSE(command.empty()) << "no command for " << r.layer_source << " in compile_commands.json";
        const size_t out = command.find(" -o ");
        const size_t c = command.find(" -c ");
        ASSERT_TRUE(out != std::string::npos && c != std::string::npos && out < c) << command;
        const std::string probe = dir.path() + "/probe.cpp";
        {
            std::ofstream(probe) << "#include \"" << r.include << "\"\n";
        }
        command = command.substr(0, out) + " -fsyntax-only " + probe + " 2>&1";
        const vlmtest::RunResult res = vlmtest::run_program({"/bin/sh", "-c", command});
        EXPECT_EQ(r.compiles, res.status == 0) << r.layer_source << " including " << r.include << ":\n" << res.out;
        if (!r.compiles) {
            EXPECT_NE(res.out.find(std::string(r.include) + ": No such file"), std::string::npos) << res.out;
        }
    }
}

// The symbols of one archive as `nm -A` lists them: those its members
// define (any kind, weak ones too) and those they need (undefined, weak
// undefined too), each with the member that needs it.
struct archive_symbols_t {
    std::set<std::string> defined;
    std::set<std::string> strong;              // defined, not weak: one definition per program
    std::map<std::string, std::string> needed; // symbol -> archive:member
};

archive_symbols_t read_nm(const std::string &nm_out)
{
    archive_symbols_t a;
    std::istringstream in(nm_out);
    std::string line;
    while (std::getline(in, line)) {
        // "archive:member:[address] K symbol"; the address is blank for an undefined symbol.
        const size_t sym = line.rfind(' ');
        if (sym == std::string::npos || sym < 2 || line[sym - 2] != ' ')
            continue;
        const char kind = line[sym - 1];
        const std::string name = line.substr(sym + 1);
        if (kind == 'U' || kind == 'w' || kind == 'v') {
            a.needed.emplace(name, line.substr(0, line.find(':', line.find(':') + 1)));
        } else if (kind != 'N' && kind != 'n' && kind != 'a' && kind != '?' && kind != '-') {
            a.defined.insert(name);
            if (kind == 'T' || kind == 'D' || kind == 'B' || kind == 'R')
                a.strong.insert(name);
        }
    }
    return a;
}

// The symbols lower needs that it does not define itself and one of the
// archives above defines, as "member needs symbol".
std::vector<std::string> needs_from_above(const archive_symbols_t &lower,
                                          const std::vector<const archive_symbols_t *> &above)
{
    std::vector<std::string> out;
    for (const auto &[name, member] : lower.needed) {
        if (lower.defined.count(name) != 0)
            continue;
        for (const auto *a : above)
            if (a->defined.count(name) != 0) {
                out.push_back(member + " needs " + name);
                break;
            }
    }
    return out;
}

// The check itself, over nm's own text: a call up, a weak reference up and
// an inline function that only the upper library defines are found; a
// symbol the lower library defines itself (an inline function both emit)
// and one neither defines (the C library's) are not.
TEST(Layers, TheLinkCheckFindsWhatALowerLibraryNeedsFromAnUpperOne)
{
    const archive_symbols_t upper = read_nm("libu.a:u.o:0000000000000010 T up_call\n"
                                            "libu.a:u.o:0000000000000000 W up_inline\n"
                                            "libu.a:u.o:0000000000000000 W both_inline\n"
                                            "libu.a:u.o:0000000000000000 D up_data\n"
                                            "libu.a:u.o:                 U down_call\n");
    struct row_t {
        const char *nm;
        size_t findings;
    } rows[] = {
        {"libl.a:l.o:                 U up_call\n", 1},
        {"libl.a:l.o:                 w up_call\n", 1},
        {"libl.a:l.o:                 U up_data\n", 1},
        {"libl.a:l.o:                 U up_inline\n", 1},
        {"libl.a:l.o:0000000000000000 W both_inline\nlibl.a:m.o:                 U both_inline\n", 0},
        {"libl.a:l.o:                 U memcpy\nlibl.a:l.o:0000000000000000 T down_call\n", 0},
        {"libl.a:\nlibl.a:l.o:0000000000000000 T down_call\n", 0},
    };
    for (const auto &r : rows) {
        const auto found = needs_from_above(read_nm(r.nm), {&upper});
        EXPECT_EQ(found.size(), r.findings) << r.nm;
        if (r.findings != 0 && !found.empty()) {
            EXPECT_EQ(found[0].rfind("libl.a:l.o needs ", 0), 0u) << found[0];
        }
    }
}

// The strong symbols defined by more than one of the archives, as "symbol:
// archive archive".
std::vector<std::string> defined_twice(const std::map<std::string, archive_symbols_t> &archives)
{
    std::map<std::string, std::vector<std::string>> where;
    for (const auto &[archive, a] : archives)
        for (const std::string &name : a.strong)
            where[name].push_back(archive);
    std::vector<std::string> out;
    for (const auto &[name, list] : where)
        if (list.size() > 1) {
            std::string line = name + ":";
            for (const std::string &archive : list)
                line += " " + archive;
            out.push_back(line);
        }
    return out;
}

// The libraries of the tree as nm lists them, by name ("vlm_ks").
std::map<std::string, archive_symbols_t> tree_archives()
{
    std::map<std::string, archive_symbols_t> archives;
    for (const auto &e : fs::directory_iterator(VLM_BINARY_DIR)) {
        const std::string file = e.path().filename().string();
        if (file.rfind("libvlm_", 0) != 0 || e.path().extension() != ".a")
            continue;
        const vlmtest::RunResult res = vlmtest::run_program({VLM_NM, "-A", e.path().string()});
        EXPECT_EQ(res.status, 0) << VLM_NM << " -A " << e.path() << ":\n" << res.err;
        archives[file.substr(3, file.size() - 5)] = read_nm(res.out);
    }
    return archives;
}

// A function or object defined in two libraries is linked from whichever
// comes first: each is defined once in the tree (inline and template code,
// weak in every copy, is not counted).
TEST(Layers, NoSymbolIsDefinedInTwoLibraries)
{
    const std::map<std::string, archive_symbols_t> sample = {
        {"vlm_a", read_nm("liba.a:a.o:0000000000000010 T twice\nliba.a:a.o:0000000000000000 W inl\n")},
        {"vlm_b", read_nm("libb.a:b.o:0000000000000010 T twice\nlibb.a:b.o:0000000000000000 W inl\n"
                          "libb.a:b.o:0000000000000010 T once\n")},
    };
    EXPECT_EQ(defined_twice(sample), std::vector<std::string>{"twice: vlm_a vlm_b"});
    const auto archives = tree_archives();
    ASSERT_GE(archives.size(), 3u) << VLM_BINARY_DIR;
    for (const std::string &d : defined_twice(archives))
        ADD_FAILURE() << d;
}

// The libraries at the bottom link one way: the base library's core needs
// nothing of any other library of the tree, the RPC runtime only the core,
// and the base library's services only the two. Read at symbol level, so a
// declaration in a lower header of a function defined above, or a weak
// reference to one, is found as well as a call.
TEST(Layers, TheBottomLibrariesNeedNothingOfTheLibrariesAbove)
{
    const char *const chain[] = {"vlm_ks", "vlm_rpc", "vlm_base"}; // lowest first
    const std::map<std::string, archive_symbols_t> archives = tree_archives();
    for (size_t i = 0; i < std::size(chain); ++i) {
        const auto lower = archives.find(chain[i]);
        ASSERT_NE(lower, archives.end()) << "lib" << chain[i] << ".a is not in " << VLM_BINARY_DIR;
        EXPECT_GT(lower->second.defined.size(), 100u) << chain[i];
        std::vector<const archive_symbols_t *> above;
        for (const auto &[name, a] : archives)
            if (std::find(std::begin(chain), std::begin(chain) + i + 1, name) == std::begin(chain) + i + 1)
                above.push_back(&a);
        for (const auto &f : needs_from_above(lower->second, above))
            ADD_FAILURE() << chain[i] << ": " << f;
    }
}


// The symbols of each member of one archive's `nm -A` text, by member
// ("archive:member").
std::map<std::string, archive_symbols_t> read_nm_members(const std::string &nm_out)
{
    std::map<std::string, std::string> text;
    std::istringstream in(nm_out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second != std::string::npos)
            text[line.substr(0, second)] += line + "\n";
    }
    std::map<std::string, archive_symbols_t> out;
    for (const auto &[member, lines] : text)
        out[member] = read_nm(lines);
    return out;
}

struct member_t {
    std::string layer;
    archive_symbols_t symbols;
};

// Inside one library: a member needs a symbol that only members of layers
// it may not reach define, as "member (layer) needs symbol of layer".
std::vector<std::string> member_needs_from_above(const table_t &t, const std::map<std::string, member_t> &members)
{
    std::map<std::string, std::set<std::string>> definers; // symbol -> layers
    for (const auto &[name, m] : members)
        for (const std::string &sym : m.symbols.defined)
            definers[sym].insert(m.layer);
    std::vector<std::string> out;
    for (const auto &[name, m] : members) {
        const std::set<std::string> &reach = t.reach.at(m.layer);
        for (const auto &[sym, where] : m.symbols.needed) {
            const auto d = definers.find(sym);
            if (d == definers.end() || m.symbols.defined.count(sym) != 0)
                continue;
            if (std::none_of(d->second.begin(), d->second.end(), [&](const std::string &l) { return reach.count(l); }))
                out.push_back(name + " (" + m.layer + ") needs " + sym + " of " + *d->second.begin());
        }
    }
    return out;
}

// The view server's library is one archive of several layers: its members
// link down the table too, so a lower layer reaches an upper one by no call,
// not even through a declaration that compiles. The check is tried on a
// sample first: a store member calling the lookup engine is found, the
// engine calling the store and the tables below it is not.
TEST(Layers, TheViewServersLayersNeedNothingOfTheLayersAbove)
{
    const table_t t = the_table();
    ASSERT_TRUE(t.reach.count("store") && t.reach.count("lookup") && t.reach.count("tables"));
    const std::map<std::string, member_t> sample = {
        {"a:store.o", {"store", read_nm("a:store.o:0000 T store_fn\na:store.o:     U lookup_fn\na:store.o:     U table_fn\n")}},
        {"a:lookup.o", {"lookup", read_nm("a:lookup.o:0000 T lookup_fn\na:lookup.o:     U store_fn\n")}},
        {"a:tables.o", {"tables", read_nm("a:tables.o:0000 T table_fn\n")}},
    };
    EXPECT_EQ(member_needs_from_above(t, sample), std::vector<std::string>{"a:store.o (store) needs lookup_fn of lookup"});

    const std::string archive = std::string(VLM_BINARY_DIR) + "/libvlm_viewserver.a";
    const vlmtest::RunResult res = vlmtest::run_program({VLM_NM, "-A", archive});
    ASSERT_EQ(res.status, 0) << VLM_NM << " -A " << archive << ":\n" << res.err;
    std::map<std::string, member_t> members;
    for (auto &[member, symbols] : read_nm_members(res.out)) {
        // "archive:locate.cpp.o" comes from the one folder of the table holding locate.cpp.
        std::string source = member.substr(member.rfind(':') + 1);
        source = source.substr(0, source.size() - 2);
        std::vector<std::string> layers;
        for (const auto &[folder, layer] : t.layer_of_folder)
            if (folder.rfind("lib/view/server", 0) == 0 && fs::exists(fs::path(VLM_SOURCE_DIR) / folder / source))
                layers.push_back(layer);
        ASSERT_EQ(layers.size(), 1u) << source << " is in " << layers.size() << " folders of the view server";
        members[member] = {layers[0], std::move(symbols)};
    }
    EXPECT_GT(members.size(), 50u);
    for (const std::string &f : member_needs_from_above(t, members))
        ADD_FAILURE() << f;
}


// Whether a mangled name is the tree's own: the standard library's, the
// test framework's and the compiler's (whose instances differ in size from
// one object to the next with what each has inlined) are not.
bool own_name(const std::string &mangled)
{
    if (mangled.rfind("_Z", 0) != 0)
        return false;
    size_t at = 2;
    if (mangled.compare(at, 2, "ZN") == 0 || mangled.compare(at, 2, "ZZ") == 0)
        at += 1; // a local entity: its function's name
    else if (mangled.compare(at, 2, "TV") == 0 || mangled.compare(at, 2, "TI") == 0 || mangled.compare(at, 2, "TS") == 0 ||
             mangled.compare(at, 2, "GV") == 0 || mangled.compare(at, 2, "TH") == 0 || mangled.compare(at, 2, "TW") == 0)
        at += 2; // vtable, type information, guard, thread-local wrapper: its object's name
    if (mangled.compare(at, 1, "N") == 0)
        ++at;
    while (at < mangled.size() && std::strchr("KVrRO", mangled[at]) != nullptr)
        ++at;
    for (const char *foreign : {"S", "9__gnu_cxx", "7testing", "10__cxxabiv1"})
        if (mangled.compare(at, std::strlen(foreign), foreign) == 0)
            return false;
    return true;
}

// The tree's own weak definitions in `nm -A -S --defined-only` text, by
// symbol: the object files defining each and the size there. Weak
// definitions (inline functions, template instances, vtables, inline
// variables) are those the linker takes from any one object without a word.
std::map<std::string, std::map<std::string, unsigned long>> weak_sizes(const std::string &nm_out)
{
    std::map<std::string, std::map<std::string, unsigned long>> out;
    std::istringstream in(nm_out);
    std::string line;
    while (std::getline(in, line)) {
        // "file:address size K symbol"; a symbol without a size has one field less.
        const size_t colon = line.rfind(':', line.find(' '));
        if (colon == std::string::npos)
            continue;
        std::istringstream fields(line.substr(colon + 1));
        std::string address, size, kind, name;
        if (!(fields >> address >> size >> kind >> name) || kind.size() != 1)
            continue;
        if ((kind[0] == 'W' || kind[0] == 'V' || kind[0] == 'u') && own_name(name))
            out[name][line.substr(0, colon)] = std::stoul(size, nullptr, 16);
    }
    return out;
}

// The weak symbols two objects of one program define with different sizes,
// as "symbol: object size, object size": two classes or inline functions of
// one name in two files (outside an anonymous namespace), of which the link
// keeps one for both without a word.
std::vector<std::string> weak_size_clashes(const std::string &nm_out)
{
    std::vector<std::string> out;
    for (const auto &[name, where] : weak_sizes(nm_out)) {
        std::set<unsigned long> sizes;
        for (const auto &[object, size] : where)
            sizes.insert(size);
        if (sizes.size() < 2)
            continue;
        int status = 0;
        char *plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
        std::string line = (status == 0 && plain != nullptr ? plain : name) + ":";
        free(plain);
        for (const auto &[object, size] : where)
            line += " " + fs::path(object).filename().string() + " " + std::to_string(size) + ",";
        line.pop_back();
        out.push_back(line);
    }
    return out;
}

// The files of one test program share it: a class or inline function of the
// same name in two of them, outside an anonymous namespace, is one
// definition for both. The check is tried on a sample first, then run over
// the objects of every test program the build has made.
TEST(Layers, NoTwoFilesOfATestProgramDefineOneInlineNameDifferently)
{
    EXPECT_EQ(weak_size_clashes("d/a.o:0000000000000000 0000000000000010 W _Z5twicev\n"
                                "d/b.o:0000000000000000 0000000000000020 W _Z5twicev\n"
                                "d/a.o:0000000000000000 0000000000000008 V _ZTV4Same\n"
                                "d/b.o:0000000000000000 0000000000000008 V _ZTV4Same\n"
                                "d/a.o:0000000000000000 0000000000000010 T _Z6strongv\n"
                                "d/b.o:0000000000000000 0000000000000030 T _Z6strongv\n"
                                "d/a.o:0000000000000000 W _Z6nosizev\n"
                                "d/a.o:0000000000000000 0000000000000010 W _ZNSt6vectorIiE4sizeEv\n"
                                "d/b.o:0000000000000000 0000000000000040 W _ZNSt6vectorIiE4sizeEv\n"
                                "d/a.o:0000000000000000 0000000000000010 V _ZTV6Helper\n"
                                "d/b.o:0000000000000000 0000000000000018 V _ZTV6Helper\n"),
              (std::vector<std::string>{"twice(): a.o 16, b.o 32", "vtable for Helper: a.o 16, b.o 24"}));

    // Each program's objects as its link command names them (stale objects
    // of a file since removed may lie beside them).
    int programs = 0;
    for (const auto &e : fs::recursive_directory_iterator(std::string(VLM_BINARY_DIR) + "/tests")) {
        const std::string dir = e.path().parent_path().filename().string();
        if (e.path().filename() != "link.txt" || dir.rfind("test_", 0) != 0)
            continue;
        const fs::path cwd = e.path().parent_path().parent_path().parent_path(); // <dir>/CMakeFiles/test_x.dir
        std::vector<std::string> argv = {VLM_NM, "-A", "-S", "--defined-only"};
        std::istringstream words(vlmtest::read_file(e.path().string()));
        for (std::string w; words >> w;)
            if (w.size() > 2 && w.compare(w.size() - 2, 2, ".o") == 0)
                argv.push_back((cwd / w).lexically_normal().string());
        if (argv.size() < 6)
            continue; // one object: nothing to clash with
        ++programs;
        const vlmtest::RunResult res = vlmtest::run_program(argv);
        ASSERT_EQ(res.status, 0) << VLM_NM << " on the objects of " << dir << ":\n" << res.err;
        for (const std::string &c : weak_size_clashes(res.out))
            ADD_FAILURE() << dir.substr(0, dir.size() - 4) << ": " << c;
    }
    EXPECT_GT(programs, 10) << "the test programs of " << VLM_BINARY_DIR << " are not built";
}

} // namespace
