// The repository identity files: what each kind of file gives, what is
// printed, and that failures leave the null id (and the caller's value alone).
#include "lib/promote/map_m.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/testutil.h"

namespace {

// Same 32 hex digits as the table's compact row, only with separators, so one expected value
// serves both success rows.
constexpr const char *REPLICA = "0a1b2c3d.4e5f6071.8293.a4:b5:c6:d7:e8:f9";

struct Case {
    const char *what;
    const char *file; // contents of the identity file; nullptr: no file
    bool as_dir;      // a directory in place of the file (it cannot be read)
    bool no_storage;  // the storage directory itself is missing
    // The two readers agree in every row but "missing file", where the replica reader gives
    // TBS_ST_ENOENT and the oid reader TBS_ST_ERROR.
    tbs_status_t replica_st, oid_st;
    // Matched against the replica reader's output alone; nullptr is allowed only in rows with
    // replica_st 0, which never search for it.
    const char *printed; // a line the failing reader prints
};

} // namespace

TEST(MapIdentityFiles, ReaderTable)
{
    const Case cases[] = {
        {"dotted form", "0a1b2c3d.4e5f6071.8293.a4:b5:c6:d7:e8:f9\n", false, false, 0, 0, nullptr},
        {"compact form", "0a1b2c3d4e5f60718293a4b5c6d7e8f9", false, false, 0, 0, nullptr},
        {"missing storage", nullptr, false, true, TBS_ST_ENOENT, TBS_ST_ENOENT, "Unable to access \""},
        {"missing file", nullptr, false, false, TBS_ST_ENOENT, TBS_ST_ERROR, "Replica id missing for VOB: \""},
        {"unreadable file", nullptr, true, false, TBS_ST_EISDIR, TBS_ST_EISDIR, "Unable to read file \""},
        {"empty file", "", false, false, TBS_ST_ERROR, TBS_ST_ERROR, "Unable to read file \""},
        {"token over 50 characters", "0a1b2c3d4e5f60718293a4b5c6d7e8f9aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false,
         false, TBS_ST_ERROR, TBS_ST_ERROR, "Trouble interpreting versioned object base file: \""},
        {"not a uuid", "not-a-uuid\n", false, false, TBS_ST_ERROR, TBS_ST_ERROR,
         "Trouble interpreting versioned object base file: \"not-a-uuid\"."},
    };
    tbs_uuid_t expected{};
    ASSERT_EQ(0, tbs_str_to_uuid(REPLICA, &expected));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vlmtest::TempDir dir;
        // "gone" is never created, so the readers meet a missing directory rather than an empty
        // one.
        const std::string storage = c.no_storage ? dir / "gone" : dir.path();
        // Both files get the same contents, which lets one expected id check both readers.
        for (const char *name : {MAP_REPLICA_UUID_FILE, MAP_VOB_OID_FILE}) {
            if (c.as_dir)
                ASSERT_EQ(0, mkdir((dir / name).c_str(), 0755));
            else if (c.file != nullptr)
                vlmtest::write_file(dir / name, c.file);
        }

        tbs_uuid_t u;
        // Filled with a non-zero pattern so that a null id after a failure must have been written
        // by the reader.
        memset(&u, 0x5a, sizeof u);
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.replica_st, map_read_replica_uuid(storage.c_str(), 0, &u));
        const std::string err = testing::internal::GetCapturedStderr();
        tbs_oid_t o;
        memset(&o, 0x5a, sizeof o);
        // The 1 keeps this reader quiet; stderr is no longer captured here.
        EXPECT_EQ(c.oid_st, map_read_vob_oid(storage.c_str(), 1, &o));
        if (c.replica_st == 0) {
            EXPECT_TRUE(tbs_uuid_eq(&expected, &u));
            // A bytewise comparison across two types: it holds only while an oid is laid out like
            // a uuid.
            EXPECT_EQ(0, memcmp(&expected, &o, sizeof o));
            EXPECT_EQ("", err);
        } else {
            EXPECT_TRUE(tbs_uuid_eq(&TBS_UUID_NULL, &u));
            EXPECT_TRUE(tbs_oid_eq(&TBS_OID_NULL, &o));
            EXPECT_NE(std::string::npos, err.find(c.printed)) << err;
            // The failing replica reader also prints this line, with the path it was given: in the
            // "missing storage" row the one ending in "gone".
            EXPECT_NE(std::string::npos, err.find("Versioned object base not found: \"" + storage + "\".")) << err;
        }

        // The copying forms write their output only on success.
        tbs_uuid_t kept = expected;
        // One bit off the expected id (time_low 0x0a1b2c3d becomes 0x0a1b2c3c), so a success must
        // visibly change kept and a failure must leave it equal to before.
        kept.time_low ^= 1;
        const tbs_uuid_t before = kept;
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.replica_st, map_stg_pname_to_replica_uuid(storage.c_str(), &kept));
        tbs_oid_t oid_kept{};
        EXPECT_EQ(c.oid_st, map_stg_pname_to_vob_uuid(storage.c_str(), &oid_kept));
        (void)testing::internal::GetCapturedStderr();
        EXPECT_TRUE(tbs_uuid_eq(c.replica_st == 0 ? &expected : &before, &kept));
    }
}

TEST(MapIdentityFiles, QuietReaderPrintsNothingAndMissingVobOidSaysSo)
{
    // The directory exists but holds no identity file, so both calls fail alike and only the
    // second argument decides whether a message appears.
    vlmtest::TempDir dir;
    tbs_oid_t o;
    testing::internal::CaptureStderr();
    EXPECT_EQ(TBS_ST_ERROR, map_read_vob_oid(dir.path().c_str(), 1, &o));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    testing::internal::CaptureStderr();
    EXPECT_EQ(TBS_ST_ERROR, map_read_vob_oid(dir.path().c_str(), 0, &o));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("Not a versioned object base: \"" + dir.path() + "\".")) << err;
}
