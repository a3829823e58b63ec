// Answers of the repository test double that are worked out from several
// fixture records: object types, oid look-ups and version-selector texts.
#pragma once

#include <stdint.h>

#include "lib/tbs/tbs_uuid.h"
#include "tools/repotestd/fixture.h"

namespace repotestd {

// The type of an element (its element type) or a branch (its branch type):
// 0, or TBS_ST_NOT_FOUND.
int obj_get_type(const replica_t &r, uint32_t obj, uint32_t *type);

// The dbid of the object of the replica with that oid: 0, or TBS_ST_NOT_FOUND.
int oid_to_dbid(const replica_t &r, const tbs_oid_t &oid, uint32_t *dbid);

// A version-selector text of the double's own syntax resolved for an
// element at a time (0 or less: no time):
//   branch:<branch type name>:<number|last>   versions on the element's branch of that type
//   label:<label type name>                   versions of the element carrying the label
// The newest match (largest mtime, then largest dbid) whose mtime is not after
// the time; *later is 1 when a match after the time exists. 0, TBS_ST_NOT_FOUND
// when nothing matches, TBS_ST_EINVAL for a text of another syntax. Versions
// without a number (checked out) are passed over.
int idstr_time_to_version(const replica_t &r, uint32_t elem, const char *idstr, int32_t time, uint32_t *ver,
                          uint32_t *later);

// A version identifier of an element, at no time: a label type's name (the
// element's version bearing it), or a text of the syntax above. 0,
// TBS_ST_NOT_FOUND when nothing matches (an unknown name included),
// TBS_ST_EINVAL for a bad "branch:" text. Versions without a number (checked
// out) are passed over.
int idstr_to_version(const replica_t &r, uint32_t elem, const char *idstr, uint32_t *ver);

} // namespace repotestd
