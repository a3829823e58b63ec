// Product directories, interface switches and library start-up.
#include "lib/ks/proc/ks_product.h"

#include <ctype.h>
#include <errno.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "lib/ks/cred/sysutl.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_prompt.h"
#include "lib/ks/proc/evutl.h"
#include "lib/ks/proc/pfm.h"

extern const imsg_msg_table_t _ks_ks_msg_table;

const char *const product_dir_evs[2] = {"VELLUMHOME", "NORVIKHOME"};
const char *const hostdata_dirs[2] = {"/var/adm/kestrel/vellum", "/var/adm/norvik"};

namespace {

constexpr size_t DIR_SIZE = KS_PRODUCT_DIR_SIZE;
constexpr const char *DEFAULT_INSTALL_DIR = "/opt/kestrel/vellum";
// Where the Vigil installation keeps one link directory per installed part.
constexpr const char *VIGIL_LINKS_DIR = "/opt/kestrel/vigil/links";
constexpr const char *HOSTDATA_ENV = "VLM_HOSTDATA_DIR";

constexpr int KS_MSG_OPERATION = 2;    // "Operation %s: %s\n"
constexpr int KS_MSG_NOT_INSTALLED = 8;
constexpr int KS_MSG_NO_HOSTDATA = 9;
constexpr int KS_MSG_NO_STORAGE = 15;
constexpr int KS_MSG_HOSTDATA_ENV_MISSING = 43; // "%s is set to \"%s\", which does not exist: ..."
constexpr int KS_MSG_HOSTDATA_ENV_UNSET = 44;
constexpr int KS_MSG_APP_EXIT = 27;
constexpr int KS_MSG_INSTALL_ENV_UNSET = 46;
constexpr int KS_MSG_INSTALL_ENV_SET = 47;
constexpr int KS_MSG_HOSTDATA_ENV_SHADOWED = 48;

// The directory the process started in, read before main. A relative
// VELLUMHOME or VLM_HOSTDATA_DIR names a directory from there, whichever
// directory the program has changed into by the first use (the servers
// change into the view's storage directory before they look).
// Read by a constructor that runs before those of other files, so that no
// initializer can use the directories first.
char start_dir[DIR_SIZE];
bool start_dir_known = false;
__attribute__((constructor(101))) void read_start_dir()
{
    start_dir_known = getcwd(start_dir, sizeof start_dir) != nullptr;
}

// value itself when it is absolute or empty, else value made absolute
// against the start directory in out (DIR_SIZE bytes); value itself when
// that cannot be done.
const char *from_start_dir(const char *value, char *out)
{
    if (value[0] == '\0' || value[0] == '/' || !start_dir_known) return value;
    return fileutl_make_abs_pn(out, DIR_SIZE, value, start_dir) != nullptr ? out : value;
}

std::atomic<char *> install_dir{nullptr};
char *hostdata_dir = nullptr;
char *vigil_dir = nullptr;
int system_inited = 0;

// Copies dir and each given name after a "/" into buf, cut at 1023 characters.
char *compose(char *buf, const char *dir, const char *a, const char *b = nullptr)
{
    std::string s = dir;
    if (a != nullptr) (s += "/") += a;
    if (b != nullptr) (s += "/") += b;
    strutl_cpy_buf(buf, s.c_str(), DIR_SIZE);
    return buf;
}

const char *install_dir_text(void)
{
    char *cached = install_dir.load(std::memory_order_acquire);
    if (cached != nullptr) return cached;
    static char uncached[DIR_SIZE]; // used only when no heap copy could be kept
    vlthread_locked held(&ks_product_crit);
    cached = install_dir.load(std::memory_order_acquire);
    if (cached == nullptr) {
        char value[DIR_SIZE], absolute[DIR_SIZE];
        const char *found = DEFAULT_INSTALL_DIR;
        for (const char *ev : product_dir_evs) {
            if (getenv_safe(ev, value, sizeof value, nullptr) != nullptr) {
                found = from_start_dir(value, absolute);
                break;
            }
        }
        char *copy = stg_strdup(found);
        if (copy == nullptr) {
            imsg_print(IMSG_WARNING, &_ks_ks_msg_table, KS_MSG_NO_STORAGE);
            strutl_cpy_buf(uncached, found, sizeof uncached);
            return uncached;
        }
        install_dir.store(copy, std::memory_order_release);
        cached = copy;
    }
    return cached;
}

// Absolute form of path against the current directory (folded textually).
bool make_absolute(const char *path, char *out, size_t size)
{
    if (path[0] == '/') return strutl_cpy_buf(out, path, size) == 0;
    char cwd[DIR_SIZE];
    if (getcwd(cwd, sizeof cwd) == nullptr) return false;
    return fileutl_make_abs_pn(out, size, path, cwd) != nullptr;
}

} // namespace

char *ks_product_dir(char *buf, const char *name) { return compose(buf, install_dir_text(), name); }

