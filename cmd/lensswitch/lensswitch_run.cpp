// lensswitch: for each repository tag, find the other replica of the same
// family that the view uses today and ask the view's server to switch the
// view from it to the tag's replica.
#include "cmd/lensswitch/lensswitch_run.h"

#include <locale.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/proc/ks_product.h"
#include "lib/platform/rgy.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/client/view_client.h"
#include "lib/view/view_verid.h"
#include "lib/vob/vob_client.h"

namespace {

enum lensswitch_msg_index {
    LSW_MSG_USAGE = 0,
    LSW_MSG_SWITCH,
    LSW_MSG_CONTINUING,
    LSW_MSG_CANT_OPEN,
    LSW_MSG_NO_REPLICA_UUID,
    LSW_MSG_NO_REPLICAS,
    LSW_MSG_NO_OTHER_UUID,
    LSW_MSG_NO_VIEW,
    LSW_MSG_CANT_SWITCH,
    LSW_MSG_NOTHING,
    LSW_MSG_UNCHANGED,
    LSW_MSG_CONFLICT,
    LSW_MSG_BAD_OPTION,
    LSW_MSG_NO_TAG,
    LSW_MSG_COUNT
};

const char *const lensswitch_texts[] = {
    "Usage: %s <view-tag> vob-tag ...\n",
    "Switch replica:%s\n    to replica:%s\n",
    "Continuing to process other specified VOBs\n",
    "Unable to open VOB: %s: %s\n",
    "Unable to get replica-uuid from VOB: %s: %s\n",
    "Unable to get information on other replicas for VOB: %s: %s\n",
    "Unable to get replica-uuid information on a replica of VOB: %s: %s\n",
    "Unable to get view server handle for view at %s:%s\n",
    "Can't switch %s(%s) to %s(%s):%s\n",
    "None of the specified replica(s) had VOB family member\n",
    "in use by this view.  The view will be left unchanged.\n",
    "The replica %s\n already has a relationship with this view,\n which prevents switching another VOB-family\n"
    " member %s(%s) as requested.\n",
    "Unknown option -%c: lensswitch takes none\n",
    "No view tag given\n",
};
const uint16_t lensswitch_numbers[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
static_assert(sizeof lensswitch_texts / sizeof lensswitch_texts[0] == LSW_MSG_COUNT, "one text per index");

const imsg_msg_table_t lensswitch_msg_table =
    imsg_catalogue("view_lib", "lensswitch", 4, lensswitch_texts, lensswitch_numbers);

constexpr int BATCH = 100;
constexpr size_t TEXT_SIZE = 1024;
// What one view may list: far past any real view, and a bound on what a
// server that never ends its list can make us hold.
constexpr size_t INVENTORY_MAX = 16384;
// Batches that bring no replica not seen before: a server's list moves on
// with every batch but the last, so a few is already more than enough.
constexpr int STALE_BATCHES_MAX = 100;
// Seconds the whole inventory may take (each call has its own time-out too).
constexpr time_t INVENTORY_SECONDS = 600;

// A planned switch: the replica the view uses today and the one it is to use.
struct switch_rec_t {
    tbs_uuid_t from;
    std::string from_name; // its name, or its uuid text
    tbs_uuid_t to;
    std::string to_text; // "name@tag"
};

// Seconds of the process's monotonic clock, which the inventory's time is measured on.
time_t monotonic_seconds() { return date_clock_mono(&date_system_clock).tv_sec; }

std::string uuid_text(const tbs_uuid_t &u)
{
    char buf[TBS_UUID_STR_LEN];
    return tbs_uuid_to_str(&u, buf);
}

// The repositories the view uses, in the order listed, each once.
struct inventory_t {
    std::vector<tbs_uuid_t> list;
    std::set<std::array<uint8_t, sizeof(tbs_uuid_t)>> seen;

    static std::array<uint8_t, sizeof(tbs_uuid_t)> key(const tbs_uuid_t &u)
    {
        std::array<uint8_t, sizeof(tbs_uuid_t)> k;
        memcpy(k.data(), &u, sizeof u);
        return k;
    }
    // Adds u unless it is there: whether it was new.
    bool add(const tbs_uuid_t &u)
    {
        if (!seen.insert(key(u)).second)
            return false;
        list.push_back(u);
        return true;
    }
    bool has(const tbs_uuid_t &u) const { return seen.count(key(u)) != 0; }
    bool empty() const { return list.empty(); }
};

// A tag that cannot be opened is a warning; a repository that does not answer, an error.
void skip_tag(int msg, const char *tag, tbs_status_t st)
{
    imsg_print(msg == LSW_MSG_CANT_OPEN ? IMSG_WARNING : IMSG_ERROR, &lensswitch_msg_table, msg, tag,
               tbs_strerror(st));
    imsg_print(IMSG_WARNING, &lensswitch_msg_table, LSW_MSG_CONTINUING);
}

// Every replica uuid the view uses, batch by batch, each once: 0 or the
// failing status. A list that does not end within the bounds above fails
// as a call would (TBS_ST_TIMEOUT), with a message.
tbs_status_t read_inventory(view_client_h_t view, inventory_t *root)
{
    uint32_t cursor = 0;
    int stale = 0;
    const time_t deadline = monotonic_seconds() + INVENTORY_SECONDS;
    for (;;) {
        tbs_uuid_t uuids[BATCH];
        uint32_t count = 0, next = 0;
        int end = 0;
        const tbs_status_t st = view_inventory_vobs(view, cursor, 0, BATCH, uuids, &count, &next, &end);
        if (st != 0)
            return st;
        size_t fresh = 0;
        for (uint32_t i = 0; i < count && i < BATCH; i++)
            fresh += root->add(uuids[i]) ? 1 : 0;
        if (end != 0)
            return 0;
        // The cursor rises with every batch (record order); a server that
        // neither ends the list nor moves it on would keep us here for ever.
        if (next <= cursor)
            return TBS_ST_TIMEOUT;
        stale += fresh == 0 ? 1 : 0;
        if (root->list.size() > INVENTORY_MAX || stale > STALE_BATCHES_MAX || monotonic_seconds() > deadline) {
            imsg_print(IMSG_ERROR, "The view's list of VOBs does not end (%zu read).\n", -1, root->list.size());
            return TBS_ST_TIMEOUT;
        }
        cursor = next;
    }
}

// The switches one repository tag asks for, appended to *switches.
void plan_tag(const char *tag, const inventory_t &root, std::vector<switch_rec_t> *switches)
{
    vob_vob_h_t *vob = nullptr;
    tbs_status_t st = vob_resolve_vob(tag, 0, &vob);
    if (st != 0) {
        skip_tag(LSW_MSG_CANT_OPEN, tag, st);
        return;
    }
    tbs_uuid_t target{};
    st = vob_ob_get_replica_uuid(vob, &target);
    if (st != 0) {
        skip_tag(LSW_MSG_NO_REPLICA_UUID, tag, st);
        (void)vob_ob_close_resources(&vob);
        return;
    }
    std::string target_name = uuid_text(target);
    vob_dbid_t self = 0;
    char name[TEXT_SIZE];
    if (vob_ob_get_wk_obj(vob, 21, &self) == 0 && vob_obj_get_name(vob, self, sizeof name, name) == 0)
        target_name = name;
    std::string to_text = target_name + "@" + tag;
    if (to_text.size() >= TEXT_SIZE)
        to_text.resize(TEXT_SIZE - 1);

    // Every batch is examined, the last one (which ends the cursor) too.
    vob_cursor_h_t cursor = nullptr;
    do {
        vob_dbid_t objs[BATCH];
        int count = 0;
        st = vob_ob_next_objs(vob, 24, &cursor, BATCH, objs, &count);
        if (st != 0) {
            skip_tag(LSW_MSG_NO_REPLICAS, tag, st);
            break;
        }
        for (int i = 0; i < count; i++) {
            tbs_oid_t oid{};
            st = vob_obj_get_oid(vob, objs[i], &oid);
            if (st != 0) {
                skip_tag(LSW_MSG_NO_OTHER_UUID, tag, st);
                continue;
            }
            tbs_uuid_t replica{}; // a replica object's oid is its replica uuid
            tbs_oid_to_uuid(&oid, &replica);
            if (tbs_uuid_eq(&replica, &target) || !root.has(replica))
                continue;
            bool planned = false; // a server repeating an object plans it once
            for (const switch_rec_t &s : *switches)
                planned |= tbs_uuid_eq(&s.from, &replica) && tbs_uuid_eq(&s.to, &target);
            if (planned)
                continue;
            switch_rec_t rec{replica, uuid_text(replica), target, to_text};
            if (vob_obj_get_any_name(vob, objs[i], 0, 0, sizeof name, name) == 0)
                rec.from_name = name;
            switches->push_back(rec);
        }
    } while (cursor != nullptr);
    if (cursor != nullptr)
        (void)vob_ob_cursor_close(vob, &cursor);
    (void)vob_ob_close_resources(&vob);
}

// Whether tag names a view in the registry.
bool view_tag_registered(const char *tag)
{
    int region = 0;
    tbs_uuid_t uuid{};
    return rgy_get_default_region(&region) == 0 &&
           rgy_getuuid_by_string(RGY_CLASS_VIEW_TAG, region, RGY_KEY_TAG, tag, RGY_KEY_VIEW_UUID, &uuid) == 0;
}

// Reports a repository tag the registry does not know, as opening it would.
void check_tag(const char *tag)
{
    int region = 0;
    tbs_uuid_t uuid{};
    tbs_status_t st = rgy_get_default_region(&region);
    if (st == 0)
        st = rgy_getuuid_by_string(RGY_CLASS_VOB_TAG, region, RGY_KEY_TAG, tag, RGY_KEY_REPLICA_UUID, &uuid);
    if (st != 0)
        skip_tag(LSW_MSG_CANT_OPEN, tag, st);
}

int finish(view_client_h_t view, int status)
{
    view_free_handle(view);
    return status;
}

} // namespace

void lensswitch_print_verid(void) { tbs_print_verid("lensswitch", TBS_BUILD_STAMP); }

char *lensswitch_sprintf_verid(char *buf) { return tbs_sprintf_verid(buf, "lensswitch", TBS_BUILD_STAMP); }

int lensswitch_main(int argc, char **argv)
{
    (void)ks_system_init();
    imsg_set_app_name(argv[0]);
    (void)setlocale(LC_ALL, "");
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        imsg_print(IMSG_OUT, &lensswitch_msg_table, LSW_MSG_USAGE, argv[0]);
        return 0;
    }
    if (argc > 1 && (strcasecmp(argv[1], "-Ver") == 0 || strcasecmp(argv[1], "-Version") == 0 ||
                     strcmp(argv[1], "--version") == 0)) {
        lensswitch_print_verid();
        return 0;
    }
    if (argc > 1 && strcasecmp(argv[1], "-VerAll") == 0) {
        lensswitch_print_verid();
        libnorvikview_print_verid();
        libnorvikvob_print_verid();
        libnorvikxdr_print_verid();
        libnorviktbs_print_verid();
        libnorvikks_print_verid();
        return 0;
    }
    // No options are accepted; a usage error is an error.
    opterr = 0;
    const bool option = getopt(argc, argv, "+") != -1;
    if (option || optind >= argc) {
        // What is wrong first, then the usage.
        if (option)
            imsg_print(IMSG_ERROR, &lensswitch_msg_table, LSW_MSG_BAD_OPTION, optopt);
        else
            imsg_print(IMSG_ERROR, &lensswitch_msg_table, LSW_MSG_NO_TAG);
        imsg_print(IMSG_ERROR, &lensswitch_msg_table, LSW_MSG_USAGE, argv[0]);
        return 2;
    }
    const char *view_tag = argv[optind];
    view_client_h_t view = nullptr;
    tbs_status_t st = view_get_handle_by_tag(view_tag, 1, &view);
    if (st != 0) {
        imsg_print(IMSG_ERROR, &lensswitch_msg_table, LSW_MSG_NO_VIEW, view_tag, tbs_strerror(st));
        // "not found" is the broker's answer for a registered view too.
        if (st == TBS_ST_NOT_FOUND && view_tag_registered(view_tag))
            imsg_print(IMSG_ERROR, "The view is registered but its server is not running.\n", -1);
        return finish(view, 2);
    }
    inventory_t root;
    if (read_inventory(view, &root) != 0)
        return finish(view, 2);

