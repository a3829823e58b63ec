// Product directories, interface switches and library start-up.
#pragma once

#include "lib/ks/proc/vlthread.h"

// Guards the message layer and the product directories (raise mode).
extern vlthread_mutex_t ks_product_crit;

// 1 when NORVIK_NO_BOLD asks for no bold highlighting; read once.
int ks_no_bold(void);

// --- Directories, interface switches, start-up ---------------------------------------
// The installation directory is VELLUMHOME, else NORVIKHOME (the first set,
// even when empty), else "/opt/kestrel/vellum". The host-data directory is
// the first existing of "/var/adm/kestrel/vellum" and "/var/adm/norvik",
// and only when neither exists VLM_HOSTDATA_DIR when it names an existing
// path; with none the process ends with status 2. A VLM_HOSTDATA_DIR that
// names another directory than the one taken is warned of (the variable and
// both directories named). Both are found once. The set-up scripts
// (lensmkview, lensmkhostdata) choose by the same rule.
//
// Every directory function writes into a caller's buffer of 1024 bytes and
// returns it; results are cut at 1023 characters.

#define KS_PRODUCT_DIR_SIZE 1024

// Environment variables naming the installation directory, in the order tried.
extern const char *const product_dir_evs[2];
// Candidate host-data directories, in the order tried.
extern const char *const hostdata_dirs[2];

// {install}[/name].
char *ks_product_dir(char *buf, const char *name);
// After a file of the installation was not found: prints (type 7, the
// continuation of the error before it) which directory was taken for the
// installation and the variable that names it, VELLUMHOME, so that a first
// start without it says what to set.
void ks_product_dir_explain(void);
// {hostdata}[/first][/second].
char *ks_hostdata_dir(char *buf, const char *first, const char *second);
// The same, but NULL (nothing printed, the process goes on) when there is no
// host-data directory: for records a host may keep, such as the command history.
char *ks_hostdata_dir_if_any(char *buf, const char *first, const char *second);
// The Vigil installation [/name], or NULL when there is none.
char *ks_vigil_product_dir(char *buf, const char *name);
// {install}/bin[/name]; the quoted form quotes nothing.
char *ks_product_tool_dir(char *buf, const char *name);
char *ks_product_tool_dir_quoted(char *buf, const char *name);
// {hostdata}/config[/name].
char *ks_host_config_dir(char *buf, const char *name);

// Interface switches: 0 or 1, each read once per process from
// "NORVIK_" + its suffix. A setter returns 0, or 1 when the environment
// write failed; a reading already kept in this process does not change.
int ks_force_gui(void);
int ks_web_gui(void);
int ks_quill_dynamic(void);
int ks_web_vellumprompt(void);
int ks_set_force_gui(int on);
int ks_set_web_gui(int on);
int ks_set_quill_dynamic(int on);
int ks_set_web_vellumprompt(int on);

// Starts the library once from the thread that is to be its main thread:
// 1 when this call started it, 0 when it had been started before. A call
// from another thread fails the assertion "vlthread_try_attach_lib() == 0".
int ks_system_init(void);
// Fixed answers.
int ks_connected(void);
void ks_set_connected(int on);
void ks_disable_long_path(void);
