// Registry client: a stand-in of our own for the site registry. Records are
// text files under {hostdata}/rgy, one per (class, key):
//   view_object/<uuid>  line 1 storage path, line 2 host
//   view_tag/<uuid>     line 1 tag
//   vob_object/<uuid>   line 1 host, line 2 storage path, line 3 oid
//   vob_tag/<uuid>      line 1 tag, line 2 empty, line 3 storage path,
//                       line 4 mount options (texts 3 and 4 of a look-up)
// <uuid> is the dotted text form. A look-up hands back the record's lines as
// its texts, in order; a missing record gives TBS_ST_NOT_FOUND. Regions are not
// kept: every record is in the default region 1.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <string_view>

#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

#define RGY_CLASS_VIEW_OBJECT 0
#define RGY_CLASS_VIEW_TAG 1
#define RGY_CLASS_VOB_OBJECT 2
#define RGY_CLASS_VOB_TAG 3

#define RGY_KEY_TAG 10
#define RGY_KEY_VIEW_UUID 14
#define RGY_KEY_REPLICA_UUID 16

#define RGY_FIELD_TAG 10
#define RGY_FIELD_VOB_OID 15

// Whether text may be a view's tag: one path component that names no
// directory of its own and reads as no option (not empty, no "/", not "." or
// "..", no leading "-"), of printable characters without blanks. A tag
// becomes a mount point's name (/view/TAG) and a program's argument, so a
// record naming anything else is not believed.
bool rgy_view_tag_ok(std::string_view text);

tbs_status_t rgy_get_default_region(int *region);
// Up to four texts (size 0 skips one). 0; TBS_ST_NOT_FOUND for a missing
// record; TBS_ST_EINVAL for a bad class or key kind; TBS_ST_ENAMETOOLONG when a
// text does not fit its buffer.
tbs_status_t rgy_getinfo_by_uuid(int cls, int region, int key_kind, const tbs_uuid_t *key, size_t size1, char *text1,
                                 size_t size2, char *text2, size_t size3, char *text3, size_t size4, char *text4);
// One field by number (10 the tag, of class 1): 0, TBS_ST_NOT_FOUND or
// TBS_ST_ENAMETOOLONG.
tbs_status_t rgy_getstring_by_uuid(int cls, int region, int key_kind, const tbs_uuid_t *key, int field, size_t size,
                                   char *text);
// A uuid field (15 the repository oid, of class 2): 0, TBS_ST_NOT_FOUND or
// TBS_ST_ERROR.
tbs_status_t rgy_getuuid_by_uuid(int cls, int region, int key_kind, const tbs_uuid_t *key, int field, tbs_uuid_t *out);
// Who wrote the believed record of (cls, key): 0 with *uid and *keeper
// (root or the owner of the class's directory, whose records need no other
// word); TBS_ST_NOT_FOUND when no record is believed, TBS_ST_EINVAL for a
// bad class. A reader that acts for other users holds a user's view object
// record to the storage it opens: the record was believed for a storage
// that user owned, or one not there to look at.
tbs_status_t rgy_record_writer(int cls, const tbs_uuid_t *key, uid_t *uid, bool *keeper);
// The view uuid (class 1) or replica uuid (class 3) registered under a tag: 0,
// TBS_ST_NOT_FOUND, or TBS_ST_EINVAL for another class. A tag names one record:
// root's or the class directory owner's record holds it over any other
// user's, and of records of the same standing the one made first (by its
// file's change time, which no user can set back). Every later record naming
// a held tag is not believed, and said so once in the process; a view tag
// record that does not hold its tag is not found by the look-ups by uuid
// either (TBS_ST_NOT_FOUND).
tbs_status_t rgy_getuuid_by_string(int cls, int region, int key_kind, const char *text, int out_kind, tbs_uuid_t *out);
// The keys of a class's record files, in the order of their bytes, whether or
// not their records are believed (look each up to know): 0 with *count;
// TBS_ST_EINVAL for a bad class; TBS_ST_ENAMETOOLONG when more than max are
// there; the errno status of a directory that cannot be read (none: 0 keys).
tbs_status_t rgy_list_uuids(int cls, tbs_uuid_t *out, size_t max, size_t *count);
// Writes a record (lines NULL-terminated), for set-up tools and tests: 0 or
// the errno status; TBS_ST_EINVAL for a view tag record whose tag is no tag
// (rgy_view_tag_ok).
tbs_status_t rgy_put_record(int cls, const tbs_uuid_t *key, const char *const *lines);
