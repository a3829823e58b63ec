// Environment access under environ_crit and private environment blocks.
#include "lib/ks/proc/evutl.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "lib/ks/mem/strutl.h"
#include "lib/ks/proc/pfm.h"

// Guards the process environment with one lock and builds private blocks of variables that can
// stand in for it. A block gets its vector by copying or at its first set, and moves to a larger
// one when the slots run out. Block calls search and change the vector under the block's mutex,
// while calls on the process environment hold environ_crit. A block whose vector is handed out or
// overrides environ is frozen, so that its slots are not changed or freed while others read them.
// Ending an override puts the saved environ back and then thaws the block.
vlthread_mutex_t environ_crit = VLTHREAD_MUTEX_INITIALIZER;

// The process environment saved by an override, and the block in force.
// override_active is kept apart from save_environ, which may itself be NULL
// when the process environment was empty.
static char **save_environ = nullptr;
// Set only while override_active is true; the restore needs it to find the block to thaw.
static evutl_env_t *save_env = nullptr;
static bool override_active = false;

#define EVUTL_FIRST_SLOTS 32

// The header before a vector's slots.
struct evutl_vec_hdr_t {
    size_t capacity;  // slots
    size_t slot_size; // bytes of one slot
    stg_area_t area;  // where the vector was taken from
};

// Valid only for a vector made by vec_alloc, which returns the address just past the header. Do
// not use it on environ.
static evutl_vec_hdr_t *vec_hdr(char **vector) { return (evutl_vec_hdr_t *)vector - 1; }

// A vector of cap slots in area; NULL when out of memory.
static char **vec_alloc(stg_area_t area, size_t cap)
{
    const size_t bytes = sizeof(evutl_vec_hdr_t) + cap * sizeof(char *);
    // stg_alloc takes an int, so a larger size is refused before the cast could change it.
    if (bytes > (size_t)INT32_MAX) return nullptr;
    auto *h = (evutl_vec_hdr_t *)stg_alloc(area, (int)bytes);
    if (h == nullptr) return nullptr;
    h->capacity = cap;
    h->slot_size = sizeof(char *);
    h->area = area;
    return (char **)(h + 1);
}

static void vec_free(char **vector)
{
    // The allocation starts at the header, so that is the address to free, not the vector.
    if (vector != nullptr && vec_hdr(vector)->area == STG_AREA_HEAP) stg_free(vec_hdr(vector));
}

// Index of the first entry of name (the entry starts with name and "="), or -1.
static int find_entry(char *const *vector, const char *name)
{
    if (vector == nullptr) return -1;
    const size_t len = strlen(name);
    // The "=" test keeps PATH from matching "PATHEXT=x". It reads no further than the string's
    // terminator, since the first len characters have already matched.
    for (int i = 0; vector[i] != nullptr; i++)
        if (strncmp(vector[i], name, len) == 0 && vector[i][len] == '=') return i;
    return -1;
}

// Removes slot i, moving the later ones (terminator included) one down.
static void remove_slot(char **vector, int i)
{
    // With A, B, C, NULL and i = 1 this leaves A, C, NULL, NULL. A block's count is not touched
    // here, so the caller lowers it.
    for (; vector[i] != nullptr; i++) vector[i] = vector[i + 1];
}

// --- The process environment ------------------------------------------------------

char *getenv_safe(const char *name, char *buf, size_t size, size_t *len)
{
    // Held until the copy is done, because a putenv_safe in another thread could replace the
    // string that getenv points to.
    vlthread_locked held(&environ_crit);
    const char *v = getenv(name);
    if (v == nullptr) {
        if (len != nullptr) *len = 0;
        return nullptr;
    }
    size_t vlen = strlen(v);
    if (buf != nullptr && size != 0) {
        strncpy(buf, v, size - 1);
        buf[size - 1] = '\0';
    }
    // The full length is reported even when the copy was cut: "abcdef" with size 4 gives "abc" and
    // 7. With buf NULL the result is NULL either way, and only *len tells unset (0) from empty
    // (1).
    if (len != nullptr) *len = vlen + 1;
    return buf;
}

int putenv_safe(char *string)
{
    vlthread_locked held(&environ_crit);
    int r = putenv(string);
    return r;
}

