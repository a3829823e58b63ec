// A fake kernel channel for the mount's operations: requests built as the
// kernel's FUSE module builds them, handed to a libfuse session in process
// (no /dev/fuse, no mount), and the replies the operations write taken
// back. The operations run in the calling thread, so a test reads each
// reply as soon as its request returns; requests sent from several threads
// at once are served at once, as the kernel sends them.
#pragma once

#include <fcntl.h>
#include <linux/fuse.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

// Must stand before the include, because the libfuse header picks the API it declares by this
// number.
#define FUSE_USE_VERSION 314
#include <fuse3/fuse_lowlevel.h>

namespace vmtest {

// One reply: the error the operation answered (0 or a negative errno) and
// the body after the header.
struct kreply_t {
    // Stays false when the operation wrote nothing back. error is then still 0, so a test that
    // must tell success from silence has to look at this too.
    bool answered = false;
    int error = 0;
    std::vector<char> body;

    // Copies the body into a zeroed T. A body shorter than T leaves the rest zero, an empty one
    // gives an all-zero T, and extra bytes are ignored. T has to be a plain struct, since its
    // bytes are overwritten as they are.
    template <class T> T as() const
    {
        T t{};
        memcpy(&t, body.data(), std::min(sizeof t, body.size()));
        return t;
    }
};

// Who a request comes from.
struct kcaller_t {
    // Left alone, these make a request come from uid 0 and gid 0, so a test of another user's
    // rights calls as() first.
    uint32_t uid = 0, gid = 0, pid = 0;
};

class FakeKernel {
public:
    // A session over ops with userdata, initialised as a kernel of this
    // header's version would (flags: what the kernel offers).
    FakeKernel(const fuse_lowlevel_ops *ops, void *userdata,
               uint32_t flags = FUSE_ASYNC_READ | FUSE_ATOMIC_O_TRUNC | FUSE_BIG_WRITES | FUSE_DO_READDIRPLUS |
                                FUSE_READDIRPLUS_AUTO | FUSE_AUTO_INVAL_DATA | FUSE_PARALLEL_DIROPS | FUSE_MAX_PAGES |
                                FUSE_INIT_EXT)
    {
        std::vector<const char *> argv = {"fake"};
        struct fuse_args args = FUSE_ARGS_INIT(1, const_cast<char **>(argv.data()));
        se_ = fuse_session_new(&args, ops, sizeof *ops, userdata);
        fuse_opt_free_args(&args); // the session keeps no pointer into them
        if (se_ == nullptr)
            throw std::runtime_error("no FUSE session");
        // The two null members are the splice hooks. libfuse refuses a custom channel without both
        // a write and a read hook, so no_read is given although no request arrives that way.
        static const fuse_custom_io io = {&FakeKernel::take_reply, &FakeKernel::no_read, nullptr, nullptr};
        // libfuse wants a valid descriptor for the channel. Both hooks ignore it, so no reply goes
        // to /dev/null.
        const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd < 0 || fuse_session_custom_io(se_, &io, fd) != 0)
            throw std::runtime_error("no custom channel");
        current() = this;
        // libfuse refuses other requests until FUSE_INIT has been served, so the constructor sends
        // it before a test can send anything. FUSE_INIT_EXT among the default flags says that
        // flags2 is present; it stays zero here.
        fuse_init_in in{};
        in.major = FUSE_KERNEL_VERSION;
        in.minor = FUSE_KERNEL_MINOR_VERSION;
        in.max_readahead = 128 * 1024;
        in.flags = flags;
        const kreply_t r = send(FUSE_INIT, 0, &in, sizeof in);
        if (r.error != 0)
            throw std::runtime_error("FUSE_INIT refused");
        init_ = r.as<fuse_init_out>();
    }
    ~FakeKernel()
    {
        // Destroying the session may still run the destroy operation, so this thread points here
        // until that is over. Clearing the pointer afterwards keeps a late write on this thread
        // from reaching a dead object.
        current() = this;
        fuse_session_destroy(se_);
        current() = nullptr;
    }
    FakeKernel(const FakeKernel &) = delete;
    FakeKernel &operator=(const FakeKernel &) = delete;

    const fuse_init_out &init() const { return init_; }
    // Holds for requests sent afterwards from whichever thread. One already under way took its
    // copy of the caller in send().
    void as(const kcaller_t &c)
    {
        std::lock_guard<std::mutex> g(mu_);
        caller_ = c;
    }

