// Registry client stand-in: one text file per record under {hostdata}/rgy.
#include "lib/platform/rgy.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ks/cred/sysutl.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/msg/imsg.h"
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

// A record file's lines (without newlines) and owner (and with file, its
// status), read without following a link or waiting on a fifo: 0;
// TBS_ST_NOT_FOUND when it is missing or not a regular file with one name; the
// errno status of another failure.
tbs_status_t read_file(const std::string &path, std::vector<std::string> *lines, uid_t *owner,
                       struct stat *file = nullptr)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ELOOP ? TBS_ST_NOT_FOUND : tbs_errno2status(errno);
    struct stat st;
    FILE *in = nullptr;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1)
        in = fdopen(fd, "r");
    if (in == nullptr) {
        close(fd);
        return TBS_ST_NOT_FOUND;
    }
    *owner = st.st_uid;
    if (file != nullptr)
        *file = st;
    char line[2048];
    while (fgets(line, sizeof line, in) != nullptr) {
        line[strcspn(line, "\n")] = '\0';
        lines->push_back(line);
    }
    fclose(in);
    return 0;
}

std::string record_path(int cls, const tbs_uuid_t *key)
{
    char base[KS_PRODUCT_DIR_SIZE], text[TBS_UUID_STR_LEN];
    tbs_product_rgy_dir(base, class_dir(cls));
    return std::string(base) + "/" + tbs_uuid_to_str(key, text);
}

// The owner of a class's directory, or -1 when it cannot be read.
long dir_owner(int cls)
{
    char base[KS_PRODUCT_DIR_SIZE];
    tbs_product_rgy_dir(base, class_dir(cls));
    struct stat st;
    return stat(base, &st) == 0 ? (long)st.st_uid : -1;
}

// Whether owner may have written a view's object record whose lines are
// lines: unless the storage directory it names is on this host and shows
// another owner. (A reader who cannot look into the owner's directories
// takes the record as written; the view's server, which can, does not.)
bool may_describe_view(uid_t owner, const std::vector<std::string> &lines)
{
    if (lines.size() < 2 || lines[0].empty() || lines[1].empty())
        return false;
    if (!fileutl_hostnames_equal(lines[1].c_str(), sysutl_myhostname()))
        return true; // the storage is on its host, not here to look at
    struct stat st;
    return stat(lines[0].c_str(), &st) != 0 || st.st_uid == owner;
}

// Who wrote a believed record, and when: root or the owner of its directory
// (the registry's keepers), or another user; the record file's change time
// and inode number.
struct writer_t {
    uid_t uid = 0;
    bool keeper = false;
    struct timespec made = {};
    ino_t ino = 0;
};

// Says once in the process that the view tag record key names no tag: it is
// not believed.
void say_not_a_tag(const tbs_uuid_t *key, const std::string &tag)
{
    static std::mutex said_crit;
    static std::set<std::string> said;
    char text[TBS_UUID_STR_LEN], shown[256];
    {
        std::lock_guard<std::mutex> g(said_crit);
        if (!said.emplace(tbs_uuid_to_str(key, text)).second)
            return;
    }
    imsg_print(IMSG_WARNING,
               "The registry record view_tag/%s names \"%s\", which is no view tag (one path component: not empty, "
               "no \"/\", not \".\" or \"..\", no leading \"-\"): it is not believed; remove it.\n",
               -1, text, strutl_escape_ctl(shown, tag.c_str(), sizeof shown));
}

// The record's lines (without newlines) and writer: 0, TBS_ST_NOT_FOUND or
// TBS_ST_EINVAL. Where several users register views (the class directories
// shared, as /tmp is), a record is believed only when root, the owner of its
// directory, or for a view's records the view's owner wrote it: its object
// record the owner of the storage it names, its tag record the writer of a
// believed object record. Any other record is not found (TBS_ST_NOT_FOUND),
// and so is a view tag record whose tag is no tag, whoever wrote it.
tbs_status_t read_record(int cls, const tbs_uuid_t *key, std::vector<std::string> *lines, writer_t *writer = nullptr)
{
    if (class_dir(cls) == nullptr)
        return TBS_ST_EINVAL;
    uid_t owner = 0;
    struct stat file {};
    tbs_status_t st = read_file(record_path(cls, key), lines, &owner, &file);
    if (writer != nullptr)
        *writer = writer_t{owner, owner == 0 || (long)owner == dir_owner(cls), file.st_ctim, file.st_ino};
    if (st == 0 && cls == RGY_CLASS_VIEW_TAG && !lines->empty() && !rgy_view_tag_ok((*lines)[0])) {
        say_not_a_tag(key, (*lines)[0]);
        lines->clear();
        return TBS_ST_NOT_FOUND;
    }
    if (st != 0 || owner == 0 || (long)owner == dir_owner(cls))
        return st;
    bool believed = false;
    if (cls == RGY_CLASS_VIEW_OBJECT) {
        believed = may_describe_view(owner, *lines);
    } else if (cls == RGY_CLASS_VIEW_TAG) {
        std::vector<std::string> object;
        uid_t object_owner = 0;
        believed = read_file(record_path(RGY_CLASS_VIEW_OBJECT, key), &object, &object_owner) == 0 &&
                   object_owner == owner && may_describe_view(owner, object);
    }
    if (!believed) {
        lines->clear();
        return TBS_ST_NOT_FOUND;
    }
    return 0;
}

