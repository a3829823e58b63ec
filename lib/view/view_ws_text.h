// Texts of the snapshot and automatic views' vocabularies (freeze state,
// name state, update action, update flags) for messages and traces, and the
// joining of a workspace directory pathname and a leaf name.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lib/ks/mem/strutl.h"
#include "lib/view/view_ws_types.h"

// The update-flag names in bit order, for ws_flags_to_str.
inline constexpr int num_wso_upd_flags = 18;
extern const strutl_flag_name_t wso_upd_flag_set[num_wso_upd_flags];

// The freeze state's text from the view catalogue. The four known states'
// texts are formatted at the first call and stay valid for the life of the
// process; any other value is formatted as "<unrecognized> (N)" into one
// shared buffer, valid only until the next call with an unknown value.
const char *view_frz_state_to_str(view_frz_state_t state);

// The name state's constant name; "REALLY_UNKNOWN" for a value outside the
// vocabulary.
const char *view_ws_name_state_to_str(view_ws_name_state_t state);

// The update action's constant name; "UNKNOWN" for a value outside it.
const char *view_ws_wso_upd_action_to_str(view_ws_wso_upd_action_t action);

// The names of the set bits of flags from table (count entries), joined by
// single spaces; bits the table does not name follow as " UNKNOWN(0x%x)".
// The text lies in a per-thread buffer that the next call reuses.
const char *ws_flags_to_str(uint32_t flags, const strutl_flag_name_t *table, int count);

// ws_flags_to_str over wso_upd_flag_set.
const char *view_ws_wso_upd_flags_to_str(view_ws_wso_upd_flags_t flags);

// Joins dir and leaf (either may be NULL or empty) into buf of size bytes:
// both present as dir + "/" + leaf (no second '/' after a dir ending in
// one), one present as that one, none as "". The text is NUL-terminated
// whenever size > 0. True when it had to be cut to fit, false otherwise
// (false also when both are absent).
bool ws_concat_pname_sz(char *buf, size_t size, const char *dir, const char *leaf);
