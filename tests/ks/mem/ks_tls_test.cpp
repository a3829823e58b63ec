// Per-thread blocks.
#include "lib/ks/mem/ks_tls.h"

#include <gtest/gtest.h>

#include "lib/tbs/tbs_tls.h"
#include "tests/support/testutil.h"

namespace {

void *get_block(void *) { return ks_tls_get(); }

// The process's first block: ks_initialized() tells of the process's first
// use, so this runs in a process of its own.
void first_block_of_the_process()
{
    EXPECT_EQ(ks_initialized(), 0);
    ks_tls_t *a = ks_tls_get();
    EXPECT_EQ(ks_initialized(), 1);
    EXPECT_EQ(ks_tls_get(), a);
    EXPECT_NE(a->area, STG_AREA_NULL);
    const auto *bytes = reinterpret_cast<const unsigned char *>(a);
    for (size_t i = sizeof(stg_area_t); i < sizeof(ks_tls_t); i++) ASSERT_EQ(bytes[i], 0) << i;
    vlthread_t t;
    ASSERT_EQ(vlthread_create(&t, nullptr, get_block, nullptr), 0);
    void *other = nullptr;
    vlthread_join(t, &other);
    EXPECT_NE(other, a);
    tbs_tls_t *tb = tbs_tls_get();
    EXPECT_EQ(tbs_tls_get(), tb);
    EXPECT_EQ(tb->status_text, nullptr);
}

TEST(KsTls, OneZeroBlockPerThread)
{
    if (!vlmtest::ran_in_own_process())
        first_block_of_the_process();
}

TEST(KsTls, DestructorsFreeHeapMembersAtThreadEnd)
{
    // Heap members set in a thread are freed when it ends (ASan reports a leak otherwise).
    vlthread_t t;
    ASSERT_EQ(vlthread_create(&t, nullptr,
                              [](void *) -> void * {
                                  ks_tls_t *tls = ks_tls_get();
                                  tls->token_utc = strdup("x");
                                  tls->cat_str = strdup("y");
                                  tls->app_name = strdup("z");
                                  tls->own_login_name = strdup("w");
                                  ks_tls_area_buf(&tls->err_text, 256)[0] = 'e';
                                  return nullptr;
                              },
                              nullptr),
              0);
    vlthread_join(t, nullptr);
    EXPECT_EQ(ks_initialized(), 1);
}

} // namespace
