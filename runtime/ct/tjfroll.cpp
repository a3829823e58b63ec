// Journal roll-forward: writes the after-images of every transaction whose
// COMMIT is in the journal into their database files again, in journal
// order, syncs every file the control file names and empties both files.
// Writing an after-image twice gives the same bytes, so a roll-forward that
// failed is simply run again. Also the journal reader that tells recovery
// whether an overflow log's transaction committed.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <forward_list>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "runtime/ct/dbxtrn.h"
#include "runtime/ct/guards.h"

namespace {

// Large enough for any entry: the length field has 16 bits.
constexpr int ENTRY_BUF = 65536 + 2;

// Index of the name-table element whose descriptor was closed last.
int last_closed = -1;

// A transaction whose START was seen and whose COMMIT or ABORT was not yet.
struct OpenTx {
    // Offset of the START entry itself. roll_transaction goes back to it once the COMMIT turns up.
    int64_t start;
    uint32_t tid;
    int nfiles;
    // Filled from the FILES entry: pairs[2 * i] is the file number that CHANGE entries carry,
    // pairs[2 * i + 1] the control-file slot, an index into names.
    int16_t pairs[2 * TJF_MAXFILES];
};

std::string ctime_text()
{
    std::time_t now = std::time(nullptr);
    char buf[64];
    const char *s = ctime_r(&now, buf);
    std::string text = s ? s : "";
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// Puts the working directory before the journal name when the two and the terminating null fit in
// FILENMLEN, and otherwise leaves the name bare. The result appears only in messages; opening the
// journal does not depend on it.
void journal_name(char *out)
{
    std::strcpy(out, db_global.dbtjf);
    char tmp[FILENMLEN];
    std::strcpy(tmp, out);
    if (db_global.dbwdir[0] && std::strlen(db_global.dbwdir) + std::strlen(tmp) < FILENMLEN) {
        std::strcpy(out, db_global.dbwdir);
        std::strcat(out, tmp);
    }
}

// Writes the after-image of a CHANGE entry (data at e) into its file.
int apply_change(const char *e, int len, int fd)
{
    int32_t offset = get32(e + TJF_ENTRY_HDR);
    int n = len - TJF_CHANGE_HDR;
    // Cleared because a short write need not set errno. A count from 0 to n - 1 is then reported
    // as lack of space, with ENOSPC as the text when errno is still 0.
    errno = 0;
    ssize_t w = pwrite_full(fd, e + TJF_CHANGE_HDR, static_cast<size_t>(n), offset);
    if (w == n)
        return S_OKAY;
    if (w >= 0 || errno == ENOSPC)
        return dberr_code(S_NOSPACE, 207, "%s", std::strerror(errno ? errno : ENOSPC));
    return dberr_code(S_BADWRITE, 208, "%s", std::strerror(errno));
}

uint32_t entry_tid(const char *e) { return static_cast<uint32_t>(get32(e)); }
// The cast keeps lengths above 32767 positive: 0x9000 has to be 36864, not -28672.
int entry_len(const char *e) { return static_cast<uint16_t>(get16(e + 4)); }
int entry_type(const char *e) { return get16(e + 6); }

} // namespace

// Checks the journal header and sets *first and *end, the range of offsets that holds entries.
// Neither is set on failure.
int tjf_read_hdr(int fd, TJF_HDR *hdr, int64_t *end, int64_t *first)
{
    struct stat sb;
    if (::fstat(fd, &sb) != 0)
        return dberr_code(S_TAFSYNC, 243);
    ::fsync(fd);
    if (::lseek(fd, 0, SEEK_SET) < 0)
        return dberr_code(S_BADSEEK, 244);
    // A file shorter than the header leaves the rest zero, and n tells how much was really read.
    std::memset(hdr, 0, sizeof *hdr);
    ssize_t n = pread_full(fd, reinterpret_cast<char *>(hdr), sizeof *hdr, 0);
    if (n < 0)
        return dberr_code(S_BADREAD, 245, "TJF file hdr read error");
    if (n >= 8 && hdr->magic == TJF_MAGIC && hdr->version == TJF_VERSION && n == static_cast<ssize_t>(sizeof *hdr) &&
        hdr->length >= TJF_HDRLEN) {
        *end = hdr->length;
        *first = TJF_HDRLEN;
        // Reported without refusing the journal: the status goes back to S_OKAY and *end keeps the
        // recorded length.
        if (*end > sb.st_size)
            dberr_code(S_TJFERR, 531);
        return db_status = S_OKAY;
    }
    if (n >= 8 && hdr->magic == TJF_MAGIC && hdr->version == 1) {
        // The older layout: a 9-byte header, entries to the end of the file.
        std::memset(reinterpret_cast<char *>(hdr) + 8, 0, sizeof *hdr - 8);
        // This layout is taken to record no length, so the file size stands in for it. The bytes
        // cleared above came from beyond the eight that are checked and may belong to entries.
        hdr->length = static_cast<uint32_t>(sb.st_size);
        *end = sb.st_size;
        *first = 9;
        return db_status = S_OKAY;
    }
    return dberr_code(S_TJFERR, 247, "Invalid TJF file hdr");
}

// Reads the entry at *pos into buf. On S_OKAY, *result is 0 for an entry (*pos then stands at the
// next one), 1 at the end, or 2 when tolerant and the rest is unreadable. *pos moves only when the
// whole entry has passed its checks.
int tjf_read_entry(int fd, char *buf, int size, int tolerant, int64_t *pos, int64_t end, int *result)
{
    db_status = S_OKAY;
    auto here = static_cast<unsigned long>(*pos);
    // Damage such as a half-written last entry ends a tolerant scan quietly with result 2, but is
    // an error to a strict caller. Failed reads and impossible header values do not come through
    // here and are errors for both.
    auto unreadable = [&](int msg, const char *fmt) {
        if (tolerant) {
            if (*pos < end)
                std::fprintf(stderr, "Ignoring remaining bytes (0x%08lX) of TJF\n", static_cast<unsigned long>(end - *pos));
            *result = 2;
            return db_status = S_OKAY;
        }
        return dberr_code(S_TJFERR, msg, fmt, here);
    };
    if (*pos >= end) {
        *result = 1;
        return S_OKAY;
    }
    if (end - *pos < TJF_ENTRY_HDR)
        return unreadable(248, "Unable to read tjf entry (0x%08lX), junk on end");
    if (pread_full(fd, buf, TJF_ENTRY_HDR, *pos) != TJF_ENTRY_HDR)
        return dberr_code(S_BADREAD, 249, "TJF entry (0x%08lX) hdr: errno = %d\n", here, errno);
    uint32_t tid = entry_tid(buf);
    int len = entry_len(buf);
    int type = entry_type(buf);
    auto data_sum = static_cast<uint16_t>(get16(buf + 8));
    auto head_sum = static_cast<uint16_t>(get16(buf + 10));
    // Checked before len is used, so that a garbage length never decides how much to read. Only
    // the low 16 bits count: a sum of 0x12345 is compared as 0x2345.
    if (head_sum != static_cast<uint16_t>(static_cast<uint32_t>(len) + static_cast<uint32_t>(type) + data_sum + tid +
                                          TJF_MAGIC))
        return unreadable(250, "tjf hdr checksum error (0x%08lX)\n");
    // Entries take an even number of bytes in the file: a length of 17 occupies 18, one of 16
    // stays 16. The largest, 65535, becomes 65536 and still fits ENTRY_BUF.
    int m = (len + 1) & ~1;
    if (tid == 0 || m < TJF_ENTRY_HDR || m > size)
        return dberr_code(S_TJFERR, 251, "Suspicious tjf entry looking for changes (0x%08lX)", here);
    if (m > TJF_ENTRY_HDR) {
        if (end - *pos < m)
            return unreadable(252, "Unable to read tjf entry (0x%08lX), junk on end");
        if (pread_full(fd, buf + TJF_ENTRY_HDR, static_cast<size_t>(m - TJF_ENTRY_HDR), *pos + TJF_ENTRY_HDR) !=
            m - TJF_ENTRY_HDR)
            return dberr_code(S_BADREAD, 253, "Unable to read tjf entry (0x%08lX): error = %d", here, errno);
    }
    // The sum starts from the magic and stops at len, not m, so the padding byte of an odd-length
    // entry is read but not covered.
    uint32_t sum = TJF_MAGIC;
    for (int i = TJF_ENTRY_HDR; i < len; ++i)
        sum += static_cast<unsigned char>(buf[i]);
    if (static_cast<uint16_t>(sum) != data_sum)
        return unreadable(254, "tjf entry checksum error (0x%08lX)\n");
    *pos += m;
    *result = 0;
    return S_OKAY;
}

// The descriptor of a control-file slot's database file, opened on first
// use; out of descriptors, the open ones are closed round-robin. Negative
// on failure.
int open_db_file(int slot, RF_FILE *names, int count)
{
    RF_FILE &nf = names[slot];
    if (nf.fd >= 0)
        return nf.fd;
    nf.fd = open_b(nf.path, O_RDWR);
    if (nf.fd >= 0)
        return nf.fd;
    // One open file gives up its descriptor and the open is tried once more. The slot wanted here
    // has no descriptor, so it cannot be the one closed.
    if (errno == EMFILE || errno == ENFILE) {
        for (int i = 1; i <= count; ++i) {
            // Starts after the last victim and ends with it. With count 3 and last_closed 0 the
            // order is 1, 2, 0; with the initial -1 it is 0, 1, 2.
            int j = (last_closed + i + count) % count;
            if (names[j].fd < 0)
                continue;
            int st = ::close(names[j].fd);
            // Marked closed before the result of close is looked at, so the descriptor is not
            // closed twice. A later use opens the file again.
            names[j].fd = -1;
            last_closed = j;
            if (st != 0) {
                dberr_code(S_BADWRITE, 241, "%s", names[j].path);
                return -1;
            }
            break;
        }
        nf.fd = open_b(nf.path, O_RDWR);
        if (nf.fd < 0)
            dberr_code(S_NOFILE, 242, "%s", nf.path);
        return nf.fd;
    }
    dberr_code(S_TJFERR, 240, "Roll_forward: TCF entry(%d) file \"%s\": error = %d", slot, nf.path, errno);
    return -1;
}

// Second pass over the journal for one transaction, from its START to its COMMIT, stepping over
// entries of others mixed in between. The caller has already read this stretch, so the read is
// strict: damage or a missing COMMIT is an error. Running once per COMMIT, it makes a later commit
// overwrite an earlier one on the same bytes.
int roll_transaction(int fd, int64_t start, int64_t end, uint32_t tid, int k, const int16_t *pairs, RF_FILE *names,
                     int count, int apply)
{
    std::vector<char> buf(ENTRY_BUF);
    // The scan has to begin past the START entry: a START with this tid would fall into the
    // default case and fail.
    int64_t pos = start + 16;
    for (;;) {
        int64_t at = pos;
        int result = 0;
        if (tjf_read_entry(fd, buf.data(), ENTRY_BUF, 0, &pos, end, &result) != S_OKAY)
            return db_status;
        if (result != 0)
            return dberr_code(S_TJFERR, 256);
        const char *e = buf.data();
        if (entry_tid(e) != tid)
            continue;
        switch (entry_type(e)) {
        case TJF_ENTRY_CHANGE: {
            // The file number means something only within its transaction. The caller collected
            // the pairs before reaching the COMMIT, so the FILES entry may stand after the changes
            // it describes.
            int16_t file_no = get16(e + TJF_ENTRY_HDR + 4);
            int slot = -1;
            for (int i = 0; i < k; ++i)
                if (pairs[2 * i] == file_no)
                    slot = pairs[2 * i + 1];
            if (slot < 0)
                return dberr_code(S_TJFERR, 257, "Invalid file_no in tjf change entry (0x%08X)", static_cast<unsigned>(at));
            // Without apply the file number is still checked, but no database file is opened here.
            if (!apply)
                break;
            int dfd = open_db_file(slot, names, count);
            if (dfd < 0)
                return db_status;
            if (apply_change(e, entry_len(e), dfd) != S_OKAY)
                return db_status;
            break;
        }
        case TJF_ENTRY_FILES:
            break;
        case TJF_ENTRY_COMMIT:
            return db_status = S_OKAY;
        default:
            return dberr_code(S_TJFERR, 259, "Unknown tjf entry looking for changes (0x%08X)", static_cast<unsigned>(at));
        }
    }
}

// Reads the control file for the names, then the journal, tracking open transactions and rolling
// each one when its COMMIT is met. apply decides whether after-images are written, whether start
// and finish are announced and whether keep can be set; the checks, the sync and the truncation
// run either way.
int tjf_roll_forward(int apply)
{
    TASK &t = db_global;
    char path[FILENMLEN];
    journal_name(path);
    int st = S_OKAY;
    if (t.db_opts & READONLY) {
        st = dberr_code(S_READONLY, 260);
    } else {
        if (apply) {
            std::fflush(stderr);
            dbout_code(532, 2, "Rollforward recovery using \"%s\" started %s", path, ctime_text().c_str());
            std::fflush(stdout);
        }
        std::vector<RF_FILE> names;
        auto close_all = [&] {
            for (RF_FILE &nf : names)
                if (nf.fd >= 0) {
                    ::close(nf.fd);
                    nf.fd = -1;
                }
        };
        if (tjf_open() != S_OKAY || tjf_access(nullptr) != S_OKAY) {
            st = db_status;
        } else {
            TjfHold hold;
            // Set when either file ended in unreadable bytes during an applying run, and passed on
            // to tjf_truncate.
            bool keep = false;
            int32_t version = 0;
            int64_t pos = 0, end = 0;
            st = tcf_read_hdr(&version, &pos, &end);
            char name[TCF_MAXBODY + 1];
            // The position in names is the slot number that FILES entries refer to, so each
            // control-file entry must add exactly one element, in file order. Skipping one would
            // send after-images to the wrong file.
            while (st == S_OKAY) {
                int result = 0;
                if ((st = tcf_read_entry(t.tcf_fd, name, 1, &pos, end, &result)) != S_OKAY || result == 1)
                    break;
                if (result == 2) {
                    keep = keep || apply;
                    break;
                }
                RF_FILE nf{};
                nf.fd = -1;
                if (vpathcpy(nf.path, name, sizeof nf.path) || prefix_dbwdir(nf.path) != S_OKAY) {
                    st = db_status = S_NAMELEN;
                    break;
                }
                names.push_back(nf);
            }
            TJF_HDR hdr{};
            int64_t jend = 0, jpos = 0;
            if (st == S_OKAY)
                st = tjf_read_hdr(t.tjf_fd, &hdr, &jend, &jpos);
            std::forward_list<OpenTx> open_tx;
            std::vector<char> buf(ENTRY_BUF);
            while (st == S_OKAY) {
                int64_t at = jpos;
                int result = 0;
                // Tolerant: the scan stops at the last whole entry. A transaction whose COMMIT
                // lies in the unreadable rest counts as uncommitted, and its changes are not
                // written.
                if ((st = tjf_read_entry(t.tjf_fd, buf.data(), ENTRY_BUF, 1, &jpos, jend, &result)) != S_OKAY)
                    break;
                if (result != 0) {
                    keep = keep || (result == 2 && apply);
                    break;
                }
                const char *e = buf.data();
                uint32_t tid = entry_tid(e);
                OpenTx *tx = nullptr;
                for (OpenTx &o : open_tx)
                    if (o.tid == tid) {
                        tx = &o;
                        break;
                    }
                auto ua = static_cast<unsigned>(at);
                switch (entry_type(e)) {
                case TJF_START:
                    if (tx) {
                        st = dberr_code(S_TJFERR, 261, "Duplicate TJF_START found (0x%08X) for 0x%08X", ua,
                                        static_cast<unsigned>(tx->start));
                        break;
                    }
                    // Uses at, because jpos already points past this entry.
                    open_tx.push_front(OpenTx{at, tid, 0, {}});
                    break;
                // Nothing is written yet. The images wait for the COMMIT, so an aborted or
                // unfinished transaction leaves the database files alone.
                case TJF_ENTRY_CHANGE:
                    if (!tx)
                        st = dberr_code(S_TJFERR, 262, "TJF_START missing for TJF_ENTRY_CHANGE (0x%08X)", ua);
                    break;
                case TJF_ENTRY_FILES: {
                    // A 16-bit count, then four bytes per file: file number, then slot. With k = 3
                    // the entry needs 14 bytes after its header, and the last pair starts at byte
                    // 10. The limit on k also keeps the writes inside pairs.
                    int k = static_cast<uint16_t>(get16(e + TJF_ENTRY_HDR));
                    if (!tx) {
                        st = dberr_code(S_TJFERR, 263, "TJF_START missing for TJF_ENTRY_FILES (0x%08X)\n", ua);
                    } else if (tx->nfiles > 0) {
                        st = dberr_code(S_TJFERR, 264, "Duplicate TJF_ENTRY_FILES found (0x%08X) for 0x%08X", ua,
                                        static_cast<unsigned>(tx->start));
                    } else if (k > TJF_MAXFILES || entry_len(e) < TJF_ENTRY_HDR + 2 + 4 * k) {
                        st = dberr_code(S_TJFERR, 265, "Too many files in TJF_ENTRY_FILES found (0x%08X)", ua);
                    } else {
                        for (int i = 0; i < k && st == S_OKAY; ++i) {
                            int16_t slot = get16(e + TJF_ENTRY_HDR + 2 + 4 * i + 2);
                            if (slot < 0 || slot >= static_cast<int>(names.size()))
                                st = dberr_code(S_TJFERR, 266, "tjf files tcf_slot %d out of range (0x%08X)", slot, ua);
                            tx->pairs[2 * i] = get16(e + TJF_ENTRY_HDR + 2 + 4 * i);
                            tx->pairs[2 * i + 1] = slot;
                        }
                        tx->nfiles = k;
                    }
                    break;
                }
                case TJF_ENTRY_COMMIT:
                case TJF_ENTRY_ABORT:
                    if (!tx) {
                        st = dberr_code(S_TJFERR, 267, "TJF_START missing for TJF_ENTRY_COMMIT/ABORT (0x%08X)", ua);
                        break;
                    }
                    if (entry_type(e) == TJF_ENTRY_COMMIT)
                        st = roll_transaction(t.tjf_fd, tx->start, jend, tid, tx->nfiles, tx->pairs, names.data(),
                                              static_cast<int>(names.size()), apply);
                    // Comes after the roll, which still reads tx->pairs; tx is dangling from here
                    // on. Once removed, the same tid may start again.
                    open_tx.remove_if([&](const OpenTx &o) { return o.tid == tid; });
                    break;
                default:
                    std::fprintf(stderr, "Unknown tjf entry type (0x%08X)\n", ua);
                    st = dberr_code(S_TJFERR, 268);
                    break;
                }
            }
            // Every file named gets its after-images to disk before the journal is emptied.
            for (size_t i = 0; st == S_OKAY && i < names.size(); ++i) {
                // Opens again any file that gave up its descriptor during the roll, since that
                // close did not sync it.
                int fd = open_db_file(static_cast<int>(i), names.data(), static_cast<int>(names.size()));
                if (fd < 0 || sync_file(fd) != S_OKAY) {
                    st = db_status;
                    break;
                }
                // Cleared first so that close_all does not close the descriptor a second time. If
                // the sync fails, it stays set and close_all closes it.
                names[i].fd = -1;
                if (::close(fd) != 0)
                    st = dberr_code(S_BADWRITE, 269, "%s", names[i].path);
            }
            // Reached with S_OKAY only when each roll, sync and close succeeded. After a failure
            // the journal is left as it was for another run.
            if (st == S_OKAY)
                st = tjf_truncate(hdr.last_tid, keep);
            // Released on failure too, but its status counts only if nothing went wrong earlier.
            int r = hold.release(nullptr);
            if (st == S_OKAY)
                st = r;
            close_all();
        }
    }
    if (apply) {
        std::fflush(stderr);
        if (st == S_OKAY)
            dbout_code(605, 2, "Rollforward recovery using \"%s\" finished %s", path, ctime_text().c_str());
        else
            dbout_code(533, 0, "Rollforward recovery using \"%s\" failed %s: status %d", path, ctime_text().c_str(), st);
        std::fflush(stdout);
    }
    return db_status = st;
}

// Gives S_OKAY when the journal holds a COMMIT for tid, 2 when it holds an ABORT or the scan ends
// without either, and otherwise the status of the failure.
int tjf_recover_commit(int32_t tid)
{
    // No journal entry can carry tid 0, as tjf_read_entry refuses it, so the journal is not
    // consulted and the answer is S_OKAY.
    if (tid == 0)
        return db_status = S_OKAY;
    TASK &t = db_global;
    TJF_HDR h{};
    if (tjf_open() != S_OKAY || tjf_access(&h) != S_OKAY)
        return db_status;
    TjfHold hold;
    std::vector<char> buf(ENTRY_BUF);
    int64_t pos = TJF_HDRLEN;
    int answer = 2;
    for (;;) {
        int64_t at = pos;
        int result = 0;
        if (tjf_read_entry(t.tjf_fd, buf.data(), ENTRY_BUF, 1, &pos, h.length, &result) != S_OKAY) {
            answer = db_status;
            break;
        }
        if (result != 0)
            break;
        int type = entry_type(buf.data());
        // Compared unsigned, as the journal stores it: a tid passed as -1 matches 0xFFFFFFFF.
        bool mine = entry_tid(buf.data()) == static_cast<uint32_t>(tid);
        if (type == TJF_ENTRY_COMMIT && mine) {
            answer = S_OKAY;
            break;
        }
        if (type == TJF_ENTRY_ABORT && mine)
            break;
        // Applies to entries of other transactions as well: an unknown type stops the search with
        // an error instead of the answer 2.
        if (type < TJF_START || type > TJF_ENTRY_ABORT) {
            answer = dberr_code(S_TJFERR, 271, "Unknown tjf entry type (0x%08lX)", static_cast<unsigned long>(at));
            break;
        }
    }
    hold.release(nullptr);
    // Stored last, so a status set while releasing does not replace the answer.
    return db_status = answer;
}
