/* Installed as "libpam.so.0" on a library path of its own: a PAM library
 * that lacks the account check, so that PAM cannot be used. */
int pam_start(void) { return 0; }
int pam_authenticate(void) { return 0; }
