// Password checks: PAM first, loaded at run time so that a host without it
// still runs; the account's stored hash only when PAM cannot be used at all.
// No password ever reaches a message, trace or log.
#include <crypt.h>
#include <dlfcn.h>
#include <errno.h>
#include <shadow.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <security/pam_appl.h>

#include "lib/ks/cred/sysutl.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/pfm.h"

namespace {

// Decides whether a password belongs to a user, answering 1 or 0. sysutl_check_password asks
// ks_pam_authenticate first, which fills a pam_lib_t from the loaded library, runs the start,
// authentication and account steps on one handle, then ends it and closes the library. While
// authenticating, PAM calls back into PAM_conv, which answers from the user and password that
// ks_pam_authenticate placed in a struct on its own stack. A 1 or 0 from PAM is final; -1, when
// the library cannot be loaded or started, sends control to local_check.
constexpr const char *PAM_LIBRARY = "libpam.so.0";
constexpr const char *VELLUM_PAM_SERVICE = "vellum";
constexpr size_t SHADOW_BUF_SIZE = 2048;

// Raw-format trace lines of subsystem subsys at level.
void trace(const char *subsys, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));
void trace(const char *subsys, int level, const char *format, ...)
{
    if (!IMSG_TRACING(subsys, level)) return;
    va_list ap;
    va_start(ap, format);
    imsg_print_rawv(IMSG_TRACE, nullptr, format, -1, ap);
    va_end(ap);
}

typedef int (*pam_start_fn)(const char *, const char *, const struct pam_conv *, pam_handle_t **);
typedef int (*pam_handle_fn)(pam_handle_t *, int);
typedef const char *(*pam_strerror_fn)(pam_handle_t *, int);

// The functions of the PAM library looked up by name.
struct pam_lib_t {
    void *lib;
    pam_start_fn start;
    pam_handle_fn authenticate, acct_mgmt, end;
    pam_strerror_fn strerror;
};

// Loads the library and its five functions; false (library closed) after the trace of what is missing.
bool pam_load(pam_lib_t *p)
{
    // RTLD_GLOBAL puts the library's symbols within reach of objects loaded later, such as the PAM
    // modules it opens itself.
    p->lib = dlopen(PAM_LIBRARY, RTLD_LAZY | RTLD_GLOBAL);
    if (p->lib == nullptr) {
        trace("ks", 2, "Unable to access libpam.\n");
        return false;
    }
    p->authenticate = reinterpret_cast<pam_handle_fn>(dlsym(p->lib, "pam_authenticate"));
    p->start = reinterpret_cast<pam_start_fn>(dlsym(p->lib, "pam_start"));
    p->acct_mgmt = reinterpret_cast<pam_handle_fn>(dlsym(p->lib, "pam_acct_mgmt"));
    p->end = reinterpret_cast<pam_handle_fn>(dlsym(p->lib, "pam_end"));
    p->strerror = reinterpret_cast<pam_strerror_fn>(dlsym(p->lib, "pam_strerror"));
    // Only the first missing function in this order is traced, but one is enough to fail:
    // ks_pam_authenticate calls through these pointers without testing them.
    const char *missing = p->start == nullptr          ? "pam_strt access failed.\n"
                          : p->authenticate == nullptr ? "pam_authent access failed.\n"
                          : p->acct_mgmt == nullptr    ? "pam_acct_mgt access failed.\n"
                          : p->end == nullptr          ? "pam_end access failed.\n"
                          : p->strerror == nullptr     ? "pam_er access failed.\n"
                                                       : nullptr;
    if (missing == nullptr) return true;
    trace("ks", 2, "%s", missing);
    dlclose(p->lib);
    return false;
}

const char *text_or_empty(const char *s) { return s != nullptr ? s : ""; }

// The local check: 1 when password matches the account's stored hash.
int local_check(const char *user, const char *password)
{
    struct spwd sp, *spr = nullptr;
    char spbuf[SHADOW_BUF_SIZE];
    const int rc = getspnam_r(user, &sp, spbuf, sizeof spbuf, &spr);
    const char *stored = nullptr;
    struct passwd pw, *pwr = nullptr;
    void *pwbuf = nullptr;
    if (rc == 0 && spr != nullptr && sp.sp_pwdp != nullptr) {
        stored = sp.sp_pwdp;
    } else if ((rc == 0 && spr == nullptr) || rc == ENOENT || (rc == 0 && sp.sp_pwdp == nullptr)) {
        // Reached when the shadow lookup finds no entry, or an entry without a hash. Other errors,
        // such as ERANGE for an entry larger than spbuf, give 0 without looking here.
        if (sysutl_getpwnam_r(user, &pw, &pwbuf, &pwr) != 0 || pwr == nullptr) {
            stg_free(pwbuf);
            return 0;
        }
        stored = pw.pw_passwd;
    } else {
        return 0;
    }
    // Stays 0 for a one-character stored value such as "x", which neither branch below accepts.
    int result = 0;
    if (password == nullptr) password = "";
    if (stored == nullptr || stored[0] == '\0') {
        result = password[0] == '\0' ? 1 : 0;
    } else if (strlen(stored) >= 2) {
        // The whole stored hash is the setting: traditional two-character
        // salts and the modern "$id$" schemes alike.
        auto *data = static_cast<struct crypt_data *>(calloc(1, sizeof(struct crypt_data)));
        // crypt_r takes the salt from the front of stored and returns salt and hash together, so
        // equal strings mean a match. Its work area must be zeroed before first use, hence calloc.
        // A null result counts as a mismatch.
        const char *hashed = data != nullptr ? crypt_r(password, stored, data) : nullptr;
        result = hashed != nullptr && strcmp(hashed, stored) == 0 ? 1 : 0;
        free(data);
        trace("ks/sysutl", 2, result ? "Passed on local auth!\n" : "Mismatched passwd on local auth!\n");
    }
    stg_free(pwbuf);
    return result;
}

} // namespace

