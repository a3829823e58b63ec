// Message lists: several texts or formatted catalogue messages collected
// into one text for later printing.
#pragma once

#include <stdio.h>

#define IMSG_LIST_ONE_MSG_SIZE 16384 // first size of the scratch buffer
#define IMSG_LIST_GROW_STEP 512      // first size and growth step of the text

// A message list; the record belongs to the caller, who makes it with
// imsg_list_create and frees its buffers with imsg_list_destroy. Not locked.
struct imsg_list_t {
    int one_msg_buf_size; // size of one_msg_buf
    char *one_msg_buf;    // scratch buffer one message is formatted in
    int grow_step;        // the text buffer grows by multiples of this
    int list_buf_size;    // capacity of list_buf
    int list_len;         // characters collected
    char *list_buf;       // the collected text, NUL-terminated
    int tag_mode;         // 1 plain, 2 tagged when tagging is on, 3 always tagged
};

// Zeroes the record and takes its buffers; tag mode 1. Out of memory is an
// internal error (assertion).
void imsg_list_create(imsg_list_t *imsg_list_p);
// As imsg_list_create with tag mode 1, 2 or 3 (any other value gives 2).
void imsg_list_create_taggable(int tag_mode, imsg_list_t *imsg_list_p);
// Empties the list; a text buffer that grew gets back its first size.
void imsg_list_reset(imsg_list_t *imsg_list_p);
// Frees both buffers (the record may be NULL).
void imsg_list_destroy(imsg_list_t *imsg_list_p);
// Appends str (NULL or empty adds nothing); returns the text's length after
// the call. Out of memory is an internal error (assertion).
int imsg_list_add_str(imsg_list_t *imsg_list_p, const char *str);
// Formats message index of catalogue under the list's tag mode and appends
// it; returns the text's length after the call. A message that does not fit
// the scratch buffer gets one of its size. Out of memory is an internal error.
struct imsg_msg_table_t;
int imsg_list_add_msg(imsg_list_t *imsg_list_p, const imsg_msg_table_t *catalogue, int index, ...);
// The collected text, also stored in *text when text is not NULL.
char *imsg_list_get_buf(imsg_list_t *imsg_list_p, char **text);
// Writes the text on stream with imsg_fputs; the result of flushing the
// stream (0, or EOF when the text could not be written).
int imsg_list_fprint(imsg_list_t *imsg_list_p, FILE *stream);
// Prints the text as one message of type (the raw format "%s").
void imsg_list_print(imsg_list_t *imsg_list_p, int type);
