// Product directories of the tbs family.
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/proc/ks_product.h"
#include "lib/tbs/tbs_product.h"

namespace {

// Builds product paths in the caller's buffer from the installation directory, the host-data
// directory or the Vigil installation, each obtained from the ks layer. Subdirectories of the
// installation go through install_sub, while the host-data functions pass their parts straight to
// ks_hostdata_dir. Two functions do more: tbs_product_common_dir climbs to the parent of the
// installation directory, and tbs_product_user_log checks who owns the log directory before it
// settles on a name. No state is kept between calls.
constexpr size_t DIR_SIZE = KS_PRODUCT_DIR_SIZE;

// {install}/sub[/name]
char *install_sub(char *buf, const char *sub, const char *name)
{
    ks_product_dir(buf, sub);
    // Only a null name is left out; an empty one still adds the slash.
    if (name != nullptr) {
        // The joined text is built apart from buf, because buf is both the prefix being read and
        // the target.
        std::string s = std::string(buf) + "/" + name;
        strutl_cpy_buf(buf, s.c_str(), DIR_SIZE);
    }
    return buf;
}

} // namespace

char *tbs_product_dir(char *buf, const char *name) { return ks_product_dir(buf, name); }
char *tbs_product_tool_dir(char *buf, const char *name) { return install_sub(buf, "bin", name); }
char *tbs_product_tool_dir_quoted(char *buf, const char *name) { return install_sub(buf, "bin", name); }
char *tbs_product_script_dir(char *buf, const char *name) { return install_sub(buf, "bin", name); }
char *tbs_product_server_dir(char *buf, const char *name) { return install_sub(buf, "etc", name); }
char *tbs_product_server_dir_quoted(char *buf, const char *name) { return install_sub(buf, "etc", name); }
char *tbs_product_etc_dir(char *buf, const char *name) { return install_sub(buf, "etc", name); }
char *tbs_product_utils_dir(char *buf, const char *name) { return install_sub(buf, "etc/utils", name); }
char *tbs_product_library_dir(char *buf, const char *name) { return install_sub(buf, "lib", name); }
char *tbs_product_ui_uid_dir(char *buf, const char *name) { return install_sub(buf, "lib/X11/uid", name); }
char *tbs_product_mgrs_dir(char *buf, const char *name) { return install_sub(buf, "lib/mgrs", name); }
char *tbs_product_config_dir(char *buf, const char *name) { return install_sub(buf, "config", name); }
char *tbs_product_ui_config_dir(char *buf, const char *name) { return install_sub(buf, "config/ui", name); }

char *tbs_product_common_dir(char *buf, const char *name)
{
    char install[DIR_SIZE], abs[DIR_SIZE], parent[DIR_SIZE], leaf[DIR_SIZE];
    ks_product_dir(install, nullptr);
    // An installation directory that cannot be made absolute is used as it is.
    const char *from = install;
    // A relative directory such as "vellum" has no parent in its text, so it is first resolved
    // against the current directory. abs lives outside this block because from may point to it
    // afterwards.
    if (install[0] != '/') {
        char cwd[DIR_SIZE];
        if (getcwd(cwd, sizeof cwd) != nullptr && fileutl_make_abs_pn(abs, sizeof abs, install, cwd) != nullptr)
            from = abs;
    }
    // The "." fallback also keeps s non-empty, which s.back() below requires.
    if (fileutl_strip_leaf(from, sizeof parent, parent, sizeof leaf, leaf) != 0 || parent[0] == '\0')
        strcpy(parent, ".");
    std::string s = parent;
    // A parent of "/" already ends in a slash and gives "/common"; "/opt" gives "/opt/common".
    if (s.back() != '/') s += "/";
    s += "common";
    if (name != nullptr) (s += "/") += name;
    strutl_cpy_buf(buf, s.c_str(), DIR_SIZE);
    return buf;
}

char *tbs_product_host_priv_dir(char *buf, const char *name) { return ks_hostdata_dir(buf, name, nullptr); }
char *tbs_product_log_dir(char *buf, const char *name) { return ks_hostdata_dir(buf, "log", name); }
char *tbs_product_logfile_pn(char *buf) { return tbs_product_user_log(buf, "error_log"); }

char *tbs_product_user_log(char *buf, const char *name)
{
    ks_hostdata_dir(buf, "log", name);
    char dir[DIR_SIZE];
    ks_hostdata_dir(dir, "log", nullptr);
    struct stat st;
    // stat follows a symbolic link, so the owner compared is that of the directory really used. If
    // stat fails, the plain name stays.
    if (stat(dir, &st) == 0 && st.st_uid != geteuid()) {
        // For effective uid 1001 in a directory owned by root, "error_log" becomes
        // "error_log.1001".
        const std::string s = std::string(buf) + "." + std::to_string((unsigned long)geteuid());
        strutl_cpy_buf(buf, s.c_str(), DIR_SIZE);
    }
    return buf;
}
char *tbs_product_cache_dir(char *buf, const char *name) { return ks_hostdata_dir(buf, "cache", name); }
char *tbs_product_rgy_dir(char *buf, const char *name) { return ks_hostdata_dir(buf, "rgy", name); }
char *tbs_product_host_config_dir(char *buf, const char *name) { return ks_hostdata_dir(buf, "config", name); }
char *tbs_vigil_product_dir(char *buf, const char *name) { return ks_vigil_product_dir(buf, name); }
