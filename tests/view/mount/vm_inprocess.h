// The mount in process, shared by the room's tests: a mount of the fake
// server's view behind a fake kernel channel, the mount's clock driven by
// hand, and another process's request played while the server holds its
// call.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/view/mount/vm_nodes.h"
#include "tests/support/clocks.h"
#include "tests/support/testutil.h"
#include "tests/view/mount/vm_fake_kernel.h"
#include "tests/view/mount/vm_fake_server.h"

namespace vmtest {

// A mount of the fake server's view, its repository tagged /vobs/t, with
// its view storage in a temporary directory, and a kernel to ask it.
class InProcessMount : public ::testing::Test {
protected:
    static constexpr double ENTRY_S = 7, ATTR_S = 3; // unlike, so that a reply shows which it took

    static double secs(uint64_t s, uint32_t ns) { return (double)s + ns / 1e9; }
    static double entry_life(const kreply_t &r)
    {
        return secs(r.as<fuse_entry_out>().entry_valid, r.as<fuse_entry_out>().entry_valid_nsec);
    }
    static double attr_life_of_entry(const kreply_t &r)
    {
        return secs(r.as<fuse_entry_out>().attr_valid, r.as<fuse_entry_out>().attr_valid_nsec);
    }
    static double attr_life(const kreply_t &r)
    {
        return secs(r.as<fuse_attr_out>().attr_valid, r.as<fuse_attr_out>().attr_valid_nsec);
    }

    void SetUp() override
    {
        vmount_options_t o = vmount_default_options();
        o.entry_timeout = ENTRY_S;
        o.attr_timeout = ATTR_S;
        vmc_storage_t stg;
        ASSERT_EQ(vmc_storage_open(dir_.path().c_str(), nullptr, &stg), 0);
        vm::repo_t r;
        r.uuid = server_.vob();
        r.tag = "/vobs/t";
        r.host = "localhost";
        r.storage = dir_.path();
        std::vector<std::unique_ptr<vm::vm_conn_t>> conns;
        conns.push_back(std::make_unique<FakeConn>(&server_));
        conns.push_back(std::make_unique<FakeConn>(&server_));
        m_ = vm::vm_mount_make(o, "fake", std::move(conns), stg, {r});
        server_.storage_at(dir_.path()); // a removed file's container goes with it
        k_ = std::make_unique<FakeKernel>(vmount_ops(), m_);
    }
    void TearDown() override
    {
        k_.reset();
        vmount_close(m_);
    }

    // The repository root's number, looked up as the kernel does.
    uint64_t repo_root()
    {
        const uint64_t vobs = k_->lookup(FUSE_ROOT_ID, "vobs").as<fuse_entry_out>().nodeid;
        return k_->lookup(vobs, "t").as<fuse_entry_out>().nodeid;
    }
    // A view-private directory in directory parent (the repository root by
    // default).
    uint32_t view_dir(const std::string &name, uint32_t parent = 1)
    {
        fobj_t o;
        o.parent = parent;
        o.name = name;
        o.type = TBS_FTYPE_DIR;
        o.mode = 0755;
        return server_.add(o);
    }
    // A file in directory parent (the repository root by default) with a
    // container holding text.
    uint32_t file(const std::string &name, const std::string &text, bool cacheable = true, uint32_t parent = 1)
    {
        fobj_t o;
        o.parent = parent;
        o.name = name;
        o.size = text.size();
        o.cacheable = cacheable;
        o.container = "c_" + name;
        std::ofstream(dir_ / o.container) << text;
        return server_.add(o);
    }
    std::string container(const std::string &name)
    {
        std::ifstream in(dir_ / ("c_" + name));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool has_node(uint64_t ino)
    {
        vm::mount_lock_t g(m_->mu);
        return vm::find_node(m_, ino) != nullptr;
    }

    // Another process's request, run in a thread of its own while the
    // server holds its call (FakeServer::hold_next).
    struct other_t {
        FakeServer *server = nullptr;
        std::thread t;
        std::atomic<bool> done{false};
        kreply_t reply;
        ~other_t()
        {
            if (t.joinable()) {
                server->release();
                t.join();
            }
        }
    };
    // Starts request as another process and returns once the server holds
    // its call of proc, answered but not yet handed back: false when the
    // request ended without that call.
    bool start_held(uint32_t proc, std::function<kreply_t()> request, other_t *o)
    {
        o->server = &server_;
        server_.hold_next(proc);
        o->t = std::thread([this, o, request] {
            o->reply = request();
            o->done = true;
            server_.poke();
        });
        return server_.wait_held([o] { return o->done.load(); });
    }
    // Hands the held call its answer: the other process's reply.
    kreply_t finish(other_t *o)
    {
        server_.release();
        o->t.join();
        return o->reply;
    }
    // What a read of fh (open on ino) gives from the start.
    std::string read_all(uint64_t ino, uint64_t fh)
    {
        const kreply_t r = k_->read(ino, fh, 0, 4096);
        return std::string(r.body.begin(), r.body.end());
    }

    vlmtest::TempDir dir_;
    vlmtest::HandClock clock_{1000};
    FakeServer server_;
    vmount_t *m_ = nullptr;
    std::unique_ptr<FakeKernel> k_;
};

} // namespace vmtest
