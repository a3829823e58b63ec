// Registry client stand-in: one text file per record under {hostdata}/rgy.
#include "lib/platform/rgy.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/ks/proc/ks_product.h"
#include "lib/tbs/tbs_product.h"

namespace {

const char *class_dir(int cls)
{
    switch (cls) {
    case RGY_CLASS_VIEW_OBJECT: return "view_object";
    case RGY_CLASS_VIEW_TAG: return "view_tag";
    case RGY_CLASS_VOB_OBJECT: return "vob_object";
    case RGY_CLASS_VOB_TAG: return "vob_tag";
    default: return nullptr;
    }
}

bool key_kind_ok(int cls, int kind)
{
    return (cls <= RGY_CLASS_VIEW_TAG && kind == RGY_KEY_VIEW_UUID) || (cls >= RGY_CLASS_VOB_OBJECT && kind == RGY_KEY_REPLICA_UUID);
}

// The record's lines (without newlines): 0, 1002 or 1072.
tbs_status_t read_record(int cls, const tbs_uuid_t *key, std::vector<std::string> *lines)
{
    const char *dir = class_dir(cls);
    if (dir == nullptr)
        return TBS_ST_EINVAL;
    char base[KS_PRODUCT_DIR_SIZE], text[TBS_UUID_STR_LEN];
    tbs_product_rgy_dir(base, dir);
    std::string path = std::string(base) + "/" + tbs_uuid_to_str(key, text);
    FILE *in = fopen(path.c_str(), "r");
    if (in == nullptr)
        return errno == ENOENT ? TBS_ST_NOT_FOUND : tbs_errno2status(errno);
    char line[2048];
    while (fgets(line, sizeof line, in) != nullptr) {
        line[strcspn(line, "\n")] = '\0';
        lines->push_back(line);
    }
    fclose(in);
    return 0;
}

tbs_status_t copy_text(const std::vector<std::string> &lines, size_t i, size_t size, char *out)
{
    if (size == 0 || out == nullptr)
        return 0;
    const std::string &s = i < lines.size() ? lines[i] : std::string();
    if (s.size() + 1 > size)
        return TBS_ST_ENAMETOOLONG;
    memcpy(out, s.c_str(), s.size() + 1);
    return 0;
}

} // namespace

tbs_status_t rgy_get_default_region(int *region)
{
    *region = 1;
    return 0;
}

tbs_status_t rgy_getinfo_by_uuid(int cls, int region, int key_kind, const tbs_uuid_t *key, size_t size1, char *text1,
                                 size_t size2, char *text2, size_t size3, char *text3, size_t size4, char *text4)
{
    if (!key_kind_ok(cls, key_kind))
        return TBS_ST_EINVAL;
    std::vector<std::string> lines;
    tbs_status_t st = read_record(cls, key, &lines);
    if (st == 0)
        st = copy_text(lines, 0, size1, text1);
    if (st == 0)
        st = copy_text(lines, 1, size2, text2);
    if (st == 0)
        st = copy_text(lines, 2, size3, text3);
    if (st == 0)
        st = copy_text(lines, 3, size4, text4);
    return st;
}

tbs_status_t rgy_getstring_by_uuid(int cls, int region, int key_kind, const tbs_uuid_t *key, int field, size_t size,
                                   char *text)
{
    if (cls != RGY_CLASS_VIEW_TAG || field != RGY_FIELD_TAG || !key_kind_ok(cls, key_kind))
        return TBS_ST_EINVAL;
    std::vector<std::string> lines;
    tbs_status_t st = read_record(cls, key, &lines);
    if (st == 0 && (lines.empty() || lines[0].empty()))
        st = TBS_ST_NOT_FOUND;
    return st != 0 ? st : copy_text(lines, 0, size, text);
}

tbs_status_t rgy_getuuid_by_uuid(int cls, int region, int key_kind, const tbs_uuid_t *key, int field, tbs_uuid_t *out)
{
    if (cls != RGY_CLASS_VOB_OBJECT || field != RGY_FIELD_VOB_OID || !key_kind_ok(cls, key_kind))
        return TBS_ST_EINVAL;
    std::vector<std::string> lines;
    tbs_status_t st = read_record(cls, key, &lines);
    if (st != 0)
        return st;
    if (lines.size() < 3 || lines[2].empty())
        return TBS_ST_NOT_FOUND;
    return tbs_str_to_uuid(lines[2].c_str(), out);
}

tbs_status_t rgy_getuuid_by_string(int cls, int region, int key_kind, const char *text, int out_kind, tbs_uuid_t *out)
{
    if ((cls != RGY_CLASS_VIEW_TAG && cls != RGY_CLASS_VOB_TAG) || key_kind != RGY_KEY_TAG || text == nullptr)
        return TBS_ST_EINVAL;
    char base[KS_PRODUCT_DIR_SIZE];
    tbs_product_rgy_dir(base, class_dir(cls));
    DIR *d = opendir(base);
    if (d == nullptr)
        return TBS_ST_NOT_FOUND;
    tbs_status_t st = TBS_ST_NOT_FOUND;
    while (dirent *e = readdir(d)) {
        tbs_uuid_t id;
        if (e->d_name[0] == '.' || tbs_str_to_uuid(e->d_name, &id) != 0)
            continue;
        std::vector<std::string> lines;
        if (read_record(cls, &id, &lines) == 0 && !lines.empty() && lines[0] == text) {
            *out = id;
            st = 0;
            break;
        }
    }
    closedir(d);
    return st;
}

tbs_status_t rgy_put_record(int cls, const tbs_uuid_t *key, const char *const *lines)
{
    const char *dir = class_dir(cls);
    if (dir == nullptr)
        return TBS_ST_EINVAL;
    char base[KS_PRODUCT_DIR_SIZE], text[TBS_UUID_STR_LEN];
    tbs_product_rgy_dir(base, nullptr);
    if (mkdir(base, 0755) != 0 && errno != EEXIST)
        return tbs_errno2status(errno);
    tbs_product_rgy_dir(base, dir);
    if (mkdir(base, 0755) != 0 && errno != EEXIST)
        return tbs_errno2status(errno);
    std::string path = std::string(base) + "/" + tbs_uuid_to_str(key, text);
    std::string tmp = path + ".tmp";
    FILE *out = fopen(tmp.c_str(), "w");
    if (out == nullptr)
        return tbs_errno2status(errno);
    bool ok = true;
    for (const char *const *l = lines; *l != nullptr; l++)
        ok = fprintf(out, "%s\n", *l) >= 0 && ok;
    ok = fclose(out) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        return tbs_errno2status(err);
    }
    return 0;
}
