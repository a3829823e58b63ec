// Product information and the internal-error and access-failure logs.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/ks_product.h"
#include "lib/ks/proc/pfm.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_product.h"
#include "lib/tbs/tbs_status.h"

// Writes the internal-error and access-failure logs, lists add-on information found on disk, and
// supplies the product's name, notices and version banners. Both log functions ask
// tbs_product_user_log for a path, start the log, print through imsg while it is active and then
// end it, except when the caller takes the stream over. The two notices are formatted on first use
// under tbs_product_crit and then served from static buffers. Banners combine a component name,
// the fixed version and a build stamp that build_date rewrites.
vlthread_mutex_t tbs_product_crit = VLTHREAD_MUTEX_INITIALIZER;

namespace {

// Matches the 1024-byte buffer that the directory functions write into.
constexpr size_t PN_SIZE = 1024;
constexpr int TBS_MSG_INT_ERROR_LOGGED = 33;
constexpr int TBS_MSG_INT_ERROR_AT = 34;
constexpr int TBS_MSG_COPYRIGHT = 132;
constexpr int TBS_MSG_SUPPLEMENTAL = 133;
// An index into _tbs_tbs_msg_table, unlike the four above; in the cmsg catalogue 35 is "Unexpected
// error."
constexpr int TBS_TBS_MSG_TESTFIXES = 35;

// Returning a std::string copies the path out of the local buffer before that buffer goes away.
std::string hostdata_log(const char *name)
{
    char path[PN_SIZE];
    return tbs_product_user_log(path, name);
}

} // namespace

void tbs_log_int_error(const char *subsys, const imsg_msg_table_t *catalogue, int index, const char *file, int line,
                       FILE **log_out, ...)
{
    std::string path = hostdata_log("error_log");
    // The notice to the user is printed before imsg_start_log, since output after that call goes
    // to the log.
    imsg_print_shared(IMSG_ERROR, subsys, &_tbs_cmsg_tbs_msg_table, TBS_MSG_INT_ERROR_LOGGED, path.c_str());
    pfm_inhibited inhibited;
    FILE *log = imsg_start_log(path.c_str(), 0, 1);
    imsg_print_shared(IMSG_OUT, subsys, &_tbs_cmsg_tbs_msg_table, TBS_MSG_INT_ERROR_AT, file, line);
    va_list args;
    va_start(args, log_out);
    imsg_print_sharedv(IMSG_ERROR, subsys, catalogue, index, args);
    va_end(args);
    if (log_out == nullptr)
        imsg_end_log();
    else
        *log_out = log;
}

void tbs_log_access_failure(const char *subsys, const imsg_msg_table_t *catalogue, int index, ...)
{
    std::string path = hostdata_log("access_log");
    pfm_inhibited inhibited;
    imsg_start_log(path.c_str(), 0, 0);
    va_list args;
    va_start(args, index);
    imsg_print_sharedv(IMSG_ERROR, subsys, catalogue, index, args);
    va_end(args);
    imsg_end_log();
}

const char *tbs_product_name(void) { return "Vellum"; }
const char *tbs_product_version(void) { return "9.0.0.4"; }
int tbs_product_view_interop(void) { return 0; }
void tbs_product_set_view_interop(void) {}
int tbs_product_use_native(void) { return 1; }

namespace {

// Matches ".", ".." and longer names that begin with two dots; a name such as ".a" does not match.
bool dot_name(const char *n) { return n[0] == '.' && (n[1] == '.' || n[1] == '\0'); }

} // namespace

void tbs_product_list_hotfixes(void)
{
    char dir[PN_SIZE];
    ks_product_dir(dir, "install/testfix");
    fileutl_dir_t *d = fileutl_opendir(dir);
    if (d == nullptr) return;
    bool any = false;
    for (fileutl_dirent_t *e = fileutl_readdir(d, 0); e != nullptr; e = fileutl_readdir(d, 0)) {
        if (dot_name(e->d_name)) continue;
        // The heading waits for the first real entry, so a directory holding only "." and ".."
        // prints nothing.
        if (!any) imsg_print(IMSG_OUT, &_tbs_tbs_msg_table, TBS_TBS_MSG_TESTFIXES);
        any = true;
        imsg_print(IMSG_OUT, "\t%s\n", -1, e->d_name);
    }
    fileutl_closedir(d);
}

