// A test client of the promote server: a sample view owned by a user of its
// own, repository storages with their identity files and registry tag
// records, a real hoistd process, and promote protocol calls over TCP on
// loopback through the protocol's own XDR routines.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "lib/promote/xdr_promote.h"
#include "tests/cmd/lensd/lensd_client.h"

namespace hoistdtest {

using namespace lensdtest;

// The view's owner, and a user who is neither the owner nor root.
constexpr uint32_t OWNER = 4444;
constexpr uint32_t NOBODY_ELSE = STRANGER;

// Gives a tree to a user, links included.
inline void give(const std::string &path, uint32_t uid)
{
    if (lchown(path.c_str(), uid, uid) != 0) throw std::runtime_error("chown failed: " + path);
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
    for (const auto &e : std::filesystem::recursive_directory_iterator(path))
        if (lchown(e.path().c_str(), uid, uid) != 0) throw std::runtime_error("chown failed: " + e.path().string());
}

// A repository storage directory holding the identity files of replica
// `stored`, registered under the tag record of `replica` with mntopts.
inline void make_repo(const Site &site, const std::string &dir, const char *replica, const char *stored,
                      const std::string &mntopts = "")
{
    std::filesystem::create_directories(dir);
    vlmtest::write_file(dir + "/replica_uuid", std::string(stored) + "\n");
    vlmtest::write_file(dir + "/vob_oid", "99999999.88887777.6666.55:44:33:22:11:00\n");
    std::filesystem::create_directories(site.hostdata() + "/rgy/vob_tag");
    vlmtest::write_file(site.hostdata() + "/rgy/vob_tag/" + replica, dir + "\n" + mntopts + "\n");
}

// A promote protocol caller over one TCP connection.
class Promote {
public:
    explicit Promote(int port) : cl_(0, port)
    {
        cl_.prog = PROMOTE_PROGRAM;
        cl_.vers = PROMOTE_VERSION;
        cl_.uid = OWNER;
    }
    Client &raw() { return cl_; }

    promote_hdr_req_t hdr()
    {
        return promote_hdr_req_t{(uint32_t)time(nullptr), next_++};
    }

    // Procedure 1: the whole reply (throws when not accepted).
    promote_contact_reply_t contact(uint32_t version)
    {
        promote_contact_req_t req{hdr(), version};
        promote_contact_reply_t rep{};
        const rpcw::reply_t r = cl_.call(TCP, PROMOTE_PROC_CONTACT, xdr_promote_contact_req_t, &req,
                                         xdr_promote_contact_reply_t, &rep);
        if (r.reply_stat != 0 || r.accept_stat != 0) throw std::runtime_error("contact not accepted");
        return rep;
    }

    // Procedure 2: the status, or -1 when the call was not accepted.
    int exit()
    {
        promote_null_req_t req{hdr()};
        promote_null_reply_t rep{};
        const rpcw::reply_t r = cl_.call(TCP, PROMOTE_PROC_SERVER_EXIT, xdr_promote_null_req_t, &req,
                                         xdr_promote_null_reply_t, &rep);
        return r.accept_stat == 0 ? rep.hdr.status : -1;
    }

    // Procedure 4: the status, or -1 when the call was not accepted.
    int copy(const std::string &src, const char *replica, const std::string &dest)
    {
        promote_copy_do_req_t req{};
        req.hdr = hdr();
        req.src = const_cast<char *>(src.c_str());
        req.replica_uuid = uuid_of(replica);
        req.dest = const_cast<char *>(dest.c_str());
        promote_null_reply_t rep{};
        const rpcw::reply_t r = cl_.call(TCP, PROMOTE_PROC_COPY_DO, xdr_promote_copy_do_req_t, &req,
                                         xdr_promote_null_reply_t, &rep);
        return r.accept_stat == 0 ? rep.hdr.status : -1;
    }

private:
    Client cl_;
    uint32_t next_ = 1;
};

} // namespace hoistdtest