void ks_product_dir_explain(void)
{
    char value[DIR_SIZE];
    for (const char *ev : product_dir_evs) {
        if (getenv_safe(ev, value, sizeof value, nullptr) != nullptr) {
            imsg_print(IMSG_ERROR_CONT, &_ks_ks_msg_table, KS_MSG_INSTALL_ENV_SET, install_dir_text(), ev);
            return;
        }
    }
    imsg_print(IMSG_ERROR_CONT, &_ks_ks_msg_table, KS_MSG_INSTALL_ENV_UNSET, product_dir_evs[0], install_dir_text(),
               product_dir_evs[0]);
}

namespace {

// Whether a and b name one directory (the same file, or the same text when
// either cannot be looked at).
bool same_directory(const char *a, const char *b)
{
    struct stat sa, sb;
    if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return strcmp(a, b) == 0;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The host-data directory into found (a buffer of DIR_SIZE), kept once it
// has been found; false when there is none. The first existing of
// hostdata_dirs comes first, VLM_HOSTDATA_DIR only when none exists; a
// variable naming another directory than the one taken is warned of, once.
// Caller holds ks_product_crit.
bool find_hostdata(char *found)
{
    if (hostdata_dir != nullptr) {
        strutl_cpy_buf(found, hostdata_dir, DIR_SIZE);
        return true;
    }
    const char *dir = nullptr;
    for (const char *d : hostdata_dirs) {
        if (fileutl_exists(d, 0)) {
            dir = d;
            break;
        }
    }
    char env[DIR_SIZE], absolute[DIR_SIZE];
    const bool env_set = getenv_safe(HOSTDATA_ENV, env, sizeof env, nullptr) != nullptr && env[0] != '\0';
    const char *named = env_set ? from_start_dir(env, absolute) : nullptr;
    if (dir == nullptr && named != nullptr && fileutl_exists(named, 0)) dir = named;
    if (dir == nullptr) return false;
    // A variable that names another directory than the one taken is said, so
    // that records written there by its name are not looked for in vain.
    if (named != nullptr && dir != named && !same_directory(dir, named))
        imsg_print(IMSG_WARNING, &_ks_ks_msg_table, KS_MSG_HOSTDATA_ENV_SHADOWED, HOSTDATA_ENV, env, dir, HOSTDATA_ENV,
                   dir);
    char *copy = stg_strdup(dir);
    if (copy == nullptr)
        imsg_print(IMSG_WARNING, &_ks_ks_msg_table, KS_MSG_OPERATION, "stg_strdup", imsg_strerror(errno));
    else
        hostdata_dir = copy;
    strutl_cpy_buf(found, dir, DIR_SIZE);
    return true;
}

} // namespace

char *ks_hostdata_dir(char *buf, const char *first, const char *second)
{
    char found[DIR_SIZE];
    vlthread_locked held(&ks_product_crit);
    if (!find_hostdata(found)) {
        imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_NOT_INSTALLED);
        for (const char *d : hostdata_dirs) imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_NO_HOSTDATA, d);
        // The variable that names a host-data directory elsewhere, on the line after.
        char env[DIR_SIZE];
        if (getenv_safe(HOSTDATA_ENV, env, sizeof env, nullptr) != nullptr)
            imsg_print(IMSG_ERROR_CONT, &_ks_ks_msg_table, KS_MSG_HOSTDATA_ENV_MISSING, HOSTDATA_ENV, env,
                       HOSTDATA_ENV);
        else
            imsg_print(IMSG_ERROR_CONT, &_ks_ks_msg_table, KS_MSG_HOSTDATA_ENV_UNSET, HOSTDATA_ENV, HOSTDATA_ENV);
        held.unlock();
        if (imsg_in_gui()) {
            // A front end shows why the program ends and lets the user acknowledge it.
            char text[256];
            if (imsg_snprintf(text, sizeof text, &_ks_ks_msg_table, KS_MSG_APP_EXIT) < 0) text[0] = '\0';
            imsg_prompt_proceed(IMSG_ERROR, text, IMSG_CHOICE_PROCEED, IMSG_CHOICE_PROCEED);
        }
        pfm_exit(2);
        // pfm_exit returns only outside the main thread, which it ends.
        abort();
    }
    held.unlock();
    return compose(buf, found, first, second);
}

char *ks_hostdata_dir_if_any(char *buf, const char *first, const char *second)
{
    char found[DIR_SIZE];
    bool any;
    {
        vlthread_locked held(&ks_product_crit);
        any = find_hostdata(found);
    }
    return any ? compose(buf, found, first, second) : nullptr;
}