    // One request: opcode on nodeid with arg (len bytes) and then the
    // NUL-ended names given; the operation's reply (answered false when it
    // gave none, as a forget).
    kreply_t send(uint32_t opcode, uint64_t nodeid, const void *arg, size_t len, const std::vector<std::string> &names = {},
                  const void *data = nullptr, size_t data_len = 0)
    {
        // Room for the header is left in front and filled last, once the total length is known. A
        // mkdir of "ab" makes 40 bytes of header, 8 of fuse_mkdir_in and 3 of name with its NUL:
        // h.len is 51.
        std::vector<char> buf(sizeof(fuse_in_header) + len);
        if (len > 0)
            memcpy(buf.data() + sizeof(fuse_in_header), arg, len);
        for (const std::string &n : names)
            buf.insert(buf.end(), n.c_str(), n.c_str() + n.size() + 1);
        if (data_len > 0)
            buf.insert(buf.end(), static_cast<const char *>(data), static_cast<const char *>(data) + data_len);
        fuse_in_header h{};
        h.len = (uint32_t)buf.size();
        h.opcode = opcode;
        h.nodeid = nodeid;
        {
            std::lock_guard<std::mutex> g(mu_);
            // Counted up under the lock, so requests sent at once get different numbers, the first
            // being 1. The reply's slot is made here, before the operation runs, because
            // take_reply drops a reply that has no slot.
            h.unique = ++unique_;
            h.uid = caller_.uid;
            h.gid = caller_.gid;
            h.pid = caller_.pid;
            replies_[h.unique] = {};
        }
        memcpy(buf.data(), &h, sizeof h);
        struct fuse_buf fb {};
        fb.mem = buf.data();
        fb.size = buf.size();
        // Set for each request, since the thread may be new or may have used another FakeKernel
        // last.
        current() = this;
        // mu_ must not be held here: the operation replies from within this call, and take_reply
        // locks the same non-recursive mutex.
        fuse_session_process_buf(se_, &fb);
        std::lock_guard<std::mutex> g(mu_);
        // The reply has to be in by now. One written after the slot is erased finds no slot and is
        // lost.
        const kreply_t r = replies_[h.unique];
        replies_.erase(h.unique);
        return r;
    }

    // The usual requests.
    kreply_t lookup(uint64_t parent, const std::string &name) { return send(FUSE_LOOKUP, parent, nullptr, 0, {name}); }
    // An fh of 0 means that no handle is sent, so a handle numbered 0 cannot be asked about this
    // way.
    kreply_t getattr(uint64_t ino, uint64_t fh = 0)
    {
        fuse_getattr_in in{};
        if (fh != 0) {
            in.getattr_flags = FUSE_GETATTR_FH;
            in.fh = fh;
        }
        return send(FUSE_GETATTR, ino, &in, sizeof in);
    }
    kreply_t setattr(uint64_t ino, const fuse_setattr_in &in) { return send(FUSE_SETATTR, ino, &in, sizeof in); }
    kreply_t open(uint64_t ino, uint32_t flags)
    {
        fuse_open_in in{};
        in.flags = flags;
        return send(FUSE_OPEN, ino, &in, sizeof in);
    }
    // The umask travels beside mode and is not applied to it here.
    kreply_t create(uint64_t parent, const std::string &name, uint32_t flags, uint32_t mode, uint32_t umask = 022)
    {
        fuse_create_in in{};
        in.flags = flags;
        in.mode = mode;
        in.umask = umask;
        return send(FUSE_CREATE, parent, &in, sizeof in, {name});
    }
    kreply_t mkdir(uint64_t parent, const std::string &name, uint32_t mode, uint32_t umask = 022)
    {
        fuse_mkdir_in in{};
        in.mode = mode;
        in.umask = umask;
        return send(FUSE_MKDIR, parent, &in, sizeof in, {name});
    }
    kreply_t unlink(uint64_t parent, const std::string &name) { return send(FUSE_UNLINK, parent, nullptr, 0, {name}); }
    kreply_t rmdir(uint64_t parent, const std::string &name) { return send(FUSE_RMDIR, parent, nullptr, 0, {name}); }
    // The old parent goes in the header and the new one in the body; the names follow, old before
    // new.
    kreply_t rename(uint64_t parent, const std::string &name, uint64_t newparent, const std::string &newname)
    {
        fuse_rename_in in{};
        in.newdir = newparent;
        return send(FUSE_RENAME, parent, &in, sizeof in, {name, newname});
    }
    kreply_t write(uint64_t ino, uint64_t fh, uint64_t off, const std::string &data)
    {
        fuse_write_in in{};
        in.fh = fh;
        in.offset = off;
        in.size = (uint32_t)data.size();
        return send(FUSE_WRITE, ino, &in, sizeof in, {}, data.data(), data.size());
    }
    kreply_t read(uint64_t ino, uint64_t fh, uint64_t off, uint32_t size)
    {
        fuse_read_in in{};
        in.fh = fh;
        in.offset = off;
        in.size = size;
        return send(FUSE_READ, ino, &in, sizeof in);
    }
    kreply_t flush(uint64_t ino, uint64_t fh)
    {
        fuse_flush_in in{};
        in.fh = fh;
        return send(FUSE_FLUSH, ino, &in, sizeof in);
    }
    kreply_t release(uint64_t ino, uint64_t fh, uint32_t flags = 0)
    {
        fuse_release_in in{};
        in.fh = fh;
        in.flags = flags;
        return send(FUSE_RELEASE, ino, &in, sizeof in);
    }
    kreply_t fsync(uint64_t ino, uint64_t fh)
    {
        fuse_fsync_in in{};
        in.fh = fh;
        return send(FUSE_FSYNC, ino, &in, sizeof in);
    }
    kreply_t opendir(uint64_t ino)
    {
        fuse_open_in in{};
        return send(FUSE_OPENDIR, ino, &in, sizeof in);
    }
    kreply_t readdirplus(uint64_t ino, uint64_t fh, uint64_t off, uint32_t size = 4096)
    {
        fuse_read_in in{};
        in.fh = fh;
        in.offset = off;
        in.size = size;
        return send(FUSE_READDIRPLUS, ino, &in, sizeof in);
    }
    kreply_t releasedir(uint64_t ino, uint64_t fh)
    {
        fuse_release_in in{};
        in.fh = fh;
        return send(FUSE_RELEASEDIR, ino, &in, sizeof in);
    }
    // A forget gets no reply, so there is nothing to return. n is how many lookups of ino are
    // given back.
    void forget(uint64_t ino, uint64_t n)
    {
        fuse_forget_in in{};
        in.nlookup = n;
        (void)send(FUSE_FORGET, ino, &in, sizeof in);
    }

