// Type managers: a stand-in of our own for the product line's type-manager
// service. A type manager is a program {install}/lib/mgrs/<name>; an
// operation runs it directly (no shell) as
//   <path> <operation> <arguments...>
// with standard input /dev/null and standard output and error inherited.
#pragma once

#include "lib/tbs/tbs_status.h"

// Runs operation op of type manager name and waits for it. argv is the
// caller's argument vector: argv[0] a slot this call does not read, then the
// operation's arguments, ended by NULL. *result = the program's exit code.
// 0, or TBS_ST_ERROR (nothing run, or the outcome unknown) when name is not one
// plain component (letters, digits, ".", "_", "-"; not "." or ".."), the
// path does not fit, the program cannot be started, or it ends by a signal.
tbs_status_t tbs_mgr_invoke_op(const char *name, const char *op, char *const argv[], int *result);

// 1 when name is one plain component as tbs_mgr_invoke_op accepts it.
int tbs_mgr_name_ok(const char *name);