char *ks_vigil_product_dir(char *buf, const char *name)
{
    vlthread_locked held(&ks_product_crit);
    if (vigil_dir == nullptr) {
        std::string found;
        fileutl_dir_t *d = fileutl_opendir(VIGIL_LINKS_DIR);
        if (d != nullptr) {
            for (fileutl_dirent_t *e = fileutl_readdir(d, 0); e != nullptr; e = fileutl_readdir(d, 0)) {
                const char *n = e->d_name;
                if (n[0] == '.' && (n[1] == '.' || n[1] == '\0')) continue;
                std::string lib = std::string(VIGIL_LINKS_DIR) + "/" + n + "/lib";
                if (lib.size() > DIR_SIZE - 1) break;
                if (!fileutl_exists(lib.c_str(), 1)) continue;
                char target[DIR_SIZE];
                if (fileutl_readlink(lib.c_str(), target, sizeof target) < 0) continue;
                std::string up = std::string(target) + "/" + "../../../";
                if (up.size() > DIR_SIZE - 1) break;
                char abs[DIR_SIZE];
                if (make_absolute(up.c_str(), abs, sizeof abs)) {
                    found = abs;
                    break;
                }
            }
            fileutl_closedir(d);
        }
        if (found.empty() || !fileutl_exists(found.c_str(), 1)) {
            return nullptr;
        }
        vigil_dir = stg_strdup(found.c_str());
        if (vigil_dir == nullptr) {
            imsg_print(IMSG_WARNING, &_ks_ks_msg_table, KS_MSG_NO_STORAGE);
            return nullptr;
        }
    }
    compose(buf, vigil_dir, name);
    return buf;
}

char *ks_product_tool_dir(char *buf, const char *name) { return compose(buf, install_dir_text(), "bin", name); }

char *ks_product_tool_dir_quoted(char *buf, const char *name) { return ks_product_tool_dir(buf, name); }

char *ks_host_config_dir(char *buf, const char *name) { return ks_hostdata_dir(buf, "config", name); }

// --- Interface switches ------------------------------------------------------------

namespace {

constexpr const char *SWITCH_PREFIX = "NORVIK_";

struct switch_t {
    const char *suffix;
    int value;
    int read;
    char assignment[64]; // the setter's string, which the environment keeps pointing at
};

switch_t sw_force_gui = {"FORCE_GUI", 0, 0, {}};
switch_t sw_web_gui = {"WEB_GUI", 0, 0, {}};
switch_t sw_quill_dynamic = {"QUILL_DYNAMIC", 0, 0, {}};
switch_t sw_web_vellumprompt = {"WEB_VELLUMPROMPT", 0, 0, {}};

int switch_read(switch_t *sw)
{
    vlthread_locked held(&ks_product_crit);
    if (!sw->read) {
        std::string name = std::string(SWITCH_PREFIX) + sw->suffix;
        char value[256];
        sw->value = 0;
        if (getenv_safe(name.c_str(), value, sizeof value, nullptr) != nullptr && value[0] != '\0')
            sw->value = !isdigit((unsigned char)value[0]) || atoi(value) != 0 ? 1 : 0;
        sw->read = 1;
    }
    int v = sw->value;
    return v;
}

int switch_set(switch_t *sw, int on)
{
    // The environment refers to the buffer, so it is rewritten under the environment's lock.
    evutl_lock_environ();
    strutl_snprintf(sw->assignment, sizeof sw->assignment, "%s%s=%s", SWITCH_PREFIX, sw->suffix, on ? "1" : "");
    int r = putenv_safe(sw->assignment);
    evutl_unlock_environ();
    return r == 0 ? 0 : 1;
}

} // namespace

int ks_force_gui(void) { return switch_read(&sw_force_gui); }
int ks_web_gui(void) { return switch_read(&sw_web_gui); }
int ks_quill_dynamic(void) { return switch_read(&sw_quill_dynamic); }
int ks_web_vellumprompt(void) { return switch_read(&sw_web_vellumprompt); }
int ks_set_force_gui(int on) { return switch_set(&sw_force_gui, on); }
int ks_set_web_gui(int on) { return switch_set(&sw_web_gui, on); }
int ks_set_quill_dynamic(int on) { return switch_set(&sw_quill_dynamic, on); }
int ks_set_web_vellumprompt(int on) { return switch_set(&sw_web_vellumprompt, on); }

// --- Start-up ------------------------------------------------------------------------

int ks_system_init(void)
{
    int started = 0;
    vlthread_init();
    vlthread_enter_critical_section();
    sysutl_umask_init();
    if (!system_inited) {
        pfm_init();
        const char *cur = setlocale(LC_ALL, nullptr);
        if (cur != nullptr && strcmp(cur, "C") == 0) setlocale(LC_ALL, "");
        sysutl_get_max_fds();
        system_inited = 1;
        started = 1;
    }
    vlthread_leave_critical_section();
    if (!(vlthread_try_attach_lib() == 0))
        pfm_assert_fail("vlthread_try_attach_lib() == 0", __FILE__, __LINE__);
    return started;
}

int ks_connected(void) { return 1; }
void ks_set_connected(int on) {}
void ks_disable_long_path(void) {}