    // The names and entries of a readdir-plus reply's body.
    struct dirent_plus_t {
        std::string name;
        fuse_entry_out entry;
        // Passed as off to the next readdirplus, this goes on after the entry.
        uint64_t off;
    };
    // Walks the packed records until what is left cannot hold a record's fixed part, so an empty
    // body gives no entries. Records are padded to 8 bytes: a one-letter name takes 152 + 1 bytes,
    // and the next record starts 160 further on.
    static std::vector<dirent_plus_t> entries_plus(const kreply_t &r)
    {
        std::vector<dirent_plus_t> out;
        for (size_t at = 0; at + FUSE_NAME_OFFSET_DIRENTPLUS <= r.body.size();) {
            const auto *d = reinterpret_cast<const fuse_direntplus *>(r.body.data() + at);
            dirent_plus_t e;
            // The name in a record is not NUL-ended, so its length comes from namelen.
            e.name.assign(d->dirent.name, d->dirent.namelen);
            e.entry = d->entry_out;
            e.off = d->dirent.off;
            out.push_back(e);
            at += FUSE_DIRENTPLUS_SIZE(d);
        }
        return out;
    }

private:
    // One pointer per thread lets the static hooks find the object whose request that thread is
    // serving, even with several threads sending at once.
    static FakeKernel *&current()
    {
        static thread_local FakeKernel *k = nullptr;
        return k;
    }
    // Joins the pieces of a reply and files it under the unique in its header. It returns the full
    // length even for a reply it drops, so libfuse sees a complete write.
    static ssize_t take_reply(int, struct iovec *iov, int count, void *)
    {
        FakeKernel *k = current();
        std::vector<char> all;
        for (int i = 0; i < count; i++)
            all.insert(all.end(), static_cast<char *>(iov[i].iov_base),
                       static_cast<char *>(iov[i].iov_base) + iov[i].iov_len);
        if (k == nullptr || all.size() < sizeof(fuse_out_header))
            return (ssize_t)all.size();
        fuse_out_header h{};
        memcpy(&h, all.data(), sizeof h);
        std::lock_guard<std::mutex> g(k->mu_);
        // find() rather than [], so that an unknown unique makes no slot. A notification carries
        // unique 0, which no request here has.
        if (auto it = k->replies_.find(h.unique); it != k->replies_.end()) {
            it->second.answered = true;
            it->second.error = h.error;
            it->second.body.assign(all.begin() + sizeof h, all.end());
        }
        return (ssize_t)all.size();
    }
    static ssize_t no_read(int, void *, size_t, void *)
    {
        errno = EINTR;
        return -1;
    }

    fuse_session *se_ = nullptr;
    fuse_init_out init_{};
    // mu_ guards this, unique_ and replies_.
    kcaller_t caller_{};
    uint64_t unique_ = 0;
    std::mutex mu_;
    std::map<uint64_t, kreply_t> replies_; // by the request's unique, until it returns
};

} // namespace vmtest
