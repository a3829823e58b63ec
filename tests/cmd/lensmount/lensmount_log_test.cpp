// The mount's daemon keeps a log where the servers keep theirs: mount_log
// in the host data's log directory, each line dated and naming the view
// and the daemon's pid. What it logs: its start, a connection to the
// server made anew (a lensd restarted), an answer of the server's it
// refuses, and a storage put in the place of one it opened that it does
// not follow.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cmd/lensmount/lensmount_relay.h"

namespace {

using mounttest::MountedView;
using mounttest::Relay;
using mounttest::RelayReply;
using vlmtest::has;

// lensmount without -f, as mount(8) and the unit run it, on m's mount
// point (m's own mount taken away first), with options: its status, its
// standard error in *err. The daemon it leaves goes with the mount,
// which m takes away when it goes.
int mount_in_background(MountedView &m, const std::vector<std::string> &options, std::string *err)
{
    if (m.pid() > 0)
        m.unmount();
    std::vector<std::string> argv{vlmtest::program_path("lensmount")};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"test_view", m.mnt()});
    const vlmtest::RunResult r = vlmtest::run_program(argv, m.env());
    *err = r.err;
    return r.status;
}

// The mount's log on m's host.
std::string mount_log(MountedView &m) { return vlmtest::read_file(m.view().site().hostdata() + "/log/mount_log"); }

// Lines of text that are not in the servers' dated form: the time, the
// view and the writer's pid before the message.
std::string undated_lines(const std::string &text)
{
    static const std::regex dated(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z view test_view pid \d+ .+)");
    std::istringstream in(text);
    std::string bad;
    for (std::string line; std::getline(in, line);)
        if (!std::regex_match(line, dated))
            bad += line + "\n";
    return bad;
}

constexpr uint32_t P_LOOKUP = 107;

TEST(LensMountLog, StartReconnectionAndAStorageNotFollowedAreLoggedDated)
{
    SKIP_WITHOUT_FUSE();
    MountedView m;
    ASSERT_EQ(0, m.sh("echo kept > kept").status) << m.err();
    std::string err;
    ASSERT_EQ(0, mount_in_background(m, {"-o", "entry_timeout=0,attr_timeout=0"}, &err)) << err;
    ASSERT_TRUE(mounttest::live_mount(m.mnt())) << err;
    EXPECT_TRUE(has(mount_log(m), ": view test_view mounted on " + m.mnt() + "\n")) << mount_log(m);

    // The server restarted: the next call makes its connection anew.
    m.view().stop();
    m.view().start(m.env());
    EXPECT_EQ(mounttest::README_TEXT, vlmtest::read_file(m.a() + "/README")) << mount_log(m);
    EXPECT_TRUE(has(mount_log(m), "lensmount: Warning: a connection to the server of view test_view was made anew"))
        << mount_log(m);

    // Another view's storage put at the view's registered name, while the
    // view's server goes on in the directory it opened: the mount does not
    // follow, says why, and reads its files where the server keeps them.
    const std::string view = m.view().site().view();
    ASSERT_EQ(0, rename(view.c_str(), (view + ".aside").c_str()));
    ASSERT_EQ(0, mkdir(view.c_str(), 0755));
    const std::string other = "0bad0bad.11112222.3333.44:44:44:44:44:44";
    std::string def = vlmtest::read_file(view + ".aside/.view");
    const size_t line2 = def.find('\n') + 1;
    def.replace(line2, def.find('\n', line2) - line2, other);
    vlmtest::write_file(view + "/.view", def);
    EXPECT_EQ("kept\n", vlmtest::read_file(m.a() + "/kept")) << mount_log(m);
    EXPECT_TRUE(has(mount_log(m), "the storage " + view + " of the view of mount test_view was removed or replaced, "
                                  "and what stands at its name now is not followed: it holds another view (uuid " +
                                  other + ")"))
        << mount_log(m);
    ASSERT_EQ(0, rename(view.c_str(), (view + ".other").c_str()));
    ASSERT_EQ(0, rename((view + ".aside").c_str(), view.c_str()));

    EXPECT_EQ("", undated_lines(mount_log(m))) << mount_log(m);
}

TEST(LensMountLog, AnAnswerRefusedIsLogged)
{
    SKIP_WITHOUT_FUSE();
    MountedView m(true);
    Relay relay(m.view().srv().tcp());
    m.unmount();
    mounttest::record_tcp_port(m.view().srv().record_file(), relay.port());
    std::string err;
    ASSERT_EQ(0, mount_in_background(m, {"-o", "entry_timeout=0,attr_timeout=0"}, &err)) << err;
    relay.set([&](uint32_t proc, const rpcw::bytes &, const rpcw::bytes &reply) {
        return RelayReply{RelayReply::WHOLE, proc == P_LOOKUP ? mounttest::with_status(reply, 600) : reply};
    });
    struct stat st {};
    EXPECT_NE(0, stat((m.a() + "/README").c_str(), &st));
    EXPECT_EQ(EIO, errno);
    relay.set(nullptr);
    EXPECT_TRUE(has(mount_log(m), "lensmount: Warning: the server of view test_view answered lookup with status "
                                  "600, which the view protocol does not define: the call answers EIO"))
        << mount_log(m);
    EXPECT_EQ("", undated_lines(mount_log(m))) << mount_log(m);
}

} // namespace
