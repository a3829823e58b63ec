// A snapshot view to load from the repository test double: the double's
// directory "src" with files of one or several versions whose cleartexts
// are built by copying their data, a file whose branch "dev" has only its
// version 0, a file checked out to the view and a symbolic link; the
// compiled spec with a load rule of the repository, whose pins choose other
// versions of single names; lensd started with a home holding the type
// manager.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/cmd/lensd/lensd_ws_client.h"

namespace lensdtest {

// The fixture's dbids. Each file element E has its main branch E + 1 and
// versions E + 2, ... numbered from 0 (data src/v<dbid>, "version <dbid>\n",
// mtimes 1000, 2000, ...).
namespace wsfix {
constexpr int ELTYPE = 50, DEV = 4;
constexpr int SRC = 400, SRC_VER = 402; // directory "src" and its version
constexpr int A = 200;                  // a.c: versions 202, 203, 204
constexpr int B = 210, C = 220, D = 230; // b.c, c.c, d.c: one version each
constexpr int BVZ = 240;                 // bvz.c: main 242, 243; dev (245) 246, its version 0
constexpr int BVZ_DEV = 245, BVZ_DEV_VER = 246;
constexpr int CO = 250, CO_VER = 253;    // co.c: version 252; 253 checked out to the view
constexpr int LINK = 300;                // ln -> a.c
constexpr const char *LINK_TEXT = "a.c";
// The files of src, in directory order (the link and the directory aside).
inline const std::vector<std::pair<std::string, int>> &files()
{
    static const std::vector<std::pair<std::string, int>> f{{"a.c", A}, {"b.c", B}, {"c.c", C}, {"d.c", D},
                                                            {"bvz.c", BVZ}, {"co.c", CO}};
    return f;
}
std::string bytes(int ver);
} // namespace wsfix

namespace spec {
// CHECKEDOUT, the pins (name and version-selector text, in order), "*.none"
// -none, the latest version on main, then the load rule of the repository.
std::string ws_load(const std::vector<std::pair<std::string, std::string>> &pins = {});
} // namespace spec

// The double's records for the view (a file version line per version).
class WsRecords {
public:
    WsRecords();
    WsRecords &line(const std::string &l);
    const std::string &text() const { return r_.text; }
    const std::vector<int> &versions() const { return versions_; }

private:
    static std::string bytes(int ver) { return wsfix::bytes(ver); }
    WsRecords &file(int dbid, int versions = 1);
    WsRecords &version(int ver, int branch, int num, int mtime);
    Repo r_;
    std::vector<int> versions_;
};

// The snapshot view over WsRecords, lensd started with the manager's home;
// root and src are the handles of the repository root and of src.
class WsView {
public:
    explicit WsView(const WsKind &kind = {}, const std::string &compiled_spec = spec::ws_load());

    // Starts lensd and finds the handles (throws when they are not found).
    void start(std::vector<std::string> env = {});
    // The environment lensd runs with: env and the manager's home.
    std::vector<std::string> lensd_env(std::vector<std::string> env = {}) const;
    // Finds root and src in the running lensd (throws when they are not found).
    void find_handles();
    void restart(const std::vector<std::string> &env = {});

    // A load request for a name of src (load flag 0x2, no copy).
    LoadRequest in_src(const std::string &leaf, uint32_t session) const;

    // A build session with an update session begun in it by "tester"; 0
    // when either is refused. The build session has flags 0x2 (the spec is
    // evaluated afresh) and 0x4 (checkouts frozen for loading, and names
    // cached from loaded answers not taken for fresh ones).
    uint32_t begin(uint32_t flags = 0x2);

    Client &cl() { return v.cl(); }

    WsRecords recs;
    LookupView v;
    std::string home;
    view_fhandle_t root{}, src{};

private:
    void write_data();
};

} // namespace lensdtest
