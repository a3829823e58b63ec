// Ordinary programs in a mounted view: reading the repository's versions,
// and a view-private tree made, built, versioned, copied and removed by
// tar, make, git, cp, find and ls, each result checked.
#include <gtest/gtest.h>

#include "tests/cmd/lensmount/lensmount_diff.h"
#include "tests/cmd/lensmount/lensmount_fixture.h"

namespace {

using mounttest::MountedView;

using vlmtest::has;

TEST(LensMount, ShowsTheRepositoriesAtTheirTagsAndReadsVersions)
{
    SKIP_WITHOUT_FUSE();
    MountedView m;
    struct {
        const char *script;
        int status;
        std::string out; // a part of the output
    } rows[] = {
        {"ls \"$MNT\" \"$MNT/vobs\"", 0, "vobs\n"},
        {"ls \"$MNT/vobs\"", 0, "a\nb\n"},
        {"ls -a src", 0, ".\n..\nhello.c\nutil.c\n"},
        {"cat README", 0, mounttest::README_TEXT},
        {"cat src/hello.c", 0, mounttest::HELLO_TEXT},
        {"ls -ln README | cut -d' ' -f1", 0, "-r--r--r--\n"},
        {"stat -c '%s %Y' src/hello.c", 0, std::to_string(strlen(mounttest::HELLO_TEXT)) + " 1765300000\n"},
        {"find . | sort", 0, ".\n./README\n./src\n./src/hello.c\n./src/util.c\n"},
        {"ls -lR . | grep -c '^-'", 0, "3\n"},
        // A version is read-only, whoever asks; the mount's own directories too.
        {"echo x >> README 2>&1 || echo refused", 0, "refused\n"},
        {"mkdir \"$MNT/vobs/c\" 2>&1 || echo refused", 0, "refused\n"},
        {"python3 -c 'import os; os.setxattr(\"src/hello.c\", \"user.x\", b\"1\")' 2>&1 | grep -o 'not supported'",
         0, "not supported\n"},
    };
    for (const auto &r : rows) {
        const vlmtest::RunResult res = m.sh(r.script);
        EXPECT_EQ(res.status, r.status) << r.script << "\n" << res.out << res.err << m.err();
        EXPECT_TRUE(has(res.out, r.out)) << r.script << "\n" << res.out << res.err;
    }
    EXPECT_EQ(0, m.unmount()) << m.err();
    EXPECT_FALSE(mounttest::mounted(m.mnt()));
}

// A small C project in a view-private directory: unpacked by tar, built
// by make, put under git, copied out and in again, listed and removed.
TEST(LensMount, RealProgramsWorkInAViewPrivateTree)
{
    SKIP_WITHOUT_FUSE();
    MountedView m;
    // The project, packed outside the view.
    const vlmtest::RunResult made = m.sh(
        "mkdir -p \"$SITE/proj/lib\" && cd \"$SITE/proj\" && "
        "printf '#include \"lib/greet.h\"\\nint main(void) { return greet(); }\\n' > main.c && "
        "printf 'int greet(void);\\n' > lib/greet.h && "
        "printf '#include <stdio.h>\\nint greet(void) { puts(\"built in a view\"); return 0; }\\n' > lib/greet.c && "
        "printf 'hello: main.o lib/greet.o\\n\\tcc -o hello main.o lib/greet.o\\n' > Makefile && "
        "ln -s lib/greet.h greet.h && chmod 640 lib/greet.c && "
        "tar cf \"$SITE/proj.tar\" -C \"$SITE\" proj");
    ASSERT_EQ(0, made.status) << made.err;

    struct {
        const char *what;
        const char *script;
        const char *out; // a part of the output
    } steps[] = {
        {"a shell's write", "echo written > note && stat -c %s note && cat note && rm note", "8\nwritten\n"},
        {"tar x", "mkdir work && tar xf \"$SITE/proj.tar\" -C work && ls work/proj", "Makefile\ngreet.h\nlib\nmain.c\n"},
        {"diff after tar", "diff -r \"$SITE/proj\" work/proj && echo same", "same\n"},
        {"make", "cd work/proj && make 2>&1 && ./hello", "built in a view\n"},
        {"make again", "cd work/proj && make", "'hello' is up to date"},
        {"git init/add/commit",
         "cd work/proj && git init -q . && git add main.c lib Makefile greet.h && "
         "git -c user.name=t -c user.email=t@t commit -qm first && git log --oneline | wc -l",
         "1\n"},
        {"git status clean", "cd work/proj && git status --porcelain --untracked-files=no && echo clean", "clean\n"},
        {"git status sees an edit",
         "cd work/proj && echo '/* edited */' >> main.c && git status --porcelain --untracked-files=no",
         " M main.c\n"},
        {"git diff", "cd work/proj && git diff --stat | tail -1", "1 file changed, 1 insertion(+)"},
        {"git commit -a",
         "cd work/proj && git -c user.name=t -c user.email=t@t commit -qam second && git status --porcelain "
         "--untracked-files=no && git log --oneline | wc -l",
         "2\n"},
        {"cp -a out", "cp -a work/proj \"$SITE/out\" && diff -r work/proj \"$SITE/out\" && echo same", "same\n"},
        {"modes kept", "stat -c '%a %n' work/proj/lib/greet.c \"$SITE/out/lib/greet.c\"",
         "640 work/proj/lib/greet.c\n640 "},
        {"cp -a in", "cp -a \"$SITE/out\" back && diff -r \"$SITE/out\" back && echo same", "same\n"},
        {"symlink kept", "readlink back/greet.h", "lib/greet.h\n"},
        {"find", "find work -name '*.c' | sort", "work/proj/lib/greet.c\nwork/proj/main.c\n"},
        {"ls -lR", "ls -lR work back | grep -c 'greet.c$'", "2\n"},
        {"rm -rf", "rm -rf work back && ls", "README\nsrc\n"},
    };
    for (const auto &s : steps) {
        const vlmtest::RunResult r = m.sh(s.script);
        EXPECT_EQ(0, r.status) << s.what << "\n" << r.out << r.err << m.err();
        EXPECT_TRUE(has(r.out, s.out)) << s.what << "\n" << r.out << r.err;
        if (r.status != 0)
            break;
    }
    EXPECT_EQ(0, m.unmount()) << m.err();
}

// Programs that write over a file in place, and names real trees hold (git's
// own source tree has names with ".." inside): each row's program in the
// mount, its output checked. A row that a known fault of the mount spoils
// (lensmount_diff.h) runs once its switch is on (VLM_DIFF_FAULTS).
TEST(LensMount, ProgramsOverwriteInPlaceAndNamesAsRealTreesHoldThem)
{
    SKIP_WITHOUT_FUSE();
    difftest::Faults faults;
    std::string bad;
    if (const char *f = getenv("VLM_DIFF_FAULTS")) {
        ASSERT_TRUE(faults.set(f, &bad)) << "VLM_DIFF_FAULTS names no known fault: " << bad;
    }
    MountedView m;
    const std::string longest(255, 'n');
    const vlmtest::RunResult tree = m.sh(
        "mkdir -p \"$SITE/names/t/t5515\" && cd \"$SITE/names\" && printf 1 > 'with blank' && printf 2 > " + longest +
        " && printf 3 > 't/t5515/refs.main_.._.git_one_two' && printf 4 > 'diff.format-patch_--stdout_initial..master'"
        " && printf 5 > 'p...q' && printf 6 > '..y' && printf 7 > 'a..b' && tar cf \"$SITE/names.tar\" * ..y"); // the glob leaves out dot names
    ASSERT_EQ(0, tree.status) << tree.err;
    const struct {
        const char *what;
        const char *fault; // the known fault that spoils it, or null
        std::string script;
        std::string out; // the whole output
    } rows[] = {
        {"a shell's redirection over a longer file", "otrunc",
         "echo 'hello world' > r && echo ab > r && cat r && stat -c %s r", "ab\n3\n"},
        {"cp over a longer file", "otrunc",
         "printf 'a much longer text\\n' > c && printf 'short\\n' > \"$SITE/short\" && cp \"$SITE/short\" c && cat c",
         "short\n"},
        {"a script's open(..., 'w')", "otrunc",
         "python3 -c \"open('p', 'w').write('x' * 20); open('p', 'w').write('yz')\" && cat p && echo", "yz\n"},
        {"truncate -s shorter and longer", nullptr,
         "printf 0123456789 > t && truncate -s 4 t && cat t && truncate -s 6 t && echo && od -An -c t | tr -s ' '",
         "0123\n 0 1 2 3 \\0 \\0\n"},
        {"dd conv=notrunc keeps the tail", nullptr,
         "printf 0123456789 > d && printf AB | dd of=d bs=1 seek=2 conv=notrunc 2>/dev/null && cat d", "01AB456789"},
        {"names with blanks and of 255 bytes", nullptr,
         "mkdir n1 && tar xf \"$SITE/names.tar\" -C n1 'with blank' " + longest +
             " && cat n1/'with blank' n1/" + longest + " && ls n1 | wc -l",
         "122\n"},
        {"names with '..' inside", "dotdot",
         "mkdir n2 && tar xf \"$SITE/names.tar\" -C n2 && diff -r \"$SITE/names\" n2 && cat n2/t/t5515/*.* n2/diff.* n2/p...q "
         "n2/..y n2/a..b && echo",
         "34567\n"},
    };
    for (const auto &r : rows) {
        if (r.fault != nullptr && !faults.on(r.fault)) {
            std::cout << "left out for the known fault " << r.fault << ": " << r.what << "\n";
            continue;
        }
        const vlmtest::RunResult res = m.sh(r.script);
        EXPECT_EQ(0, res.status) << r.what << "\n" << res.out << res.err << m.err();
        EXPECT_EQ(r.out, res.out) << r.what << "\n" << res.err;
    }
    EXPECT_EQ(0, m.unmount()) << m.err();
}

} // namespace
