// Process-wide state of the view server, set at start-up and read by the
// rest of the server.
#include "lib/view/server/view_server.h"

// Defines the server's globals with the values they hold until something sets them, and the step
// that moves the shared view_time forward.
char *lensd_name = nullptr;
char *view_host = nullptr;
char *view_home = nullptr;
tbs_uuid_t view_uuid{};
char *view_host_path = nullptr;
char *orig_view_hostname = nullptr;
int view_mode = 0;
unsigned view_cache_size = 0;
int view_readonly = 0, view_workspace = 0, view_ws_uses_hardlinks = 0, view_ws_ptime = 0;
int view_is_sumview = 0, view_is_webview = 0;
int text_mode = 0;
unsigned view_ws_hijacked_mode = 0;
int view_using_whole_creds = 0;
credutl_whole_credentials_t view_whole_creds{};
credutl_sid_credentials_t view_sid_creds{};
int lensd_zombie = 0;
int view_in_creation = 0;
uint32_t view_bld_session_time = 0;
int view_idle_threshold = 7800;
int num_clients = 0, original_clients = 0;
int view_max_fds = 0;
int lensd_zombie_lifetime = 720;
int view_owner_uid = -1;

// Leaves view_time later than before on each call, even when the given clock stands still or has
// stepped back.
void lensd_advance_view_time(const struct timeval *now)
{
    if (now->tv_sec > view_time.tv_sec || (now->tv_sec == view_time.tv_sec && now->tv_usec > view_time.tv_usec)) {
        view_time.tv_sec = (int32_t)now->tv_sec;
        view_time.tv_usec = (int32_t)now->tv_usec;
        return;
    }
    // A clock that is not ahead adds one microsecond instead: 10 s 999999 us reaches 1000000 and
    // carries to 11 s 0 us.
    if (++view_time.tv_usec >= 1000000) {
        view_time.tv_usec = 0;
        view_time.tv_sec++;
    }
}
