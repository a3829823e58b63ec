// The file-server stand-in on a real storage directory: control words,
// paths held below the storage, the store's temporary name, the call log,
// and the abort on a handle freed twice or never given.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/platform/locbroker.h"
#include "lib/platform/tbs_platform.h"
#include "lib/platform/vlfs.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/proc/ks_product.h"
#include "tests/platform/platform_host_data.h"

namespace {

using vlmtest::read_file;
using vlmtest::write_file;

// The same text is parsed into the uuid given to the calls and names the control file and the log
// under vlfs/, so all three must stay in step.
const char *const UUID = "11111111.22223333.4444.55:55:55:55:55:55";

// Each test gets a storage directory, a local directory and host data of its own, filled by SetUp
// before the body runs.
class Vlfs : public testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp and the test body is not run, so a machine that already
        // has such a directory reports a skip, not a failure.
        for (const char *d : hostdata_dirs)
            if (fileutl_exists(d, 0))
                GTEST_SKIP() << d << " exists and would be the host-data directory";
        ASSERT_EQ(0, tbs_str_to_uuid(UUID, &uuid));
        ASSERT_EQ(0, mkdir((stg / "pool").c_str(), 0755));
        ASSERT_EQ(0, mkdir((host / "vlfs").c_str(), 0755));
        write_file(stg / "pool/data", "stored\n");
        write_file(local / "in", "local\n");
    }
    void control(const std::string &words) { write_file(host / ("vlfs/" + std::string(UUID)), words); }
    std::string control_text() const { return read_file(host / ("vlfs/" + std::string(UUID))); }
    std::string log() const { return read_file(host / ("vlfs/" + std::string(UUID) + ".log")); }
    // The names of the handles the log says were given, in order.
    std::vector<std::string> handles_given() const
    {
        std::vector<std::string> out;
        const std::string text = log();
        for (size_t at = text.find("get_handle "); at != std::string::npos; at = text.find("get_handle ", at + 1)) {
            // A failed get_handle line carries no " h=", so the search runs on into a later line.
            // Comparing with the end of this line drops that match, which would otherwise count a
            // handle from a store or free line.
            const size_t h = text.find(" h=", at), end = text.find('\n', at);
            // The name is cut at the next space, so this relies on another field following h= on a
            // get_handle line.
            if (h != std::string::npos && h < end)
                out.push_back(text.substr(h + 3, text.find(' ', h + 3) - (h + 3)));
        }
        return out;
    }
    vlfs_handle_t get()
    {
        // EXPECT does not stop the test, so a failed call comes back to the caller as null.
        vlfs_handle_t h = nullptr;
        EXPECT_EQ(0, vlfs_get_handle_flags("somehost", &uuid, stg.path().c_str(), 0, 0, &h));
        return h;
    }
    // Only "." and ".." are left out; other dot names are kept, since the store's temporaries
    // begin with ".vlfs". A directory that cannot be opened gives an empty list, the same as an
    // empty one.
    std::vector<std::string> names(const std::string &d) const
    {
        std::vector<std::string> out;
        if (DIR *dp = opendir(d.c_str())) {
            while (dirent *e = readdir(dp))
                if (e->d_name[0] != '.' || (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0))
                    out.push_back(e->d_name);
            closedir(dp);
        }
        return out;
    }
    platformtest::SharedHostData host;
    tbs_uuid_t uuid{};
    vlmtest::TempDir stg, local;
};

TEST_F(Vlfs, ControlWordsDriveHandlesAndTransfers)
{
    vlfs_handle_t h = get();
    ASSERT_NE(nullptr, h);
    // Starts at a value other than the expected 0, so the check proves that the call wrote it.
    uint32_t attr = 9;
    EXPECT_EQ(0, vlfs_get_attribute(h, &attr));
    EXPECT_EQ(0u, attr);

    // busy N answers the next N transfers 1033, counted down in the file.
    control("unshared\nbusy 2\n");
    // Reading the attribute uses up no busy answer: the count is still 2 here, the store takes it
    // to 1, the retrieve uses the last one, and the second store goes through.
    EXPECT_EQ(0, vlfs_get_attribute(h, &attr));
    EXPECT_EQ((uint32_t)VLFS_ATTR_UNSHARED, attr);
    EXPECT_EQ(TBS_ST_OK_WITH_EXCEPTION, vlfs_store_file(h, (local / "in").c_str(), "pool/x", nullptr));
    EXPECT_EQ("unshared\nbusy 1\n", control_text());
    EXPECT_EQ(TBS_ST_OK_WITH_EXCEPTION, vlfs_retrieve_file(h, "pool/data", (local / "out").c_str(), nullptr));
    EXPECT_EQ(0, vlfs_store_file(h, (local / "in").c_str(), "pool/x", nullptr));
    EXPECT_EQ("local\n", read_file(stg / "pool/x"));

    // stale: the handles given so far fail their contact; new ones do not.
    control("stale\n");
    // This contact also consumes the word, leaving the control file empty. The new handle is taken
    // only afterwards, and the old one goes on failing although the word is gone.
    EXPECT_EQ(TBS_ST_TIMEOUT, vlfs_contact(h, 1));
    EXPECT_EQ("", control_text());
    vlfs_handle_t fresh = get();
    EXPECT_EQ(0, vlfs_contact(fresh, 1));
    EXPECT_EQ(TBS_ST_TIMEOUT, vlfs_contact(h, 1));

    // down: no handle, contacts and transfers fail.
    control("down\n");
    vlfs_handle_t none = nullptr;
    EXPECT_EQ(TBS_ST_TIMEOUT, vlfs_get_handle_flags("somehost", &uuid, stg.path().c_str(), 0, 1, &none));
    EXPECT_EQ(nullptr, none);
    EXPECT_EQ(TBS_ST_TIMEOUT, vlfs_contact(fresh, 1));
    EXPECT_EQ(TBS_ST_TIMEOUT, vlfs_retrieve_file(fresh, "pool/data", (local / "out").c_str(), nullptr));

    // The address path finds the storage through the registry: absent here.
    control("");
    uint8_t addr[VLFS_ADDR_SIZE];
    EXPECT_EQ(0, vlfs_get_addr(fresh, reinterpret_cast<sockaddr *>(addr)));
    // The control file was emptied first, so that the answer comes from the missing registry entry
    // and not from the timeout that "down" gives.
    EXPECT_EQ(TBS_ST_NOT_FOUND, vlfs_get_handle_addr(reinterpret_cast<sockaddr *>(addr), "somehost", &uuid, 0, &none));

    vlfs_free_handle(h);
    vlfs_free_handle(fresh);
    // A handle is named by the process and a serial of the process's handles.
    const std::string text = log();
    const std::vector<std::string> given = handles_given();
    // Only the two successful gets count; the refused one is logged with a status and no name. The
    // assert stops the test before given[0] and given[1] are indexed out of range.
    ASSERT_EQ(2u, given.size()) << text;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(0u, given[0].rfind(std::to_string(getpid()) + ".", 0)) << given[0];
    EXPECT_NE(given[0], given[1]);
    EXPECT_NE(std::string::npos, text.find("store h=" + given[0] + " path=pool/x status=1033\n"));
    EXPECT_NE(std::string::npos, text.find("get_handle flags=0 probe=1 status=1004\n"));
    EXPECT_NE(std::string::npos, text.find("free h=" + given[1] + "\n"));
}