extern "C" int PAM_conv(int num_msg, const struct pam_message **msg, struct pam_response **resp, void *appdata)
{
    const auto *data = static_cast<const sysutl_pam_conv_data_t *>(appdata);
    if (data == nullptr) {
        trace("ks", 2, "Data pointer not initialized.\n");
        return PAM_SYSTEM_ERR;
    }
    if (num_msg <= 0) {
        trace("ks", 2, "No messages passed from application.\n");
        return PAM_CONV_ERR;
    }
    auto *replies = static_cast<struct pam_response *>(calloc((size_t)num_msg, sizeof(struct pam_response)));
    if (replies == nullptr) {
        trace("ks", 2, "Reply buffer not initialized.\n");
        return PAM_SYSTEM_ERR;
    }
    for (int i = 0; i < num_msg; i++) {
        const int style = msg[i]->msg_style;
        // PAM's own text, never an answer.
        trace("ks", 4, "Message style is: %d.\n Message string is: %s.\n", style, text_or_empty(msg[i]->msg));
        // Echo-off prompts get the password and echo-on prompts the user name; any other style has
        // no answer and ends the conversation below.
        const char *answer = style == PAM_PROMPT_ECHO_OFF ? text_or_empty(data->password)
                             : style == PAM_PROMPT_ECHO_ON ? text_or_empty(data->user)
                                                           : nullptr;
        if (answer != nullptr) {
            // PAM releases replies with free, so it must get a heap copy and not the caller's
            // string.
            replies[i].resp = strdup(answer);
            replies[i].resp_retcode = 0;
            if (replies[i].resp != nullptr) continue;
        }
        // Slot i holds no string here, so only earlier ones are freed: a failure at i = 2 releases
        // replies 0 and 1. *resp is not set on this path.
        for (int j = 0; j < i; j++) free(replies[j].resp);
        free(replies);
        if (answer != nullptr) trace("ks", 2, "Reply buffer not initialized.\n");
        else if (style == PAM_ERROR_MSG) trace("ks", 2, "Error returned by PAM.\n");
        else trace("ks", 2, "Unable to process message style.\n");
        return answer != nullptr ? PAM_BUF_ERR : PAM_CONV_ERR;
    }
    *resp = replies; // PAM frees them
    return PAM_SUCCESS;
}

int ks_pam_authenticate(const char *user, const char *password)
{
    // No raise may cross the PAM library's frames, nor leave it loaded: it
    // is delivered once the handle is ended and the library closed.
    pfm_inhibited inhibited;
    pam_lib_t pam;
    if (!pam_load(&pam)) {
        return -1;
    }
    // conv points to data, so both must outlive the last call made with handle.
    sysutl_pam_conv_data_t data{password, user};
    const struct pam_conv conv = {PAM_conv, &data};
    pam_handle_t *handle = nullptr;
    int result;
    int r = pam.start(VELLUM_PAM_SERVICE, user, &conv, &handle);
    if (r != PAM_SUCCESS) {
        trace("ks", 2, "pam_start, response is: (%d) %s.\n", r, text_or_empty(pam.strerror(handle, r)));
        // -1 and not 0: PAM has given no verdict on the password, so the caller may go on to the
        // stored hash.
        result = -1;
    } else if ((r = pam.authenticate(handle, PAM_SILENT)) != PAM_SUCCESS) {
        trace("ks", 2, "pam_authenticate, response is: (%d) %s.\n", r, text_or_empty(pam.strerror(handle, r)));
        result = 0;
    } else if ((r = pam.acct_mgmt(handle, PAM_SILENT)) != PAM_SUCCESS) {
        // The password was accepted but the account may not be used, for example because it has
        // expired; this refuses just as a wrong password does.
        trace("ks", 2, "pam_acct_mgmt, response is: (%d) %s.\n", r, text_or_empty(pam.strerror(handle, r)));
        result = 0;
    } else {
        result = 1;
    }
    // The verdict is already in result, so a failure to end the handle is traced but does not
    // change the answer.
    if ((r = pam.end(handle, 0)) != PAM_SUCCESS) trace("ks", 2, "pam_end failed with code: %d.\n", r);
    dlclose(pam.lib);
    trace("ks", 4, "PAM authentication result is: %d.\n", result);
    return result;
}

int sysutl_check_password(const char *user, const char *password)
{
    if (user == nullptr) return 0;
    const int pam = ks_pam_authenticate(user, password);
    if (pam == 1) {
        trace("ks/sysutl", 2, "Passed on PAM auth!\n");
        return 1;
    }
    // Going on to the stored hash here would let in a user whom PAM has just refused.
    if (pam == 0) return 0;
    return local_check(user, password);
}
