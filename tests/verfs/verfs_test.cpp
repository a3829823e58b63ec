// The verfs control interface, driven through the stand-in control devices.
//
// The host-data directory and the device table are per process; CTest runs
// every test in a process of its own, and a second such test in one run of
// this program is skipped.
#include "lib/verfs/verfs.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/proc/ks_product.h"
#include "lib/tbs/tbs_status.h"
#include "tests/support/hostdata_fixture.h"
#include "tests/support/testutil.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Only this opening part of the message is matched, as a substring, so the tests do not depend on
// what follows the comma.
const char kNotInstalled[] = "The VERFS file system is not installed or not loaded,";

using Verfs = vlmtest::VerfsDeviceTest;

TEST_F(Verfs, NotInstalledSaidOncePerRunOfFailures)
{
    int st = 0;
    CaptureStderr();
    for (int i = 0; i < 3; i++) {
        // Clearing the status on each pass proves that every failure sets it, also those that
        // print nothing.
        st = 0;
        EXPECT_EQ(verfs_view_root_open_sil(&st, 0), nullptr);
        EXPECT_EQ(st, TBS_ST_NOT_OBJECT);
    }
    std::string err = GetCapturedStderr();
    size_t first = err.find(kNotInstalled);
    ASSERT_NE(first, std::string::npos) << err;
    // Searching from one past the first match finds a second copy if there is one.
    EXPECT_EQ(err.find(kNotInstalled, first + 1), std::string::npos) << "said more than once:\n" << err;
    EXPECT_NE(err.find("not a Vellum object"), std::string::npos) << err;

    // A success resets the count; the next failure is said again.
    make_dev(0, "");
    verfs_handle_t *h = verfs_view_root_open_sil(&st, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(verfs_view_root_close(h), 0);
    // With the device gone again, the next open fails as it did at the start.
    unlink(dev(0).c_str());
    CaptureStderr();
    EXPECT_EQ(verfs_view_root_open_sil(&st, 0), nullptr);
    EXPECT_EQ(verfs_view_root_open_sil(&st, 1), nullptr);
    err = GetCapturedStderr();
    first = err.find(kNotInstalled);
    EXPECT_NE(first, std::string::npos);
    // The two failures above share one message, the count having started afresh at the successful
    // open.
    EXPECT_EQ(err.find(kNotInstalled, first + 1), std::string::npos);

    // The plain forms never speak.
    CaptureStderr();
    EXPECT_EQ(verfs_view_root_open_type(0, &st), nullptr);
    // A type out of range such as 5 is an ordinary failure here, with a null handle and a status,
    // whereas tbs_view_root_type dies on one.
    EXPECT_EQ(verfs_view_root_open_type(5, &st), nullptr);
    EXPECT_EQ(st, TBS_ST_NOT_OBJECT);
    EXPECT_EQ(GetCapturedStderr(), "");
}

// Opens of the same root are counted on one shared handle, and the descriptor goes with the last
// close.
TEST_F(Verfs, TwoOpensShareOneDescriptor)
{
    make_dev(0, "viewtag_dir=/view\n");
    int st = -5;
    verfs_handle_t *h1 = verfs_view_root_open(&st);
    ASSERT_NE(h1, nullptr);
    EXPECT_EQ(st, 0);
    // 77 is no result of an open, so finding it afterwards proves that the second open wrote
    // nothing.
    int st2 = 77;
    verfs_handle_t *h2 = verfs_view_root_open_no_inherit(&st2);
    EXPECT_EQ(h2, h1);
    EXPECT_EQ(st2, 77) << "sharing leaves the status alone";
    // The number is saved because the last close sets the handle's own copy to -1.
    int fd = h1->fd;
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(verfs_view_root_close(h1), 0);
    // The handle may still be read after a close: it is not freed, only its descriptor changes.
    EXPECT_EQ(h1->fd, fd);
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "first close keeps the descriptor";
    EXPECT_EQ(verfs_view_root_close(h2), 0);
    EXPECT_EQ(h1->fd, -1);
    // Asking the system shows that the descriptor was really closed and not just forgotten; errno
    // is checked next, before another call can change it.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(verfs_view_root_close(h1), TBS_ST_EINVAL) << "a close with no open left";
}

TEST_F(Verfs, DisabledBySwitch)
{
    // The device exists, so the failures below come from the switch and not from a missing device.
    make_dev(0, "");
    setenv("NORVIK_NO_VERFS", "TRUE", 1);
    int st = 0;
    CaptureStderr();
    EXPECT_EQ(verfs_view_root_open_sil(&st, 0), nullptr);
    EXPECT_EQ(verfs_view_root_open_any(&st, 0), nullptr);
    EXPECT_EQ(st, TBS_ST_NOT_OBJECT);
    // Being switched off is no fault to report, so even the form that spoke about a missing device
    // stays quiet.
    EXPECT_EQ(GetCapturedStderr(), "");
    // The value is compared with case: "true" does not switch anything off, and the open succeeds.
    setenv("NORVIK_NO_VERFS", "true", 1);
    verfs_handle_t *h = verfs_view_root_open_sil(&st, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(verfs_view_root_close(h), 0);
}

TEST_F(Verfs, AnyFallsBackToAutomaticViews)
{
    // Only the automatic-view device exists, so the first choice has to fail, and without a
    // message.
    make_dev(1, "");
    int st = -1;
    CaptureStderr();
    verfs_handle_t *h = verfs_view_root_open_any(&st, 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(h->vrtype, AUVWROOT);
    // The plain close accepts only the dynamic-view entry. Its refusal leaves this handle open, so
    // the close by either type still finds it.
    EXPECT_EQ(verfs_view_root_close(h), TBS_ST_EINVAL) << "not the dynamic-view entry";
    EXPECT_EQ(verfs_view_root_close_any(h), 0);
    EXPECT_EQ(h->fd, -1);
}

TEST_F(Verfs, CommandsThroughTheDevice)
{
    // Besides its answers, the device is told to refuse command 3, which is tried further down.
    make_dev(0, "viewtag_dir=/view\nvxsuffix=@@\nviewtag=alpha\nviewtag=beta\nrefuse=3\n");
    setenv("TRACE_VERBOSITY", "3", 1);
    setenv("TRACE_SUBSYS", "verfs", 1);
    int st = 0;
    verfs_handle_t *h = verfs_view_root_open(&st);
    ASSERT_NE(h, nullptr);

    char text[256] = "";
    verfs_pn_t data;
    memset(&data, 0, sizeof data);
    // The three values are the buffer, the length in use and the capacity. The command fills the
    // buffer and sets the length to 5 for "/view", not counting the terminator.
    data.str = {text, 0, sizeof text};
    verfs_pn_t none;
    memset(&none, 0, sizeof none);
    // Starting from -1, the zeros expected later have to be written by the call.
    int err = -1, status = -1;
    CaptureStderr();
    EXPECT_EQ(verfs_cmd(h, &err, &status, VERFS_CMD_GET_VIEWTAG_DIR, 0, &none, &data, sizeof data), 0);
    std::string trace = GetCapturedStderr();
    EXPECT_EQ(err, 0);
    EXPECT_STREQ(text, "/view");
    EXPECT_EQ(data.str.len, 5u);
    EXPECT_NE(trace.find("verfs_cmd called; cmd=GET_VIEWTAG_DIR (11), pname=(null)"), std::string::npos) << trace;

    // Removing a view tag, as the view server does when it exits.
    char tag[] = "alpha";
    // The length 5 leaves out the terminating null, while the capacity 6 includes it.
    verfs_strbuf_t tagbuf = {tag, 5, 6};
    verfs_mcb_t block;
    memset(&block, 0, sizeof block);
    block.cmd = VERFS_CMD_RMVIEWTAG;
    block.flags = 2;
    block.data_len = sizeof tagbuf;
    block.data = &tagbuf;
    // The block carries the command's own status, apart from err, which tells whether the ioctl
    // itself went through.
    block.status = -1;
    CaptureStderr();
    verfs_mcb_cmd(h, &block, &err);
    trace = GetCapturedStderr();
    EXPECT_EQ(err, 0);
    EXPECT_EQ(block.status, 0);
    EXPECT_NE(trace.find("verfs_mcb_cmd called; cmd=RMVIEWTAG (8), pname=(null)"), std::string::npos) << trace;
    std::string left = vlmtest::read_file(dev(0));
    EXPECT_EQ(left.find("viewtag=alpha"), std::string::npos);
    EXPECT_NE(left.find("viewtag=beta"), std::string::npos);
    block.status = -1;
    verfs_mcb_cmd(h, &block, &err);
    EXPECT_EQ(err, 0);
    // The tag is already gone: the ioctl still succeeds, and only the command's status reports
    // ENOENT.
    EXPECT_EQ(block.status, ENOENT);

    // A refused command fails the ioctl; an unknown one gets a status.
    EXPECT_EQ(verfs_cmd(h, &err, &status, 3, 0, nullptr, nullptr, 0), status);
    EXPECT_EQ(err, EIO);
    CaptureStderr();
    char pn_text[] = "/some/path";
    verfs_pn_t pn;
    memset(&pn, 0, sizeof pn);
    pn.str = {pn_text, (uint32_t)strlen(pn_text), sizeof pn_text};
    // 70 and 0 lie on either side of the named commands. Both still reach the device, which
    // answers EINVAL, and the trace calls them invalid.
    EXPECT_EQ(verfs_cmd(h, &err, &status, 70, 0, &pn, nullptr, 0), EINVAL);
    EXPECT_EQ(verfs_cmd(h, &err, &status, 0, 0, &none, nullptr, 0), EINVAL);
    trace = GetCapturedStderr();
    // err held EIO from the refused command, so 0 shows that it was written anew.
    EXPECT_EQ(err, 0);
    EXPECT_NE(trace.find("cmd=(invalid) (70), pname=/some/path"), std::string::npos) << trace;
    EXPECT_NE(trace.find("cmd=(invalid) (0), pname=(null)"), std::string::npos) << trace;
    EXPECT_EQ(verfs_view_root_close(h), 0);
}

// Commands count from 1 and the table from 0, so command 8, RMVIEWTAG, is entry 7 and command 11
// is entry 10.
TEST(VerfsNames, CommandTable)
{
    EXPECT_STREQ(verfs_cmd_names[0], "GET_VIEWINFO");
    EXPECT_STREQ(verfs_cmd_names[7], "RMVIEWTAG");
    EXPECT_STREQ(verfs_cmd_names[10], "GET_VIEWTAG_DIR");
    EXPECT_STREQ(verfs_cmd_names[19], "GET_VXSUFFIX");
    EXPECT_STREQ(verfs_cmd_names[59], "COMPUTE_CACHE_DEFAULTS(WIN32_ONLY)");
    EXPECT_STREQ(verfs_cmd_names[62], "DISABLE_PVIEW_STATS");
    EXPECT_STREQ(verfs_cmd_names[63], "(empty)");
    // The ioctl number includes the size of its argument block, which grows with the pointers:
    // 0x2c is 44 bytes with 4-byte pointers and 0x40 is 64 bytes otherwise. A changed block layout
    // would therefore change the number.
    EXPECT_EQ((unsigned long)VERFS_IOCTL, sizeof(void *) == 4 ? 0xc02c4d65ul : 0xc0404d65ul);
}

} // namespace
