// The per-thread block pattern. An instance (prefix P, record type T whose
// first member is the block's storage-area handle, destructor list D) gives:
//   P_tls_key, P_tls_stg_initialized, P_tls_init_tls_key(), P_tls_get(),
//   P_tls_thread_destructor(), P_initialized().
// P_tls_get makes the thread's zero-filled block on first use (never NULL);
// when the thread ends the destructors of D run in order, then the block's
// storage area is deleted with every member allocated from it.
//
// Declare in a header:  VLM_TLS_DECLARE(P, T)
// Define in one source: VLM_TLS_DEFINE(P, T, D)   (D: null-terminated array of void(*)(T *))
#pragma once

#include "lib/ks/proc/pfm.h"
#include "lib/ks/proc/vlthread.h"

#define VLM_TLS_DECLARE(P, T)          \
    extern vlthread_key_t P##_tls_key; \
    extern int P##_tls_stg_initialized; \
    int P##_tls_init_tls_key(void);    \
    T *P##_tls_get(void);              \
    void P##_tls_thread_destructor(void *block); \
    int P##_initialized(void);

#define VLM_TLS_DEFINE(P, T, D)                                                   \
    vlthread_key_t P##_tls_key = 0;                                               \
    static vlthread_once_t P##_tls_once = VLTHREAD_ONCE_INIT;                     \
    int P##_tls_stg_initialized = 0;                                              \
    static int P##_tls_key_made = 0;                                              \
    void P##_tls_thread_destructor(void *block)                                   \
    {                                                                             \
        if (block == nullptr) return;                                             \
        for (int i = 0; D[i] != nullptr; i++) D[i](static_cast<T *>(block));      \
        vlthread_free_tls(block);                                                 \
    }                                                                             \
    static void P##_tls_once_init(void) { (void)P##_tls_init_tls_key(); }         \
    int P##_tls_init_tls_key(void)                                                \
    {                                                                             \
        if (!P##_tls_key_made &&                                                  \
            vlthread_key_create(&P##_tls_key, P##_tls_thread_destructor) == 0)    \
            P##_tls_key_made = 1;                                                 \
        return P##_tls_key_made;                                                  \
    }                                                                             \
    T *P##_tls_get(void)                                                          \
    {                                                                             \
        vlthread_once(&P##_tls_once, P##_tls_once_init);                          \
        if (!P##_tls_key_made) pfm_panic("include/tls_impl", __LINE__);           \
        void *b = vlthread_get_tls(P##_tls_key);                                  \
        if (b != nullptr) return static_cast<T *>(b);                             \
        b = vlthread_alloc_tls(sizeof(T));                                        \
        if (b == nullptr || vlthread_set_tls(P##_tls_key, b) != 0)                \
            pfm_panic("include/tls_impl", __LINE__);                              \
        __atomic_store_n(&P##_tls_stg_initialized, 1, __ATOMIC_RELEASE);          \
        return static_cast<T *>(b);                                               \
    }                                                                             \
    int P##_initialized(void) { return __atomic_load_n(&P##_tls_stg_initialized, __ATOMIC_ACQUIRE); }