// A believed tag record naming a tag.
struct tag_record_t {
    tbs_uuid_t key;
    writer_t writer;
};

// The believed records of a tag class whose first line is tag, in directory
// order (none when the directory cannot be read).
std::vector<tag_record_t> tag_records(int cls, std::string_view tag)
{
    std::vector<tag_record_t> found;
    char base[KS_PRODUCT_DIR_SIZE];
    tbs_product_rgy_dir(base, class_dir(cls));
    DIR *d = opendir(base);
    if (d == nullptr)
        return found;
    while (dirent *e = readdir(d)) {
        tag_record_t r{};
        std::vector<std::string> lines;
        if (e->d_name[0] != '.' && tbs_str_to_uuid(e->d_name, &r.key) == 0 &&
            read_record(cls, &r.key, &lines, &r.writer) == 0 && !lines.empty() && lines[0] == tag)
            found.push_back(r);
    }
    closedir(d);
    return found;
}

// Whether record a holds a tag both name before record b: a keeper's record
// before any user's (a user cannot take a tag the keepers gave out), then
// the record made first. Made first is by the registry's own order: the
// record file's change time, which the kernel sets when the file is written
// (or its owner changes it) and no user can set back, then its inode number
// for two made within one tick of the kernel's clock. A record written
// again counts from then. One rule for the look-up by tag and for the
// look-ups of a view's tag by its uuid.
bool holds_before(const tag_record_t &a, const tag_record_t &b)
{
    if (a.writer.keeper != b.writer.keeper)
        return a.writer.keeper;
    if (a.writer.made.tv_sec != b.writer.made.tv_sec)
        return a.writer.made.tv_sec < b.writer.made.tv_sec;
    if (a.writer.made.tv_nsec != b.writer.made.tv_nsec)
        return a.writer.made.tv_nsec < b.writer.made.tv_nsec;
    return a.writer.ino < b.writer.ino;
}

// Says once in the process that the record of a class names the tag holder
// holds: it is not believed.
void say_not_believed(int cls, const char *tag, const tag_record_t &record, const tag_record_t &holder)
{
    static std::mutex said_crit;
    static std::set<std::pair<int, std::string>> said;
    char a[TBS_UUID_STR_LEN], b[TBS_UUID_STR_LEN], shown[256];
    {
        std::lock_guard<std::mutex> g(said_crit);
        if (!said.emplace(cls, tbs_uuid_to_str(&record.key, a)).second)
            return;
    }
    imsg_print(IMSG_WARNING,
               "The registry record %s/%s (uid %ld) names the tag \"%s\", which %s/%s (uid %ld) holds, %s: it is "
               "not believed; remove it.\n",
               -1, class_dir(cls), a, (long)record.writer.uid, strutl_escape_ctl(shown, tag, sizeof shown),
               class_dir(cls), tbs_uuid_to_str(&holder.key, b), (long)holder.writer.uid,
               holder.writer.keeper && !record.writer.keeper ? "as the registry's keeper" : "made before it");
}

// The one record that holds tag among its believed records (holds_before):
// 0 and *holder, or TBS_ST_NOT_FOUND when no record names it. Every other
// record naming it is not believed, and said so once.
tbs_status_t tag_holder(int cls, const char *tag, tbs_uuid_t *holder)
{
    const std::vector<tag_record_t> all = tag_records(cls, tag);
    if (all.empty())
        return TBS_ST_NOT_FOUND;
    const tag_record_t &first = *std::min_element(all.begin(), all.end(), holds_before);
    for (const tag_record_t &r : all)
        if (&r != &first)
            say_not_believed(cls, tag, r, first);
    *holder = first.key;
    return 0;
}

