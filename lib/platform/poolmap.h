// Storage pool map: a stand-in of our own for the product line's pool map.
// A repository tag's mount options may carry one option
//   poolmap=POOL:DIR[;POOL:DIR...]
// among other comma-separated options (which are ignored). Each entry maps a
// storage pool name to an absolute directory that holds that pool. A
// pathname whose first component is a mapped pool translates to the pool's
// directory followed by the rest of the pathname; anything else translates
// to the empty string, meaning "not mapped".
#pragma once

#include <stddef.h>

#include "lib/ks/mem/stg.h"
#include "lib/tbs/tbs_status.h"

struct poolmap_entry_t {
    const char *pool;
    const char *dir;
};

struct poolmap_t {
    int count;
    poolmap_entry_t *entries;
};

// Parses the mount options into a map allocated in area: 0 (an empty map when
// no "poolmap=" option is there), or TBS_ST_EINVAL when an entry lacks its pool
// name, its ":" or an absolute directory, or a pool name holds a "/";
// TBS_ST_ENOMEM when the area is exhausted.
tbs_status_t poolmap_crack_mntopts(stg_area_t area, const char *mntopts, poolmap_t **map);
// The translation of pname into out (size bytes): the mapped directory of its
// first component, then the rest of pname; "" when the first component is not a
// mapped pool. 0, or TBS_ST_ENAMETOOLONG when the translation does not fit.
tbs_status_t poolmap_translate_pathname(const poolmap_t *map, const char *pname, size_t size, char *out);
// The directory of a pool name into out (size bytes); "" when the name is
// not a mapped pool. 0, or TBS_ST_ENAMETOOLONG when the directory does not fit.
tbs_status_t poolmap_translate_poolname(const poolmap_t *map, const char *pool, size_t size, char *out);
