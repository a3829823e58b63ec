// A sample view for the server benchmarks: a new temporary directory with
// the host-data and home directories (set in the environment for this
// process and the servers it starts), a view storage directory with its
// ".view" file, and the view's registry records.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/platform/rgy.h"
#include "lib/tbs/tbs_uuid.h"

struct benchview_t {
    std::string dir;      // the temporary directory holding everything
    std::string hostdata; // dir/hd
    std::string view;     // dir/v
};

// Makes the view of uuid under /tmp/<prefix>.XXXXXX: true when done.
inline bool benchview_make(const char *prefix, const char *uuid, benchview_t *out)
{
    std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return false;
    out->dir = tmpl;
    out->hostdata = out->dir + "/hd";
    out->view = out->dir + "/v";
    mkdir(out->hostdata.c_str(), 0755);
    mkdir((out->dir + "/home").c_str(), 0755);
    mkdir(out->view.c_str(), 0755);
    mkdir((out->view + "/.s").c_str(), 0755);
    setenv("VLM_HOSTDATA_DIR", out->hostdata.c_str(), 1);
    setenv("VELLUMHOME", (out->dir + "/home").c_str(), 1);
    char host[256] = "localhost";
    gethostname(host, sizeof host);
    FILE *f = fopen((out->view + "/.view").c_str(), "w");
    if (f == nullptr) return false;
    fprintf(f, "sample view\n%s\n%s\n", uuid, host);
    fclose(f);
    tbs_uuid_t u{};
    if (tbs_str_to_uuid(uuid, &u) != 0) return false;
    const char *object[] = {out->view.c_str(), host, nullptr};
    const char *tag[] = {"bench_view", nullptr};
    return rgy_put_record(RGY_CLASS_VIEW_OBJECT, &u, object) == 0 && rgy_put_record(RGY_CLASS_VIEW_TAG, &u, tag) == 0;
}

// Removes the directory and everything in it.
inline void benchview_remove(const benchview_t &v)
{
    if (v.dir.empty()) return;
    const std::string cmd = "rm -rf '" + v.dir + "'";
    if (system(cmd.c_str()) != 0) {
        // left behind in the temporary directory
    }
}
