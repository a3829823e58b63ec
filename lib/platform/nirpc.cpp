// Duplicate-request cache stand-in: a bounded LRU table of saved replies.
#include "lib/platform/nirpc.h"

#include <string.h>

#include <list>
#include <map>
#include <string>
#include <vector>

namespace {

struct row_t {
    std::string key;
    bool finished = false;
    bool saved = false;
    std::vector<unsigned char> reply;
    nirpc_free_fn_t free_fn = nullptr;
};

std::list<row_t> lru; // most recently used first
std::map<std::string, std::list<row_t>::iterator> index_of;

std::string make_key(const sockaddr *caller, socklen_t len, uint32_t proc, uint32_t time, uint32_t xid)
{
    std::string k;
    k.append((const char *)&proc, sizeof proc);
    k.append((const char *)&time, sizeof time);
    k.append((const char *)&xid, sizeof xid);
    if (caller != nullptr && len > 0)
        k.append((const char *)caller, len);
    return k;
}

void release(row_t &r)
{
    if (r.saved && r.free_fn != nullptr)
        r.free_fn(r.reply.data(), 1);
    r.saved = false;
    r.reply.clear();
}

void erase(std::list<row_t>::iterator it)
{
    release(*it);
    index_of.erase(it->key);
    lru.erase(it);
}

// Evicts finished rows from the cold end until there is room for one more.
void make_room()
{
    auto it = lru.end();
    while (lru.size() >= NIRPC_ROWS && it != lru.begin()) {
        --it;
        if (it->finished) {
            auto victim = it++;
            erase(victim);
        }
    }
}

std::list<row_t>::iterator find(const std::string &k)
{
    auto f = index_of.find(k);
    return f == index_of.end() ? lru.end() : f->second;
}

// Adds an unfinished row for k at the hot end, evicting if the table is full.
std::list<row_t>::iterator add_row(const std::string &k)
{
    make_room();
    lru.push_front(row_t{});
    lru.front().key = k;
    index_of[k] = lru.begin();
    return lru.begin();
}

} // namespace

int nirpc_fetch(const sockaddr *caller, socklen_t len, uint32_t proc, uint32_t time, uint32_t xid, void *reply, size_t size, int flags)
{
    std::string k = make_key(caller, len, proc, time, xid);
    auto it = find(k);
    if (it == lru.end()) {
        add_row(k);
        return NIRPC_NEW;
    }
    lru.splice(lru.begin(), lru, it);
    if (!it->finished)
        return NIRPC_IN_PROGRESS;
    if (!it->saved)
        return NIRPC_NEW;
    size_t n = size < it->reply.size() ? size : it->reply.size();
    memcpy(reply, it->reply.data(), n);
    it->finished = true;
    return NIRPC_ANSWERED;
}

void nirpc_save(const sockaddr *caller, socklen_t len, uint32_t proc, uint32_t time, uint32_t xid, const void *reply, size_t size,
                nirpc_free_fn_t free_fn)
{
    std::string k = make_key(caller, len, proc, time, xid);
    auto it = find(k);
    if (it == lru.end())
        it = add_row(k);
    release(*it);
    it->reply.assign((const unsigned char *)reply, (const unsigned char *)reply + size);
    it->saved = true;
    it->free_fn = free_fn;
}

void nirpc_set_finish(const sockaddr *caller, socklen_t len, uint32_t proc, uint32_t time, uint32_t xid)
{
    auto it = find(make_key(caller, len, proc, time, xid));
    if (it == lru.end())
        return;
    if (!it->saved)
        erase(it);
    else
        it->finished = true;
}

void nirpc_flush(void)
{
    while (!lru.empty())
        erase(lru.begin());
}

int nirpc_count(void) { return (int)lru.size(); }
