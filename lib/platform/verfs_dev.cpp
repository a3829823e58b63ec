// Stand-in for the verfs control device (see verfs_dev.h).
#include "lib/platform/verfs_dev.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Reads the whole stand-in text through fd (from offset 0).
bool read_text(int fd, std::string *out)
{
    out->clear();
    char buf[4096];
    off_t off = 0;
    for (;;) {
        // Reading by explicit offset ignores the descriptor's own position, so repeated calls on
        // one fd each see the whole text.
        ssize_t n = pread(fd, buf, sizeof buf, off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out->append(buf, (size_t)n);
        off += n;
    }
}

// Splits at newlines. A newline at the very end adds no empty line, and a last line without one
// still counts.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> v;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        v.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return v;
}

// The value of the first "key=" line, and whether there is one.
bool value_of(const std::vector<std::string> &lines, const std::string &key, std::string *value)
{
    for (const auto &l : lines) {
        // The "=" is part of the comparison, so the key "viewtag" does not match the line
        // "viewtag_dir=/view".
        if (l.compare(0, key.size() + 1, key + "=") == 0) {
            *value = l.substr(key.size() + 1);
            return true;
        }
    }
    return false;
}

// Compares whole lines, so "refuse=11" refuses command 11 but not command 1.
bool refused(const std::vector<std::string> &lines, uint32_t cmd)
{
    std::string want = "refuse=" + std::to_string(cmd);
    for (const auto &l : lines)
        if (l == want) return true;
    return false;
}

// The command's data record as a text buffer, or NULL when it is not one.
verfs_strbuf_t *data_strbuf(verfs_mcb_t *block)
{
    // A longer record passes too, such as a verfs_pn_t, which begins with a verfs_strbuf_t.
    if (block->data == nullptr || block->data_len < sizeof(verfs_strbuf_t)) return nullptr;
    return static_cast<verfs_strbuf_t *>(block->data);
}

int32_t answer_text(verfs_mcb_t *block, const std::string &text)
{
    verfs_strbuf_t *sb = data_strbuf(block);
    if (sb == nullptr || sb->s == nullptr) return EINVAL;
    // The NUL needs room as well: "/view" has 5 characters and needs a size of at least 6. A text
    // that does not fit leaves the buffer and its length as they were.
    if (text.size() + 1 > sb->size) return ENAMETOOLONG;
    memcpy(sb->s, text.c_str(), text.size() + 1);
    sb->len = (uint32_t)text.size();
    return 0;
}

// Removes the "viewtag=<tag>" line from the stand-in file behind fd.
int32_t remove_tag(int fd, verfs_mcb_t *block)
{
    verfs_strbuf_t *sb = data_strbuf(block);
    if (sb == nullptr || sb->s == nullptr) return EINVAL;
    // The tag need not end in a NUL: at most len characters are read, fewer when a NUL comes
    // first.
    std::string tag(sb->s, strnlen(sb->s, sb->len));
    // The control descriptor is read-only; the stand-in's text is rewritten through a second one.
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    // Opening the /proc name gives a new open file description, with its own access mode and its
    // own flock.
    int wfd = open(self, O_RDWR | O_CLOEXEC);
    if (wfd < 0) return errno;
    // ENOENT also serves as "not found yet": the first match sets 0, so a tag listed twice loses
    // one line per call.
    int32_t status = ENOENT;
    if (flock(wfd, LOCK_EX) == 0) {
        std::string text;
        if (read_text(wfd, &text)) {
            std::string kept;
            for (const auto &l : lines_of(text)) {
                if (status == ENOENT && l == "viewtag=" + tag) {
                    status = 0;
                    continue;
                }
                kept += l + "\n";
            }
            if (status == 0 && (ftruncate(wfd, 0) != 0 || pwrite(wfd, kept.data(), kept.size(), 0) != (ssize_t)kept.size()))
                status = EIO;
        } else {
            status = EIO;
        }
        flock(wfd, LOCK_UN);
    } else {
        status = errno;
    }
    close(wfd);
    return status;
}

int standin_ioctl(int fd, verfs_mcb_t *block)
{
    std::string text;
    if (flock(fd, LOCK_SH) != 0) return -1;
    bool ok = read_text(fd, &text);
    // The shared lock must go before the command runs: remove_tag locks the same file exclusively
    // through another open file description and would wait for this one forever.
    flock(fd, LOCK_UN);
    if (!ok) return -1;
    std::vector<std::string> lines = lines_of(text);
    // A refusal fails the call itself, while the commands below return 0 and report through
    // block->status, so a caller has to check both.
    if (refused(lines, block->cmd)) {
        errno = EIO;
        return -1;
    }
    std::string value;
    switch (block->cmd) {
    case VERFS_CMD_GET_VIEWTAG_DIR:
        block->status = value_of(lines, "viewtag_dir", &value) ? answer_text(block, value) : ENOENT;
        return 0;
    case VERFS_CMD_GET_VXSUFFIX:
        block->status = value_of(lines, "vxsuffix", &value) ? answer_text(block, value) : ENOENT;
        return 0;
    case VERFS_CMD_RMVIEWTAG:
        block->status = remove_tag(fd, block);
        return 0;
    default:
        block->status = EINVAL;
        return 0;
    }
}

} // namespace

int verfs_dev_ioctl(int fd, unsigned long request, verfs_mcb_t *block)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    // Only a regular file is answered here; every other kind of descriptor gets the real ioctl.
    if (S_ISREG(st.st_mode)) {
        if (request != VERFS_IOCTL) {
            errno = ENOTTY;
            return -1;
        }
        return standin_ioctl(fd, block);
    }
    return ioctl(fd, request, block);
}
