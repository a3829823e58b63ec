// A snapshot view's loads (92) killed, or failed with EIO, at each of their
// calls (strace fault injection, the fixtures of lensd_sweep_fixture.h): an
// update session loads src and three of its files. After the restart each
// loaded object is listed with its record or not at all: 83 (loaded), 128
// (the names loaded in its directory) and 81 (the pathnames its element is
// loaded at) agree on it, 80 counts what they list, and every load that
// answered 0 is listed with the record of what it answered (85 finds the
// copy it gave unchanged, its cleartext holds the version's data).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/cmd/lensd/lensd_sweep_fixture.h"
#include "tests/cmd/lensd/lensd_ws_fixture.h"

using namespace lensdtest;
using sweep::Point;

namespace {

// One load of the script: a name of the repository root (src) or of src.
struct LoadStep {
    const char *leaf;
    int elem;
    int ver; // the version the spec selects; 0 for the directory
    bool in_src;
    std::string dir_pname() const { return in_src ? "vobs/a/src" : "vobs/a"; }
    std::string pname() const { return dir_pname() + "/" + leaf; }
};
const LoadStep LOAD_STEPS[] = {
    {"src", wsfix::SRC, 0, false},
    {"a.c", wsfix::A, wsfix::A + 4, true},
    {"b.c", wsfix::B, wsfix::B + 2, true},
    {"bvz.c", wsfix::BVZ, wsfix::BVZ + 3, true},
};
constexpr int LOAD_STEP_COUNT = (int)(sizeof LOAD_STEPS / sizeof LOAD_STEPS[0]);

std::string step_name(int i) { return std::string("load ") + LOAD_STEPS[i].pname(); }

// One run of the loads under strace with the point's fault (none: the
// clean run, whose trace is the result); *outcome is empty when every
// check passed.
std::string run_loads(const Point *p, std::string *outcome)
{
    std::string failure, trace, faulted_output;
    auto fail = [&](const std::string &what) { failure += what + "\n"; };
    try {
        WsView w;
        const std::string trace_file = w.v.site().root() + "/trace";
        sweep::launch_traced(w.v, trace_file, p, w.lensd_env());
        w.find_handles();
        if (set_config_spec(w.cl(), TCP, SPEC_TEXT, spec::ws_load()) != 0)
            throw std::runtime_error("no spec: " + w.v.srv().output());
        const uint32_t session = w.begin();
        if (session == 0)
            throw std::runtime_error("no update session: " + w.v.srv().output());

        std::vector<LoadAnswer> answers;
        int i = 0, status = 0;
        for (; i < LOAD_STEP_COUNT; i++) {
            const LoadStep &st = LOAD_STEPS[i];
            LoadRequest r = st.in_src ? w.in_src(st.leaf, session) : LoadRequest{};
            if (!st.in_src) {
                r.dir = w.root;
                r.dir_pname = st.dir_pname();
                r.leaf = st.leaf;
                r.session = session;
            }
            try {
                sweep::send_marker(w.cl(), (size_t)i);
                answers.push_back(ws_load(w.cl(), r));
                status = answers.back().status;
            } catch (const std::exception &) {
                status = -1; // no answer: killed
            }
            if (status != 0)
                break;
        }
        if (i == LOAD_STEP_COUNT) {
            try {
                sweep::send_marker(w.cl(), (size_t)i);
                if (end_load_session(w.cl(), true, session) != 0)
                    fail("the session did not end: " + w.v.srv().output());
            } catch (const std::exception &) {
            }
        }
        const std::string step =
            i < LOAD_STEP_COUNT ? step_name(i) + " answered " + std::to_string(status) : "all answered";

        // Every name the script loads, listed with its record or not at
        // all; what answered 0 listed.
        auto check = [&](const std::string &when) {
            const ScopeAnswer in_root = frz_readdir(w.cl(), w.root, 0, 100);
            const ScopeAnswer in_src = frz_readdir(w.cl(), w.src, 0, 100);
            if (in_root.status != 0 || in_src.status != 0)
                return fail(when + ": 128 answers " + std::to_string(in_root.status) + " and " +
                            std::to_string(in_src.status));
            uint32_t loaded = 0;
            for (int k = 0; k < LOAD_STEP_COUNT; k++) {
                const LoadStep &st = LOAD_STEPS[k];
                const std::vector<std::string> &names = st.in_src ? in_src.pnames : in_root.pnames;
                const bool listed = std::find(names.begin(), names.end(), st.leaf) != names.end();
                const ScopeAnswer frozen = ws_is_frozen_object(w.cl(), st.dir_pname(), st.leaf);
                const ScopeAnswer at = ws_get_obj_scopes(w.cl(), uuid_of(LOOKUP_REPLICA), oid_num(st.elem));
                const bool by_elem = std::find(at.pnames.begin(), at.pnames.end(), "/" + st.pname()) != at.pnames.end();
                if (frozen.status != 0 || at.status != 0) {
                    fail(when + ": " + st.pname() + ": 83 answers " + std::to_string(frozen.status) + ", 81 " +
                         std::to_string(at.status));
                    continue;
                }
                if (listed != (frozen.value == 1) || listed != by_elem)
                    fail(when + ": " + st.pname() + " half loaded: 128 " + (listed ? "lists" : "leaves out") +
                         " it, 83 says " + std::to_string(frozen.value) + ", 81 " + (by_elem ? "lists" : "leaves out") +
                         " it");
                loaded += listed ? 1 : 0;
                if (k < i && !listed)
                    fail(when + ": " + st.pname() + " answered 0 and is not listed");
                if (k > i && listed)
                    fail(when + ": " + st.pname() + " listed, never loaded");
                if (k >= i || !listed || st.ver == 0)
                    continue;
                // The record holds what the load answered.
                const LoadAnswer &a = answers[(size_t)k];
                const view_ws_wso_info_t copy = ws_copy(a.fstat.type, a.fstat.size, a.fstat.mtime.tv_sec);
                const ModAnswer mod = ws_is_modified(w.cl(), st.pname(), &copy);
                if (mod.status != 0 || mod.modified != 0)
                    fail(when + ": " + st.pname() + ": 85 answers " + std::to_string(mod.status) + ", modified " +
                         std::to_string(mod.modified));
                if (vlmtest::read_file(w.v.stg() + "/" + a.text) != wsfix::bytes(st.ver))
                    fail(when + ": " + st.pname() + ": its cleartext " + a.text + " does not hold its data");
            }
            const ScopeAnswer count = frz_get_num_frozen(w.cl());
            if (count.status != 0 || count.value != loaded)
                fail(when + ": 80 answers " + std::to_string(count.status) + ", " + std::to_string(count.value) +
                     " loaded objects for " + std::to_string(loaded) + " listed");
        };

        if (p == nullptr) {
            if (i < LOAD_STEP_COUNT)
                fail("the clean run: " + step);
            w.v.stop(); // the trace is complete once strace ends
            trace = vlmtest::read_file(trace_file);
        } else {
            failure += sweep::end_faulted(w.v, *p, status, step, trace_file, check);
            faulted_output = w.v.srv().output();
            w.start();
            check("after the restart (" + step + ")");
            w.v.stop();
        }
        if (!failure.empty())
            failure += "lensd's output, faulted:\n" + faulted_output + "restarted:\n" + w.v.last_output();
    } catch (const std::exception &e) {
        fail(std::string("stopped: ") + e.what());
    }
    *outcome = failure;
    return trace;
}

using LensdWsLoadSweep = sweep::ScriptSweep<run_loads, LOAD_STEP_COUNT, step_name>;

} // namespace

TEST_F(LensdWsLoadSweep, KilledAtTheCallsOfLoads) { sweep(true, "KilledAtTheCallsOfLoads"); }

TEST_F(LensdWsLoadSweep, FailedCallsOfLoads) { sweep(false, "FailedCallsOfLoads"); }