// Whether a believed view tag record is the one that holds its tag (a
// record naming no tag holds none).
bool holds_its_tag(const tbs_uuid_t *key, const std::vector<std::string> &lines)
{
    tbs_uuid_t holder{};
    return !lines.empty() && !lines[0].empty() && tag_holder(RGY_CLASS_VIEW_TAG, lines[0].c_str(), &holder) == 0 &&
           tbs_uuid_eq(&holder, key);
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

bool rgy_view_tag_ok(std::string_view text)
{
    if (text.empty() || text == "." || text == ".." || text[0] == '-')
        return false;
    for (const unsigned char c : text)
        if (c == '/' || c <= ' ' || c == 0x7f)
            return false;
    return true;
}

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
    if (st == 0 && cls == RGY_CLASS_VIEW_TAG && !holds_its_tag(key, lines))
        st = TBS_ST_NOT_FOUND;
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

tbs_status_t rgy_record_writer(int cls, const tbs_uuid_t *key, uid_t *uid, bool *keeper)
{
    std::vector<std::string> lines;
    writer_t w;
    const tbs_status_t st = read_record(cls, key, &lines, &w);
    if (st != 0)
        return st;
    *uid = w.uid;
    *keeper = w.keeper;
    return 0;
}

tbs_status_t rgy_getstring_by_uuid(int cls, int region, int key_kind, const tbs_uuid_t *key, int field, size_t size,
                                   char *text)
{
    if (cls != RGY_CLASS_VIEW_TAG || field != RGY_FIELD_TAG || !key_kind_ok(cls, key_kind))
        return TBS_ST_EINVAL;
    std::vector<std::string> lines;
    tbs_status_t st = read_record(cls, key, &lines);
    if (st == 0 && !holds_its_tag(key, lines))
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
    return tag_holder(cls, text, out);
}

tbs_status_t rgy_put_record(int cls, const tbs_uuid_t *key, const char *const *lines)
{
    const char *dir = class_dir(cls);
    if (dir == nullptr || (cls == RGY_CLASS_VIEW_TAG && (lines[0] == nullptr || !rgy_view_tag_ok(lines[0]))))
        return TBS_ST_EINVAL;
    char base[KS_PRODUCT_DIR_SIZE], text[TBS_UUID_STR_LEN];
    tbs_product_rgy_dir(base, nullptr);
    if (mkdir(base, 0755) != 0 && errno != EEXIST)
        return tbs_errno2status(errno);
    tbs_product_rgy_dir(base, dir);
    if (mkdir(base, 0755) != 0 && errno != EEXIST)
        return tbs_errno2status(errno);
    std::string path = std::string(base) + "/" + tbs_uuid_to_str(key, text);
    // A temporary name no other user can foresee: the directory may be shared.
    std::string tmp = path + ".XXXXXX.tmp";
    const int fd = mkostemps(tmp.data(), 4, O_CLOEXEC);
    if (fd < 0)
        return tbs_errno2status(errno);
    FILE *out = fdopen(fd, "w");
    if (out == nullptr) {
        const int err = errno;
        close(fd);
        unlink(tmp.c_str());
        return tbs_errno2status(err);
    }
    bool ok = fchmod(fd, 0644) == 0;
    for (const char *const *l = lines; *l != nullptr; l++)
        ok = fprintf(out, "%s\n", *l) >= 0 && ok;
    ok = fclose(out) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno != 0 ? errno : EIO;
        unlink(tmp.c_str());
        return tbs_errno2status(err);
    }
    return 0;
}

tbs_status_t rgy_list_uuids(int cls, tbs_uuid_t *out, size_t max, size_t *count)
{
    *count = 0;
    if (class_dir(cls) == nullptr)
        return TBS_ST_EINVAL;
    char base[KS_PRODUCT_DIR_SIZE];
    tbs_product_rgy_dir(base, class_dir(cls));
    DIR *d = opendir(base);
    if (d == nullptr)
        return errno == ENOENT ? 0 : tbs_errno2status(errno);
    std::vector<tbs_uuid_t> found;
    while (const dirent *e = readdir(d)) {
        tbs_uuid_t key{};
        char text[TBS_UUID_STR_LEN];
        // Only names in the dotted form a record is written under.
        if (tbs_str_to_uuid(e->d_name, &key) == 0 && strcmp(tbs_uuid_to_str(&key, text), e->d_name) == 0)
            found.push_back(key);
    }
    closedir(d);
    std::sort(found.begin(), found.end(), [](const tbs_uuid_t &a, const tbs_uuid_t &b) { return memcmp(&a, &b, sizeof a) < 0; });
    if (found.size() > max)
        return TBS_ST_ENAMETOOLONG;
    std::copy(found.begin(), found.end(), out);
    *count = found.size();
    return 0;
}
