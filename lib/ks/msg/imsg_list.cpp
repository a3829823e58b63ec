// Message lists.
#include "lib/ks/msg/imsg_list.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/pfm.h"

// Collects strings and formatted catalogue messages into one growing heap text, which can then be
// printed or fetched as a whole. A message is first formatted into the scratch buffer and then
// appended by imsg_list_add_str, which alone lengthens the text and its buffer. A list must be
// created before it is used, and created again after imsg_list_destroy, which leaves it without
// buffers. Nothing here takes a lock, so threads sharing a list must keep each other out.
void imsg_list_create(imsg_list_t *imsg_list_p)
{
    memset(imsg_list_p, 0, sizeof *imsg_list_p);
    imsg_list_p->tag_mode = 1;
    imsg_list_p->one_msg_buf_size = IMSG_LIST_ONE_MSG_SIZE;
    imsg_list_p->one_msg_buf = static_cast<char *>(malloc(IMSG_LIST_ONE_MSG_SIZE));
    if (imsg_list_p->one_msg_buf == nullptr)
        pfm_assert_fail("imsg_list_p->one_msg_buf != NULL", __FILE__, __LINE__);
    imsg_list_p->grow_step = IMSG_LIST_GROW_STEP;
    imsg_list_p->list_buf_size = IMSG_LIST_GROW_STEP;
    imsg_list_p->list_buf = static_cast<char *>(malloc(IMSG_LIST_GROW_STEP));
    if (imsg_list_p->list_buf == nullptr) pfm_assert_fail("imsg_list_p->list_buf != NULL", __FILE__, __LINE__);
    imsg_list_p->list_buf[0] = '\0';
    imsg_list_p->list_len = 0;
}

// The pointers are cleared after freeing, so a second destroy only passes NULL to free.
void imsg_list_destroy(imsg_list_t *imsg_list_p)
{
    if (imsg_list_p == nullptr) return;
    free(imsg_list_p->one_msg_buf);
    imsg_list_p->one_msg_buf = nullptr;
    free(imsg_list_p->list_buf);
    imsg_list_p->list_buf = nullptr;
    imsg_list_p->grow_step = 0;
    imsg_list_p->list_buf_size = 0;
}

int imsg_list_add_str(imsg_list_t *imsg_list_p, const char *str)
{
    if (str == nullptr || str[0] == '\0') return imsg_list_p->list_len;
    const size_t add = strlen(str);
    // The added 1 is for the terminator: with 500 characters held, 11 more need exactly 512 bytes
    // and the first buffer still suffices.
    const size_t need = (size_t)imsg_list_p->list_len + add + 1;
    if (need > (size_t)imsg_list_p->list_buf_size) {
        // Grow by the smallest multiple of the step that makes the text fit.
        const size_t step = (size_t)imsg_list_p->grow_step;
        const size_t short_by = need - (size_t)imsg_list_p->list_buf_size;
        // With 512 bytes, 500 characters held and 20 to add, 521 are needed; the 9 missing round
        // up to one step of 512, giving 1024.
        const size_t size = (size_t)imsg_list_p->list_buf_size + (short_by + step - 1) / step * step;
        char *nb = static_cast<char *>(realloc(imsg_list_p->list_buf, size));
        if (nb == nullptr) pfm_assert_fail("imsg_list_p->list_buf != NULL", __FILE__, __LINE__);
        // realloc may have moved the text, so a pointer taken earlier from imsg_list_get_buf may
        // be stale; for the same reason str must not point into this list's own text.
        imsg_list_p->list_buf = nb;
        imsg_list_p->list_buf_size = (int)size;
    }
    memcpy(imsg_list_p->list_buf + imsg_list_p->list_len, str, add + 1);
    imsg_list_p->list_len += (int)add;
    return imsg_list_p->list_len;
}

// Gives out the list's own buffer, not a copy: the caller must not free it, and an add, a reset or
// a destroy may invalidate it.
char *imsg_list_get_buf(imsg_list_t *imsg_list_p, char **text)
{
    if (text != nullptr) *text = imsg_list_p->list_buf;
    return imsg_list_p->list_buf;
}