int evutl_lock_environ(void) { return vlthread_mutex_lock(&environ_crit); }
int evutl_unlock_environ(void) { return vlthread_mutex_unlock(&environ_crit); }

// --- Blocks --------------------------------------------------------------------------

int evutl_alloc(stg_area_t area, evutl_env_t **env)
{
    *env = nullptr;
    auto *e = (evutl_env_t *)stg_alloc(area, (int)sizeof(evutl_env_t));
    if (e == nullptr) return 1;
    e->vector = nullptr;
    e->count = 0;
    e->area = area;
    e->frozen = 0;
    if (vlthread_mutex_init(&e->mutex) != 0) {
        if (area == STG_AREA_HEAP) stg_free(e);
        return 1;
    }
    *env = e;
    return 0;
}

int evutl_copy_environ(stg_area_t area, char *const *vector, evutl_env_t **env)
{
    evutl_env_t *e;
    if (evutl_alloc(area, &e) != 0) return 1;
    size_t n = 0;
    while (vector != nullptr && vector[n] != nullptr) n++;
    char **v = vec_alloc(area, n + 1);
    bool ok = v != nullptr;
    size_t i = 0;
    for (; ok && i < n; i++) {
        v[i] = stg_area_strdup(area, vector[i]);
        ok = v[i] != nullptr;
    }
    if (!ok) {
        if (area == STG_AREA_HEAP && v != nullptr) {
            // The loop steps i once more after a failed copy: a failure at index 2 leaves i at 3,
            // so v[0] and v[1] are freed.
            for (size_t k = 0; k + 1 < i; k++) stg_free(v[k]);
            vec_free(v);
        }
        // The vector was not yet attached to e, so this frees no string a second time.
        evutl_free(e);
        *env = nullptr;
        return 1;
    }
    v[n] = nullptr;
    e->vector = v;
    e->count = (int)n + 1;
    *env = e;
    return 0;
}

int evutl_copy_default_environ(stg_area_t area, evutl_env_t **env)
{
    // Covers the whole walk, so that putenv_safe cannot change the vector between counting and
    // copying. During an override this copies the overriding block's strings.
    vlthread_locked held(&environ_crit);
    int r = evutl_copy_environ(area, environ, env);
    return r;
}

int evutl_free(evutl_env_t *env)
{
    if (env == nullptr) return 0;
    // No other thread may still be using the block, as its mutex goes first.
    vlthread_mutex_destroy(&env->mutex);
    if (env->area == STG_AREA_HEAP) {
        if (env->vector != nullptr) {
            for (int i = 0; env->vector[i] != nullptr; i++) stg_free(env->vector[i]);
            vec_free(env->vector);
        }
        stg_free(env);
    }
    return 0;
}

char *evutl_getenv(evutl_env_t *env, const char *name)
{
    vlthread_locked lock(&env->mutex);
    const int i = find_entry(env->vector, name);
    // Skips the name and "=": for "A=xy" the result is the entry's address plus 2.
    return i < 0 ? nullptr : env->vector[i] + strlen(name) + 1;
}

// Puts entry (a fresh copy in the block's area) in place of name's entry, or
// appends it; the caller holds the block's mutex. 1 when out of memory.
static int set_entry(evutl_env_t *env, const char *name, char *entry)
{
    const int i = find_entry(env->vector, name);
    if (i >= 0) {
        // The new entry is already built, so the caller's value may have pointed into the old one.
        if (env->area == STG_AREA_HEAP) stg_free(env->vector[i]);
        env->vector[i] = entry;
        return 0;
    }
    if (env->vector == nullptr) {
        char **v = vec_alloc(env->area, EVUTL_FIRST_SLOTS);
        if (v == nullptr) return 1;
        v[0] = nullptr;
        env->vector = v;
        env->count = 1;
    }
    const int count = env->count + 1;
    const size_t cap = vec_hdr(env->vector)->capacity;
    if ((size_t)count > cap) {
        // A full first vector (32 slots, 31 variables) grows to 64. A copied vector has no spare
        // slot, so a copy of an empty one (1 slot) grows to 3, as doubling would give just 2.
        const size_t ncap = cap * 2 > (size_t)count + 1 ? cap * 2 : (size_t)count + 1;
        char **v = vec_alloc(env->area, ncap);
        // The old vector is still intact here, and the caller still owns entry and must drop it.
        if (v == nullptr) return 1;
        memcpy(v, env->vector, (size_t)env->count * sizeof(char *));
        vec_free(env->vector);
        env->vector = v;
    }
    // The entry takes the old terminator's slot, and a new terminator follows.
    env->vector[count - 2] = entry;
    env->vector[count - 1] = nullptr;
    env->count = count;
    return 0;
}

