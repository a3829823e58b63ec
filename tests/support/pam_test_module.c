/* A PAM module for the password-check tests. Its arguments say what it does:
 *   info, error    sends an information or error text and fails when the
 *                  conversation fails;
 *   ask <password> asks the user name (echo on) and the password (echo off)
 *                  and succeeds when both are right.
 * The account check always succeeds. */
#include <stdlib.h>
#include <string.h>

#include <security/pam_appl.h>
#include <security/pam_modules.h>

static int converse(pam_handle_t *pamh, int style, const char *text, char **answer)
{
    const struct pam_conv *conv = NULL;
    int r = pam_get_item(pamh, PAM_CONV, (const void **)&conv);
    if (r != PAM_SUCCESS || conv == NULL) return PAM_CONV_ERR;
    struct pam_message m = {style, text};
    const struct pam_message *mp = &m;
    struct pam_response *resp = NULL;
    r = conv->conv(1, &mp, &resp, conv->appdata_ptr);
    if (r != PAM_SUCCESS) return r;
    if (resp != NULL) {
        if (answer != NULL) {
            *answer = resp[0].resp;
            resp[0].resp = NULL;
        }
        free(resp[0].resp);
        free(resp);
    }
    return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_authenticate(pam_handle_t *pamh, int flags, int argc, const char **argv)
{
    if (argc >= 1 && (strcmp(argv[0], "info") == 0 || strcmp(argv[0], "error") == 0))
        return converse(pamh, strcmp(argv[0], "info") == 0 ? PAM_TEXT_INFO : PAM_ERROR_MSG, "A note.", NULL);
    if (argc >= 2 && strcmp(argv[0], "ask") == 0) {
        const void *user = NULL;
        char *name = NULL, *password = NULL;
        pam_get_item(pamh, PAM_USER, &user);
        int ok = converse(pamh, PAM_PROMPT_ECHO_ON, "login: ", &name) == PAM_SUCCESS &&
                 converse(pamh, PAM_PROMPT_ECHO_OFF, "Password: ", &password) == PAM_SUCCESS && name != NULL &&
                 user != NULL && strcmp(name, (const char *)user) == 0 && password != NULL &&
                 strcmp(password, argv[1]) == 0;
        free(name);
        free(password);
        return ok ? PAM_SUCCESS : PAM_AUTH_ERR;
    }
    return PAM_AUTH_ERR;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t *pamh, int flags, int argc, const char **argv) { return PAM_SUCCESS; }

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t *pamh, int flags, int argc, const char **argv) { return PAM_SUCCESS; }