int imsg_list_fprint(imsg_list_t *imsg_list_p, FILE *stream)
{
    // imsg_fputs flushes already; a write it saw fail stays a failure even
    // when the second flush finds nothing left to write.
    const int rc = imsg_fputs(imsg_list_p->list_buf, stream);
    const int flushed = fflush(stream);
    return rc != 0 || flushed != 0 ? EOF : 0;
}

void imsg_list_create_taggable(int tag_mode, imsg_list_t *imsg_list_p)
{
    imsg_list_create(imsg_list_p);
    // Set after imsg_list_create, which would otherwise put the mode back to 1.
    imsg_list_p->tag_mode = tag_mode >= 1 && tag_mode <= 3 ? tag_mode : 2;
}

void imsg_list_reset(imsg_list_t *imsg_list_p)
{
    // The text buffer grows only when text is added, so an empty list has nothing to shrink.
    if (imsg_list_p->list_len == 0) return;
    if (imsg_list_p->list_buf_size > imsg_list_p->grow_step) {
        free(imsg_list_p->list_buf);
        imsg_list_p->list_buf = static_cast<char *>(malloc((size_t)imsg_list_p->grow_step));
        if (imsg_list_p->list_buf == nullptr) pfm_assert_fail("imsg_list_p->list_buf != NULL", __FILE__, __LINE__);
        imsg_list_p->list_buf_size = imsg_list_p->grow_step;
    }
    imsg_list_p->list_buf[0] = '\0';
    imsg_list_p->list_len = 0;
}

int imsg_list_add_msg(imsg_list_t *imsg_list_p, const imsg_msg_table_t *catalogue, int index, ...)
{
    va_list ap, again;
    va_start(ap, index);
    // The first formatting uses up ap, so a second one needs its own copy of the arguments.
    va_copy(again, ap);
    // A format that fails before writing must not append the previous message again.
    imsg_list_p->one_msg_buf[0] = '\0';
    int result = imsg_vsnprintf_taggable(imsg_list_p->tag_mode, imsg_list_p->one_msg_buf,
                                         (size_t)imsg_list_p->one_msg_buf_size, catalogue, index, ap);
    if (result < 0) {
        // Whatever a failed formatting left behind is still appended below, so it must end within
        // the buffer.
        imsg_list_p->one_msg_buf[imsg_list_p->one_msg_buf_size - 1] = '\0';
        if (IMSG_TRACING("ks/imsg", 1))
            fprintf(stderr, "error writing message to `one_msg_buf'. (sz: %d).\n", imsg_list_p->one_msg_buf_size);
    } else if (result >= imsg_list_p->one_msg_buf_size) {
        // The result is the full length without the terminator: 20000 characters do not fit 16384
        // bytes, so 20001 are taken and the message is formatted anew. The larger buffer stays for
        // later messages.
        free(imsg_list_p->one_msg_buf);
        imsg_list_p->one_msg_buf = static_cast<char *>(malloc((size_t)result + 1));
        if (imsg_list_p->one_msg_buf == nullptr)
            pfm_assert_fail("imsg_list_p->one_msg_buf != NULL", __FILE__, __LINE__);
        imsg_list_p->one_msg_buf_size = result + 1;
        imsg_list_p->one_msg_buf[0] = '\0';
        result = imsg_vsnprintf_taggable(imsg_list_p->tag_mode, imsg_list_p->one_msg_buf,
                                         (size_t)imsg_list_p->one_msg_buf_size, catalogue, index, again);
        if (result > imsg_list_p->one_msg_buf_size)
            pfm_assert_fail("result <= imsg_list_p->one_msg_buf_size", __FILE__, __LINE__);
    }
    va_end(again);
    va_end(ap);
    return imsg_list_add_str(imsg_list_p, imsg_list_p->one_msg_buf);
}

void imsg_list_print(imsg_list_t *imsg_list_p, int type)
{
    // The text goes in as an argument, so percent signs in it are not read as conversions.
    imsg_print(type, "%s", -1, imsg_list_p->list_buf);
}
