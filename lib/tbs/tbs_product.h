// Product directories of the tbs family, product information and the
// internal-error and access-failure logs.
//
// Each directory function writes into a caller's buffer of 1024 bytes (cut
// at 1023 characters), appends "/" and the name when one is given, and
// returns the buffer. {install} is the installation directory and
// {hostdata} the host-data directory (lib/ks/proc/ks_product.h).
#pragma once

#include <stdio.h>

#include "lib/ks/proc/vlthread.h"

struct imsg_msg_table_t;

char *tbs_product_dir(char *buf, const char *name);               // {install}
char *tbs_product_tool_dir(char *buf, const char *name);          // {install}/bin
char *tbs_product_tool_dir_quoted(char *buf, const char *name);   // {install}/bin
char *tbs_product_script_dir(char *buf, const char *name);        // {install}/bin
char *tbs_product_server_dir(char *buf, const char *name);        // {install}/etc
char *tbs_product_server_dir_quoted(char *buf, const char *name); // {install}/etc
char *tbs_product_etc_dir(char *buf, const char *name);           // {install}/etc
char *tbs_product_utils_dir(char *buf, const char *name);         // {install}/etc/utils
char *tbs_product_library_dir(char *buf, const char *name);       // {install}/lib
char *tbs_product_ui_uid_dir(char *buf, const char *name);        // {install}/lib/X11/uid
char *tbs_product_mgrs_dir(char *buf, const char *name);          // {install}/lib/mgrs
char *tbs_product_config_dir(char *buf, const char *name);        // {install}/config
char *tbs_product_ui_config_dir(char *buf, const char *name);     // {install}/config/ui
// The parent of the absolute installation directory, then /common.
char *tbs_product_common_dir(char *buf, const char *name);
char *tbs_product_host_priv_dir(char *buf, const char *name);   // {hostdata}
char *tbs_product_log_dir(char *buf, const char *name);         // {hostdata}/log
char *tbs_product_logfile_pn(char *buf);                        // tbs_product_user_log(buf, "error_log")
// A log of this user's: {hostdata}/log/<name> for the owner of the log
// directory (root on a host set up for several users, the one user of a
// host-data directory made by hand) or when it does not exist yet, else
// {hostdata}/log/<name>.<effective uid>, so that no user writes into
// another's log.
char *tbs_product_user_log(char *buf, const char *name);
char *tbs_product_cache_dir(char *buf, const char *name);       // {hostdata}/cache
char *tbs_product_rgy_dir(char *buf, const char *name);         // {hostdata}/rgy
char *tbs_product_host_config_dir(char *buf, const char *name); // {hostdata}/config
// The Vigil installation [/name], or NULL.
char *tbs_vigil_product_dir(char *buf, const char *name);

// --- Product information and logs -------------------------------------------------

extern vlthread_mutex_t tbs_product_crit;

// Reports an internal error: tells the user (an error under subsys) that it
// was logged, then appends a header, "Internal Error detected in "<file>"
// line <line>" and the caller's message to {hostdata}/log/error_log. With
// log_out NULL the log is ended; otherwise its stream is stored there and
// the caller ends it (imsg_end_log). A log that cannot be opened, or a
// symbolic link in its place, sends the entry to standard error instead.
void tbs_log_int_error(const char *subsys, const imsg_msg_table_t *catalogue, int index, const char *file, int line,
                       FILE **log_out, ...);
// Appends the caller's message to {hostdata}/log/access_log; nothing is shown.
void tbs_log_access_failure(const char *subsys, const imsg_msg_table_t *catalogue, int index, ...);

const char *tbs_product_name(void);    // "Vellum"
const char *tbs_product_version(void); // "9.0.0.4"
int tbs_product_view_interop(void);    // 0
void tbs_product_set_view_interop(void);
int tbs_product_use_native(void);      // 1
// Prints the installed test fixes ({install}/install/testfix), if any.
void tbs_product_list_hotfixes(void);
// Prints the monitoring product's information file, if any.
void tbs_product_list_monitor(void);

// --- Version banners --------------------------------------------------------------------------
// "%-*s %s (%s)\n" with width 33: the component's name, the release's
// version and the build time in ctime form.

// The build time of the file that expands it.
#define TBS_BUILD_STAMP __DATE__ " " __TIME__

// The size of a formatted banner line, its newline and NUL included.
constexpr int TBS_VERID_SIZE = 256;

// Prints a component's banner at message type 0; stamp is its TBS_BUILD_STAMP.
void tbs_print_verid(const char *component, const char *stamp);
// Formats the same line into buf (TBS_VERID_SIZE bytes); returns buf.
char *tbs_sprintf_verid(char *buf, const char *component, const char *stamp);

// "<component> <version> (built <date>)" without padding or newline, for a
// start-up line and --version, in buf (TBS_VERID_SIZE bytes); returns buf.
char *tbs_sprintf_version(char *buf, const char *component, const char *stamp);

// The banners of the base library's two halves (common services, base services).
void libnorviktbs_print_verid(void);
void libnorvikks_print_verid(void);
// The copyright and supplemental notices (static, formatted once).
const char *tbs_product_copyright_info(void);
const char *tbs_product_supplemental_info(void);
