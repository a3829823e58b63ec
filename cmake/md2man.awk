# A reference page of docs/ref (Markdown of the few forms those pages use)
# as a manual page in roff's man macros:
#
#   awk -v section=8 -v out=lensd.8 -f md2man.awk docs/ref/lensd.md
#
# (out: the page's file; standard output without it; date: the page's date,
# none without it).
#
# "# name: what it does" is the title and the NAME section; "## Heading" a
# section; a line indented four spaces is shown as it is (a synopsis, a
# command); "- item" a tagged paragraph, its continuation lines indented;
# `code` is bold, **text** bold. Every other line is running text, a blank
# line ending a paragraph.

# A line of the page.
function emit(line) {
    if (out != "")
        print line > out
    else
        print line
}

# Text with roff's specials escaped and the inline marks turned into fonts.
function inline(s,    out, c, i, code, strong) {
    gsub(/\\/, "\\e", s)
    out = ""
    code = 0
    strong = 0
    for (i = 1; i <= length(s); i++) {
        c = substr(s, i, 1)
        if (c == "`") {
            out = out (code ? "\\fR" : "\\fB")
            code = !code
        } else if (!code && substr(s, i, 2) == "**") {
            out = out (strong ? "\\fR" : "\\fB")
            strong = !strong
            i++
        } else if (c == "-") {
            out = out "\\-"
        } else {
            out = out c
        }
    }
    if (code || strong)
        out = out "\\fR"
    return out
}

# A line of running text: a leading dot or quote would be a request.
function text_line(s) {
    s = inline(s)
    if (s ~ /^[.']/)
        s = "\\&" s
    emit(s)
}

BEGIN {
    if (section == "")
        section = 1
    in_code = 0
    in_item = 0
}

NR == 1 && /^# / {
    title = substr($0, 3)
    name = title
    what = ""
    if (index(title, ": ") > 0) {
        name = substr(title, 1, index(title, ": ") - 1)
        what = substr(title, index(title, ": ") + 2)
    }
    emit(sprintf(".TH %s %s \"%s\" \"Vellum\" \"Vellum\"", toupper(name), section, date))
    emit(".SH NAME")
    emit(inline(name) " \\- " inline(what))
    next
}

/^## / {
    if (in_code) { emit(".fi"); emit(".RE"); in_code = 0 }
    in_item = 0
    emit(".SH " toupper(inline(substr($0, 4))))
    next
}

/^    / && !in_item {
    if (!in_code) { emit(".PP"); emit(".RS 4"); emit(".nf"); in_code = 1 }
    line = substr($0, 5)
    gsub(/\\/, "\\e", line)
    if (line ~ /^[.']/)
        line = "\\&" line
    emit(line)
    next
}

in_code {
    emit(".fi")
    emit(".RE")
    in_code = 0
}

/^$/ {
    if (in_item) { in_item = 0 }
    emit(".PP")
    next
}

/^ *- / {
    sub(/^ *- /, "")
    emit(".IP \\(bu 2")
    text_line($0)
    in_item = 1
    next
}

{
    sub(/^ +/, "")
    text_line($0)
}

END {
    if (in_code) { emit(".fi"); emit(".RE" )}
}
