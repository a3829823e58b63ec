// System utilities: own user and host names, descriptors.
#pragma once

// The host name (gethostname), "UnknownHost" when it cannot be had; read once.
const char *sysutl_myhostname(void);
// The login name of the real uid (per-thread text), NULL when it has none.
const char *sysutl_myloginname(void);
// Sets (on) or clears FD_CLOEXEC; 0, or 1 on failure.
int sysutl_set_cloexec_file(int fd, int on);