static void drop_entry(evutl_env_t *env, char *entry)
{
    if (env->area == STG_AREA_HEAP) stg_free(entry);
}

int evutl_setenv(evutl_env_t *env, const char *string)
{
    int eq;
    if (!strutl_find_char(string, 0, '=', &eq)) return 1;
    char name_small[256];
    // Names of up to 255 characters fit the local buffer with their terminator; longer ones go to
    // the heap.
    char *name = (size_t)eq < sizeof name_small ? name_small : (char *)malloc((size_t)eq + 1);
    if (name == nullptr) return 1;
    memcpy(name, string, (size_t)eq);
    name[eq] = '\0';
    int r = 0;
    {
        vlthread_locked lock(&env->mutex);
        // Setting the same text again succeeds without a new string, which keeps pointers from
        // evutl_getenv valid. A frozen block refuses even that.
        const int i = find_entry(env->vector, name);
        if (env->frozen) {
            r = 1;
        } else if (i < 0 || strcmp(env->vector[i], string) != 0) {
            char *entry = stg_area_strdup(env->area, string);
            if (entry == nullptr || set_entry(env, name, entry) != 0) {
                if (entry != nullptr) drop_entry(env, entry);
                r = 1;
            }
        }
    }
    if (name != name_small) free(name);
    return r;
}

int evutl_setenv2(evutl_env_t *env, const char *name, const char *value)
{
    vlthread_locked lock(&env->mutex);
    if (env->frozen) return 1;
    const int i = find_entry(env->vector, name);
    if (i >= 0 && strcmp(env->vector[i] + strlen(name) + 1, value) == 0) return 0;
    char *entry = strutl_concat_area(env->area, 3, name, "=", value);
    if (entry == nullptr) return 1;
    if (set_entry(env, name, entry) != 0) {
        drop_entry(env, entry);
        return 1;
    }
    return 0;
}

int evutl_unsetenv(evutl_env_t *env, const char *name)
{
    vlthread_locked lock(&env->mutex);
    if (env->frozen) return 1;
    const int i = find_entry(env->vector, name);
    if (i < 0) return 0;
    drop_entry(env, env->vector[i]);
    remove_slot(env->vector, i);
    env->count--;
    return 0;
}

char **evutl_env2environ(evutl_env_t *env)
{
    vlthread_locked lock(&env->mutex);
    // The caller reads the vector after the mutex is released, so later sets and removals must
    // fail. The result is NULL for a block that never had a variable.
    env->frozen = 1;
    return env->vector;
}

int evutl_override_default_environ(evutl_env_t *env)
{
    vlthread_locked held(&environ_crit);
    // A second override returns 0 too, but leaves its block unfrozen and unused.
    if (!override_active) {
        save_environ = environ;
        char **v;
        {
            vlthread_locked lock(&env->mutex);
            v = env->vector;
            // A later set could free the vector that environ points to. The block must also
            // outlive the override, as the restore locks its mutex.
            env->frozen = 1;
        }
        environ = v;
        save_env = env;
        override_active = true;
    }
    return 0;
}

int evutl_restore_default_environ(void)
{
    vlthread_locked held(&environ_crit);
    if (override_active) {
        // environ leaves the block's vector before the block accepts changes again.
        environ = save_environ;
        save_environ = nullptr;
        {
            vlthread_locked lock(&save_env->mutex);
            save_env->frozen = 0;
        }
        save_env = nullptr;
        override_active = false;
    }
    return 0;
}

int evutl_unsetenv_default_environ(const char *name)
{
    {
        // Declared before the lock, so it is still in effect when the lock is released.
        pfm_inhibited inhibited;
        vlthread_locked held(&environ_crit);
        const int i = find_entry(environ, name);
        // Only the slot goes; the string is not freed, as putenv may have put a caller's own
        // buffer there.
        if (i >= 0) remove_slot(environ, i);
    }
    return 0;
}