void tbs_product_list_monitor(void)
{
    char vigil[PN_SIZE];
    if (ks_vigil_product_dir(vigil, nullptr) == nullptr) return;
    fileutl_dir_t *d = fileutl_opendir(vigil);
    if (d == nullptr) return;
    for (fileutl_dirent_t *e = fileutl_readdir(d, 0); e != nullptr; e = fileutl_readdir(d, 0)) {
        if (dot_name(e->d_name)) continue;
        std::string info = std::string(vigil) + "/" + e->d_name + "/rc/bin/gminfo.txt";
        // A path over 1023 characters ends the whole search, whereas an entry without the file is
        // merely skipped.
        if (info.size() > PN_SIZE - 1) break;
        if (!fileutl_exists(info.c_str(), 1)) continue;
        // The first entry that has the file decides the outcome: the directory is closed here, and
        // if the file cannot be opened no later entry is tried.
        fileutl_closedir(d);
        FILE *f = fopen(info.c_str(), "r");
        if (f == nullptr) return;
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        fclose(f);
        // The text is an argument and not the format, so percent signs in the file print as they
        // are.
        imsg_print(IMSG_OUT, "%s\n", -1, text.c_str());
        return;
    }
    fileutl_closedir(d);
}

namespace {

char copyright_text[512];
char supplemental_text[512];
// Set to 1 only after the matching text is complete. A thread that reads 1 without the lock
// therefore also sees the finished text.
std::atomic<int> copyright_done{0};
std::atomic<int> supplemental_done{0};

// The year of the library's build: the text after the last blank of the build date.
const char *build_year(void)
{
    static const char date[] = __DATE__;
    // Searching from the end copes with the extra blank that __DATE__ puts before a one-digit day.
    const char *blank = strrchr(date, ' ');
    return blank != nullptr ? blank + 1 : date;
}

} // namespace

const char *tbs_product_copyright_info(void)
{
    if (!copyright_done.load()) {
        vlthread_locked held(&tbs_product_crit);
        // Tested again under the lock, because another thread may have formatted the text while
        // this one waited.
        if (!copyright_done.load()) {
            imsg_snprintf(copyright_text, sizeof copyright_text, &_tbs_cmsg_tbs_msg_table, TBS_MSG_COPYRIGHT,
                          build_year());
            copyright_done.store(1);
        }
    }
    return copyright_text;
}

const char *tbs_product_supplemental_info(void)
{
    if (!supplemental_done.load()) {
        vlthread_locked held(&tbs_product_crit);
        if (!supplemental_done.load()) {
            imsg_snprintf(supplemental_text, sizeof supplemental_text, &_tbs_cmsg_tbs_msg_table,
                          TBS_MSG_SUPPLEMENTAL);
            supplemental_done.store(1);
        }
    }
    return supplemental_text;
}

// --- Version banners --------------------------------------------------------------------------

namespace {

constexpr int BANNER_WIDTH = 33;

// A build stamp ("Mmm dd yyyy hh:mm:ss") in ctime form without its newline,
// in text (64 bytes); the stamp itself when it does not parse.
const char *build_date(const char *stamp, char *text)
{
    struct tm tm{};
    if (strptime(stamp, "%b %d %Y %H:%M:%S", &tm) != nullptr) {
        // -1 makes mktime work out daylight saving time itself; the 0 left by the initializer
        // would claim standard time and could shift the hour.
        tm.tm_isdst = -1;
        const time_t t = mktime(&tm);
        char buf[32];
        // mktime and ctime_r both use the local zone of the running process, so the clock reading
        // survives the round trip and the weekday is gained.
        if (t != (time_t)-1 && ctime_r(&t, buf) != nullptr) {
            buf[strcspn(buf, "\n")] = '\0';
            snprintf(text, 64, "%s", buf);
            return text;
        }
    }
    snprintf(text, 64, "%s", stamp);
    return text;
}

} // namespace

void tbs_print_verid(const char *component, const char *stamp)
{
    char line[TBS_VERID_SIZE];
    imsg_print(IMSG_OUT, "%s", -1, tbs_sprintf_verid(line, component, stamp));
}

char *tbs_sprintf_verid(char *buf, const char *component, const char *stamp)
{
    char date[64];
    // A shorter name is padded and a longer one is not cut: "libnorvikks" has 11 characters and
    // gets 22 blanks before the separating one.
    snprintf(buf, TBS_VERID_SIZE, "%-*s %s (%s)\n", BANNER_WIDTH, component, tbs_product_version(), build_date(stamp, date));
    return buf;
}

char *tbs_sprintf_version(char *buf, const char *component, const char *stamp)
{
    char date[64];
    snprintf(buf, TBS_VERID_SIZE, "%s %s (built %s)", component, tbs_product_version(), build_date(stamp, date));
    return buf;
}

// The stamp macro expands here, so this banner and the next carry the compile time of this source
// file.
void libnorviktbs_print_verid(void) { tbs_print_verid("libnorviktbs", TBS_BUILD_STAMP); }

void libnorvikks_print_verid(void) { tbs_print_verid("libnorvikks", TBS_BUILD_STAMP); }
