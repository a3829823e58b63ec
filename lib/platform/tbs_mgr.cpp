// Type managers run as programs below the installation directory.
#include "lib/platform/tbs_mgr.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "lib/ks/proc/ks_product.h"

// Runs a type manager program from the installation directory and reports its exit code. The name
// is checked first, so that it can add just one component to the path; then the argument vector is
// built, the program is spawned and the caller blocks until it ends.
extern char **environ;

int tbs_mgr_name_ok(const char *name)
{
    if (name == nullptr || name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return 0;
    for (const char *p = name; *p != '\0'; p++) {
        const char c = *p;
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-';
        if (!plain)
            return 0;
    }
    return 1;
}

tbs_status_t tbs_mgr_invoke_op(const char *name, const char *op, char *const argv[], int *result)
{
    *result = 0;
    if (!tbs_mgr_name_ok(name) || op == nullptr || argv == nullptr)
        return TBS_ST_ERROR;
    char dir[KS_PRODUCT_DIR_SIZE];
    const std::string path = std::string(ks_product_dir(dir, "lib/mgrs")) + "/" + name;
    if (path.size() >= KS_PRODUCT_DIR_SIZE)
        return TBS_ST_ERROR;

    std::vector<char *> args;
    args.push_back(const_cast<char *>(path.c_str()));
    args.push_back(const_cast<char *>(op));
    // Slot 0 of argv is skipped, as path and operation take its place: {x, "a", NULL} with
    // operation "op" runs as {path, "op", "a", NULL}.
    for (int i = 1; argv[i] != nullptr; i++)
        args.push_back(argv[i]);
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return TBS_ST_ERROR;
    pid_t pid = -1;
    int err = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // glibc reports a failed exec as posix_spawn's own result.
    if (err == 0)
        err = posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
        return TBS_ST_ERROR;
    int status = 0;
    // A signal handled by this process can interrupt the wait, so EINTR waits again; giving up
    // there would leave the child unreaped.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return TBS_ST_ERROR;
    }
    // A program ended by a signal has no exit code to hand back.
    if (!WIFEXITED(status))
        return TBS_ST_ERROR;
    *result = WEXITSTATUS(status);
    return 0;
}
