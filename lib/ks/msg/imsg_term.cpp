// Terminal styles of message output (kept apart: term.h defines many macros).
#include <curses.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>

#include "lib/ks/msg/imsg_int.h"
#include "lib/ks/proc/pfm.h"

// Switches bold, standout and underline on a message stream and saves the modes of the terminal on
// descriptor 1. imsg_term_setup fills the capability strings below; until then imsg_term_style
// writes nothing, since it skips null strings. imsg_term_restore puts the saved modes back once.
static const char *cap_sgr0, *cap_bold, *cap_rmso, *cap_smso, *cap_rmul, *cap_smul;
static struct termios saved_modes;
static int modes_saved = 0;
static FILE *tputs_stream = nullptr;

static int imsg_term_putc(int c)
{
    return putc(c, tputs_stream);
}

static const char *imsg_cap(const char *name)
{
    char *s = tigetstr(const_cast<char *>(name));
    // tigetstr gives (char *)-1 for a name that is no string capability and NULL for one the
    // terminal lacks.
    if (s == nullptr || s == reinterpret_cast<char *>(-1)) return nullptr;
    return s;
}

static void imsg_reset_term(int, void *)
{
    imsg_term_restore();
}

void imsg_term_setup(const char *term)
{
    if (tcgetattr(1, &saved_modes) == 0) {
        modes_saved = 1;
        pfm_on_exit(imsg_reset_term, nullptr);
    }
    int err = 0;
    if (setupterm(term, 1, &err) != OK) return;
    // A start string is looked up only when its end string exists, so a style that cannot be ended
    // is not begun.
    if ((cap_sgr0 = imsg_cap("sgr0")) != nullptr) cap_bold = imsg_cap("bold");
    if ((cap_rmso = imsg_cap("rmso")) != nullptr) cap_smso = imsg_cap("smso");
    if ((cap_rmul = imsg_cap("rmul")) != nullptr) cap_smul = imsg_cap("smul");
}

void imsg_term_style(FILE *stream, int new_set)
{
    tputs_stream = stream;
    // Ends go before starts: sgr0 clears all attributes and would undo an underline started first.
    if (!(new_set & IMSG_STYLE_BOLD) && cap_sgr0) tputs(cap_sgr0, 1, imsg_term_putc);
    if (!(new_set & IMSG_STYLE_STANDOUT) && cap_rmso) tputs(cap_rmso, 1, imsg_term_putc);
    if (!(new_set & IMSG_STYLE_UNDERLINE) && cap_rmul) tputs(cap_rmul, 1, imsg_term_putc);
    if ((new_set & IMSG_STYLE_BOLD) && cap_bold) tputs(cap_bold, 1, imsg_term_putc);
    if ((new_set & IMSG_STYLE_STANDOUT) && cap_smso) tputs(cap_smso, 1, imsg_term_putc);
    if ((new_set & IMSG_STYLE_UNDERLINE) && cap_smul) tputs(cap_smul, 1, imsg_term_putc);
}

void imsg_term_restore(void)
{
    if (!modes_saved) return;
    modes_saved = 0;
    tcsetattr(1, TCSADRAIN, &saved_modes);
}