TEST_F(Vlfs, PathsStayBelowTheStorageAndStoresReplaceWhole)
{
    // One link leads out of the storage and the other stays inside it, to tell a path that escapes
    // from a link as the last component.
    ASSERT_EQ(0, symlink("/etc", (stg / "pool/link").c_str()));
    ASSERT_EQ(0, symlink("data", (stg / "pool/alias").c_str()));
    vlfs_handle_t h = get();
    tbs_fstat_db_t attrs{};
    const struct {
        const char *path;
        tbs_status_t status;
    } refused[] = {{"../x", TBS_ST_EPERM}, {"pool/../../x", TBS_ST_EPERM}, {"pool/link/passwd", TBS_ST_EPERM}, {"pool/alias", TBS_ST_EPERM}, {"..", TBS_ST_EPERM}};
    for (const auto &r : refused) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(r.status, vlfs_retrieve_file(h, r.path, (local / "out").c_str(), &attrs));
        EXPECT_EQ(r.status, vlfs_get_fstat(h, r.path, &attrs, 0));
        // The alias is refused for reading, but a store onto it is allowed and would replace the
        // link, spoiling the check after the loop.
        if (strcmp(r.path, "pool/alias") != 0) {
            EXPECT_EQ(r.status, vlfs_store_file(h, (local / "in").c_str(), r.path, nullptr));
        }
    }
    // A store onto the link replaces the link itself, never its target.
    EXPECT_EQ(0, vlfs_store_file(h, (local / "in").c_str(), "pool/alias", nullptr));
    // Had the store followed the link, this file would now hold the local text.
    EXPECT_EQ("stored\n", read_file(stg / "pool/data"));
    EXPECT_EQ("local\n", read_file(stg / "pool/alias"));

    EXPECT_EQ(0, vlfs_retrieve_file(h, "pool/data", (local / "out").c_str(), &attrs));
    EXPECT_EQ("stored\n", read_file(local / "out"));
    // Six letters and the newline.
    EXPECT_EQ(7u, (unsigned)attrs.size);
    // A store that cannot read its source leaves neither the destination nor a temporary.
    EXPECT_NE(0, vlfs_store_file(h, (local / "missing").c_str(), "pool/data", nullptr));
    EXPECT_EQ("stored\n", read_file(stg / "pool/data"));
    EXPECT_EQ((std::vector<std::string>{}), [&] {
        std::vector<std::string> tmp;
        for (const std::string &n : names(stg / "pool"))
            if (n.rfind(".vlfs", 0) == 0)
                tmp.push_back(n);
        return tmp;
    }());
    vlfs_free_handle(h);
}

TEST_F(Vlfs, FreeingAHandleTwiceOrNeverGivenAborts)
{
    // In this style the child process runs the test program afresh, SetUp included, up to the
    // statement that must die. The handle is therefore taken inside that statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            vlfs_handle_t h = get();
            vlfs_free_handle(h);
            vlfs_free_handle(h);
        },
        "not given or already freed");
    // A valid, non-null address that no get call returned.
    EXPECT_DEATH(vlfs_free_handle(reinterpret_cast<vlfs_handle_t>(&uuid)), "not given or already freed");
}

TEST(PlatformQueries, LinuxOfTheSameFamily)
{
    char name[16];
    EXPECT_EQ(1, tbs_platform_info(sizeof name, name));
    EXPECT_STREQ("Linux", name);
    // "Linux" needs six bytes with its terminator, so a buffer of five is refused with 0, while 1
    // means the name was written.
    EXPECT_EQ(0, tbs_platform_info(5, name));
    int hetero = 7;
    EXPECT_EQ(0, locbroker_is_hetero_server("anyhost", &hetero));
    EXPECT_EQ(0, hetero);
}

} // namespace
