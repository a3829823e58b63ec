// A view whose repository is the test double, for the name-lookup tests and
// benchmark: the double's fixture (a root directory with files, directories,
// checkouts and a version-selector rule's versions), the view's compiled
// config spec, view-database contents put in before lensd starts, and lensd
// itself, which can be stopped and started again on the same view.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/ks/cred/sysutl.h"
#include "tests/cmd/lensd/lensd_lookup_client.h"
#include "tests/support/repotestd.h"
#include "tests/support/view_db_builder.h"

namespace lensdtest {

// The names in a directory that start with prefix, sorted; none when the
// directory cannot be read.
std::vector<std::string> names_in(const std::string &dir, const std::string &prefix = "");

constexpr const char *LOOKUP_REPLICA = "11111111.22223333.4444.55:55:55:55:55:55";
constexpr const char *REPO_FAMILY = "aaaaaaaa.bbbbcccc.dddd.ee:ee:ee:ee:ee:ee";
constexpr const char *NULL_OID_TEXT = "00000000.00000000.0000.00:00:00:00:00:00";

// The fixture's oid number n, as text and as an oid.
std::string oid_text(int n);
tbs_oid_t oid_num(int n);

// The oid's text.
std::string oid_str(const tbs_oid_t &o);

// The uuid's text.
std::string uuid_str(const tbs_uuid_t &u);

// Whether a and b are one oid.
bool same_oid(const tbs_oid_t &a, const tbs_oid_t &b);

// Two more replicas of a repository, their uuids with the fixture's, and a
// caller the view's files and lists do not name.
constexpr const char *REPLICA_B = "22222222.33334444.5555.66:66:66:66:66:66";
constexpr const char *REPLICA_C = "33333333.44445555.6666.77:77:77:77:77:77";
inline const tbs_uuid_t UUID_A = uuid_of(LOOKUP_REPLICA), UUID_B = uuid_of(REPLICA_B), UUID_C = uuid_of(REPLICA_C);
constexpr uint32_t OTHER_STRANGER = 4321;

// The rolemap and its policy in the repository double's records.
constexpr int ROLEMAP = 0x300, POLICY = 0x301;

// How often proc occurs in a list of procedures (LookupView::procs_since).
size_t count_of(const std::vector<int> &procs, int proc);

// The build tree's top: the home of the servers and tools the tests run.
inline const std::string BUILD_HOME = std::string(VLM_BIN_DIR) + "/..";

// Compiled config-spec rules (format 12).
namespace spec {
// An element rule: number, pattern, repository oid and prefix length (bound
// patterns), then the selector (kind and value).
std::string elem(int n, const std::string &pattern, const std::string &sel,
                 const std::string &oid = NULL_OID_TEXT, int prefix = 0);
std::string version(const std::string &text);
const std::string CHECKEDOUT = "5 0:", NONE = "14";
std::string compiled(const std::vector<std::string> &rules);
// CHECKEDOUT, then "*.none" -none, then the latest version on main.
std::string standard();
} // namespace spec

// Repository records: a directory element or file element with its main
// branch and versions (dbid + 1 the branch, dbid + 2 ... the versions,
// numbered from 0 with mtimes 1000, 2000, ...).
struct Repo {
    std::string text;
    Repo &dir(int dbid, int versions = 1, const std::string &attrs = "mode=755");
    Repo &file(int dbid, int versions = 1, const std::string &attrs = "mode=644");
    Repo &entry(int dir_ver, const std::string &name, int dbid);
    Repo &line(const std::string &l);
    Repo &checkout(int elem, int ver, const char *view = VIEW_UUID);

private:
    Repo &element(int dbid, int mtype, int ver_mtype, int versions, const std::string &attrs);
};

// The view, the double and lensd. The double's replica "a" has root
// directory element 100 (its version 102 the root directory), the branch
// type "main" (dbid 3) and the view's object (dbid 5).
class LookupView {
public:
    LookupView(const std::string &records, const std::string &compiled_spec, const std::string &replica_extra = "");
    ~LookupView();

