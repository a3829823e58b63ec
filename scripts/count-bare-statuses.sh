#!/usr/bin/env bash
# Counts status codes written as bare numbers in code (comments and string
# literals aside) per folder, so that call sites keep using the TBS_ST_ names
# of lib/tbs/tbs_status.h. Numbers in contexts that are plainly not statuses
# (array bounds, arithmetic, size constants, #defines of sizes) are not
# counted; the catalogue tables of lib/tbs/tbs_status.cpp are data and are
# skipped. 1021-1025 double as sizes, so they count only where compared,
# returned, used as a case or next to a status variable.
#
# Usage: scripts/count-bare-statuses.sh [-v] [folder...]   (default: lib cmd)
#   -v  list each bare number with its place
set -euo pipefail
cd "$(dirname "$0")/.."
verbose=0
if [[ "${1:-}" == "-v" ]]; then verbose=1; shift; fi
(( $# )) || set -- lib cmd
exec python3 - "$verbose" "$@" <<'PY'
import os, re, sys
verbose = sys.argv[1] == '1'
CODES = set(range(1001, 1051)) - {1006, 1021, 1030, 1042}
CODES |= {1051, 1052, 1055, 1056, 1062, 1063, 1067, 1068, 1069, 1070, 1071, 1072, 1077, 1078,
          1080, 1081, 1083, 1084, 1085, 1087, 1088, 1089}
CODES |= set(range(1101, 1114)) | set(range(100001, 100016)) | {100022, 100023}
AMBIG = {1022, 1023, 1024, 1025}
SKIP = {'lib/tbs/tbs_status.h', 'lib/tbs/tbs_status.cpp'}
NUM = re.compile(r'(?<![\w.])(\d+)(?![\w.])')

def code_parts(line, state):
    """The code of one line, comments and literals blanked; state carries /* */."""
    out, i, n = [], 0, len(line)
    while i < n:
        if state[0]:
            j = line.find('*/', i)
            if j < 0: return ''.join(out)
            i, state[0] = j + 2, False
            out.append(' ')
            continue
        if line.startswith('//', i): break
        if line.startswith('/*', i):
            state[0] = True; i += 2; continue
        ch = line[i]
        if ch in '"\'':
            j = i + 1
            while j < n and line[j] != ch:
                j += 2 if line[j] == '\\' else 1
            out.append(' '); i = j + 1; continue
        out.append(ch); i += 1
    return ''.join(out)

def is_status_use(code, m, num, line):
    before, after = code[:m.start()].rstrip(), code[m.end():].lstrip()
    if before.endswith('[') or after.startswith(']'): return False
    if before.endswith(('*', '/', '+', '<', '>', '<=', '>=')) or after.startswith(('*', '/', '+', '<', '>')): return False
    if before.endswith('-') and not before.endswith('->'): return False
    s = line.strip()
    if s.startswith('#define') and not re.match(r'#define \w*(ST|STATUS)\w* ', s): return False
    if re.search(r'constexpr (size_t|int|uint32_t|unsigned|long)\b', s): return False
    if num in AMBIG:
        return bool(re.search(r'(return|case|[=!]=)$', before) or re.search(r'\b(st|status|\w+_st)\b', line))
    return True

counts = {}
for top in sys.argv[2:]:
    for root, _, files in os.walk(top):
        for f in sorted(files):
            if not f.endswith(('.cpp', '.h')): continue
            path = os.path.join(root, f)
            if path in SKIP: continue
            state = [False]
            with open(path, encoding='utf-8', errors='replace') as fh:
                for k, line in enumerate(fh, 1):
                    code = code_parts(line, state)
                    for m in NUM.finditer(code):
                        num = int(m.group(1))
                        if num in CODES and is_status_use(code, m, num, line):
                            counts[root] = counts.get(root, 0) + 1
                            if verbose: print(f'{path}:{k}: {line.strip()}')
total = 0
for d in sorted(counts):
    print(f'{counts[d]:6d} {d}'); total += counts[d]
print(f'{total:6d} total')
PY