    // Planned switches in the order they are found; made newest first.
    std::vector<switch_rec_t> switches;
    for (int i = optind + 1; i < argc; i++) {
        if (!root.empty())
            plan_tag(argv[i], root, &switches);
        else
            check_tag(argv[i]); // nothing to switch, but a mistyped tag is still reported
    }

    // A view that already uses the target replica keeps its family as it is.
    for (auto it = switches.begin(); it != switches.end();) {
        if (root.has(it->to)) {
            imsg_print(IMSG_WARNING, &lensswitch_msg_table, LSW_MSG_CONFLICT, uuid_text(it->to).c_str(),
                       uuid_text(it->from).c_str(), it->from_name.c_str());
            it = switches.erase(it);
        } else {
            ++it;
        }
    }
    if (switches.empty()) {
        imsg_print(IMSG_OUT, &lensswitch_msg_table, LSW_MSG_NOTHING);
        imsg_print(IMSG_OUT, &lensswitch_msg_table, LSW_MSG_UNCHANGED);
        return finish(view, 0);
    }
    for (auto it = switches.rbegin(); it != switches.rend(); ++it) {
        imsg_print(IMSG_OUT, &lensswitch_msg_table, LSW_MSG_SWITCH, it->from_name.c_str(), it->to_text.c_str());
        st = view_reparent_vob(view, it->from, it->to);
        if (st != 0) {
            imsg_print(IMSG_ERROR, &lensswitch_msg_table, LSW_MSG_CANT_SWITCH, uuid_text(it->from).c_str(),
                       it->from_name.c_str(), uuid_text(it->to).c_str(), it->to_text.c_str(), tbs_strerror(st));
            return finish(view, 2);
        }
    }
    return finish(view, 0);
}
