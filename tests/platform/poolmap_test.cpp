// The pool map stand-in: reading "poolmap=" among mount options, and
// translating a pool name or a pathname's first component.
#include "lib/platform/poolmap.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

TEST(PoolMap, CrackAndTranslateTable)
{
    // A pool must match the whole first component: with cdft mapped to /pools/c, cdftx finds
    // nothing, while //cdft/obj loses its leading slashes and gives /pools/c/obj.
    const struct {
        const char *opts;
        tbs_status_t crack;
        const char *pname;
        // An empty string means no pool matched, which still returns status 0. Rows whose options
        // are refused have null here, as nothing is translated.
        const char *translated;
    } cases[] = {
        {"", 0, "cdft/x", ""},
        {"rw,nosuid", 0, "cdft/x", ""},
        {"rw,poolmap=cdft:/pools/c,ro", 0, "cdft", "/pools/c"},
        {"poolmap=cdft:/pools/c", 0, "cdft/1f/obj", "/pools/c/1f/obj"},
        {"poolmap=cdft:/pools/c", 0, "//cdft/obj", "/pools/c/obj"},
        {"poolmap=ddft:/p/d;cdft:/p/c", 0, "cdft/obj", "/p/c/obj"},
        {"poolmap=cdft:/pools/c", 0, "cdftx/obj", ""},
        {"poolmap=ddft:/p/d;cdft:/p/c", 0, "ddft", "/p/d"},
        {"poolmap=cdft:/pools/c", 0, "cdftx", ""},
        {"poolmap=cdft:/pools/c", 0, "other/cdft", ""},
        {"poolmap=cdft:/pools/c", 0, "", ""},
        {"poolmap=cdft", TBS_ST_EINVAL, nullptr, nullptr},
        {"poolmap=:/p", TBS_ST_EINVAL, nullptr, nullptr},
        {"poolmap=cdft:relative", TBS_ST_EINVAL, nullptr, nullptr},
        {"poolmap=cdft:", TBS_ST_EINVAL, nullptr, nullptr},
        {"poolmap=a/b:/p", TBS_ST_EINVAL, nullptr, nullptr},
        {"rw,poolmap=cdft:/p;bad", TBS_ST_EINVAL, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.opts) + " | " + (c.pname != nullptr ? c.pname : ""));
        // The map is built in this area, which is therefore deleted only after the last
        // translation.
        stg_area_t area = stg_create_area(1024);
        poolmap_t *map = nullptr;
        EXPECT_EQ(c.crack, poolmap_crack_mntopts(area, c.opts, &map));
        if (c.crack == 0) {
            ASSERT_NE(nullptr, map);
            // The filler shows that a name without a match overwrites out with an empty string
            // instead of leaving it alone.
            char out[1024] = "junk";
            EXPECT_EQ(0, poolmap_translate_pathname(map, c.pname, sizeof out, out));
            EXPECT_STREQ(c.translated, out);
            // A pool name is translated whole: it has no rest to append.
            if (strchr(c.pname, '/') == nullptr && c.pname[0] != '\0') {
                strcpy(out, "junk");
                EXPECT_EQ(0, poolmap_translate_poolname(map, c.pname, sizeof out, out));
                EXPECT_STREQ(c.translated, out);
            }
        } else {
            // One bad entry refuses the whole option: cdft:/p followed by bad yields no map at
            // all.
            EXPECT_EQ(nullptr, map);
        }
        stg_delete_area(&area);
    }
}

TEST(PoolMap, TranslationThatDoesNotFitIs1084)
{
    stg_area_t area = stg_create_area(1024);
    poolmap_t *map = nullptr;
    ASSERT_EQ(0, poolmap_crack_mntopts(area, "poolmap=c:/pools/c", &map));
    // "/pools/c/0123" takes 13 characters and a null, 14 bytes, and fits. The longer name below
    // needs 20.
    char out[16];
    EXPECT_EQ(0, poolmap_translate_pathname(map, "c/0123", sizeof out, out));
    EXPECT_STREQ("/pools/c/0123", out);
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, poolmap_translate_pathname(map, "c/0123456789", sizeof out, out));
    // "/pools/c" has 8 characters and needs 9 bytes with its null, so this buffer is one too
    // small.
    char tiny[8];
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, poolmap_translate_poolname(map, "c", sizeof tiny, tiny));
    // A name with a slash in it is no error here: it gives status 0 and an empty result.
    EXPECT_EQ(0, poolmap_translate_poolname(map, "c/0123", sizeof out, out)) << "not a pool name";
    EXPECT_STREQ("", out);
    stg_delete_area(&area);
}