    // Starts lensd with args before the storage directory; the ports are
    // those given, else found in the broker record.
    void launch(const std::vector<std::string> &env, const std::vector<std::string> &args, int udp_port, int tcp_port);

    std::string fixture() const;
    // Replaces the double's records and makes it read them again.
    void reload(const std::string &records);

    // Puts view-database contents in while no server runs: fn gets the
    // builder, the repository's record and the root directory's cover.
    void build_db(const std::function<void(vlmtest::ViewDbBuilder &, int32_t vob, int32_t root)> &fn);
    // A look at the view database after the server stopped.
    bool db_entry(int32_t dir, const std::string &name, int32_t *dbid, uint32_t *flags);

    // Gives the view to uid and gid with the storage mode given, and opens
    // the way to it and the host's log, so that a server started as root,
    // which takes on the owner's identity, reaches them: true when done.
    bool give_to(uint32_t uid, uint32_t gid, unsigned mode);

    // Starts lensd (found through its broker record).
    void start(const std::vector<std::string> &env = {}) { launch(env, {}, 0, 0); }
    // Starts lensd on sockets handed over to it (descriptors inherited).
    void start_on(int udp_fd, int udp_port, int tcp_fd, int tcp_port);

    // Stops lensd through procedure 2 and waits for it to end; its exit
    // status is kept (-1 when it had ended before).
    void stop();

    // Keeps a copy of the view's storage directory as it is (no server
    // running) for restore(): the cases of a test that each need the view as
    // made share one view and one double.
    void keep()
    {
        kept_ = site_.root() + "/kept";
        std::filesystem::remove_all(kept_);
        std::filesystem::copy(site_.view(), kept_, std::filesystem::copy_options::recursive);
    }
    // Stops the server, if one runs, and puts back the storage directory
    // keep() copied, without the records of the view's servers (the
    // double's stays). Throws as stop() does.
    void restore()
    {
        stop();
        std::filesystem::remove_all(site_.view());
        std::filesystem::copy(kept_, site_.view(), std::filesystem::copy_options::recursive);
        for (const std::string &f : names_in(site_.hostdata() + "/locbroker", VIEW_UUID))
            unlink((site_.hostdata() + "/locbroker/" + f).c_str());
    }

    // Set before a start: lensd runs in daemon mode, its messages going to
    // the site's view_log instead of its output.
    bool daemon_log = false;
    // Set before a start: the command lensd runs under (such as strace).
    std::vector<std::string> wrapper;

    Client &cl() { return *cl_; }
    Lensd &srv() { return *srv_; }
    vlmtest::RepoTestd &repo() { return *repo_; }
    Site &site() { return site_; }
    const std::string &stg() const { return stg_; }
    const std::string &last_output() const { return last_output_; }
    int last_exit() const { return last_exit_; }

    // The root directory through procedure 105 (kind 0 unless given).
    Answer root(uint32_t kind = 0, const std::string &residual = "", Form f = CURRENT);

    // The request log's procedures and group words from line `from` on.
    std::vector<int> procs_since(size_t from, std::vector<int> *groups = nullptr) const;
    size_t log_size() const { return repo_->log_lines().size(); }

private:
    Site site_;
    std::string stg_;
    std::string records_, replica_extra_, kept_;
    int reloads_ = 0;
    int udp_port_ = 0, tcp_port_ = 0;
    std::unique_ptr<vlmtest::RepoTestd> repo_;
    std::unique_ptr<Lensd> srv_;
    std::unique_ptr<Client> cl_;
    std::string last_output_;
    int last_exit_ = -1;
};

// A home for lensd under root: links to the build tree's entries but lib,
// whose lib/mgrs holds the type manager cp_mgr, which builds a version's
// cleartext by copying its data; the home's path (empty when a step failed).
std::string make_mgr_home(const std::string &root);

// The view database's dumper as installed.
std::string db_dumper();

// The dump the dumper makes of a stopped view's database, without its
// version line; the dump files are removed again.
std::string db_dump(LookupView &v);

} // namespace lensdtest
