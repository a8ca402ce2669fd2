#!/usr/bin/env python3
"""Services see only seams.

The rule, for every file under src/services/:
  - of the project's headers ("..."), it includes only those of src/services/common/,
    src/services/qorequest/ and its own service's folder, the exported interface's (api/), and
    the seam headers of the platform pieces;
  - a seam header is a header of src/platform/<piece>/ named in that piece's seam_headers.txt
    (one file name a line; '#' starts a comment); a piece without the file has none;
  - of the system's headers (<...>), it includes only the C++ standard library's (a name with no
    '.' and no '/').
A seam header keeps to the same rule, so that no seam brings an implementation along, except
that it may also carry the value types of nlohmann/json.hpp and plist/plist.h.

Usage: check_seams.py [--root DIR]   one line per include that breaks the rule, then exit 1
       check_seams.py --self-test    the check run over small trees of its own, good and bad
"""
import argparse
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
SOURCE_SUFFIXES = ('.cpp', '.hpp', '.h', '.cc')
SHARED_SERVICE_FOLDERS = ('common', 'qorequest')
SEAM_VALUE_LIBRARIES = ('nlohmann/json.hpp', 'plist/plist.h')

# Includes that break the rule while their seam is still being split from its implementations,
# each with what is left to do. Allowed until then; an entry that no longer occurs, or that the
# rule now allows, fails the check, so the list can only shrink.
PENDING = {}


def includes(path):
    with open(path, encoding='utf-8') as f:
        text = f.read()
    for match in INCLUDE.finditer(text):
        line = text.count('\n', 0, match.start()) + 1
        yield line, match.group(1) == '<', match.group(2)


def seam_lists(root):
    """{piece: set of header names} from each piece's seam_headers.txt, and the problems."""
    seams, problems = {}, []
    platform = os.path.join(root, 'src', 'platform')
    for piece in sorted(os.listdir(platform)):
        listing = os.path.join(platform, piece, 'seam_headers.txt')
        if not os.path.isfile(listing):
            continue
        names = set()
        with open(listing, encoding='utf-8') as f:
            for n, raw in enumerate(f, 1):
                name = raw.split('#', 1)[0].strip()
                if not name:
                    continue
                if not os.path.isfile(os.path.join(platform, piece, name)):
                    problems.append(f'src/platform/{piece}/seam_headers.txt:{n}: {name} is no '
                                    f'header of the piece')
                names.add(name)
        seams[piece] = names
    return seams, problems


def is_seam(included, seams):
    parts = included.split('/')
    return (len(parts) == 3 and parts[0] == 'platform' and parts[2] in seams.get(parts[1], ()))


def why_not(included, system, own_service, seams, in_seam):
    """Why a file may not include this, or None when it may."""
    if system:
        if '.' not in included and '/' not in included:
            return None
        if in_seam and included in SEAM_VALUE_LIBRARIES:
            return None
        return 'a system header outside the C++ standard library'
    if included.startswith('api/'):
        return None
    if included.startswith('services/'):
        folder = included.split('/')[1] if '/' in included else ''
        if not in_seam and (folder in SHARED_SERVICE_FOLDERS or folder == own_service):
            return None
        return 'another service\'s header' if not in_seam else 'a service header in a seam'
    if is_seam(included, seams):
        return None
    parts = included.split('/')
    if len(parts) == 3 and parts[0] == 'platform':
        listed = sorted(seams.get(parts[1], ()))
        return (f'not a seam header of the {parts[1]} piece (its seams: '
                f'{", ".join(listed) if listed else "none"})')
    return 'not a seam header'


def check(root, pending):
    seams, problems = seam_lists(root)
    found_pending = set()
    files = 0
    services = os.path.join(root, 'src', 'services')
    for dirpath, _, names in os.walk(services):
        for name in sorted(names):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            files += 1
            path = os.path.join(dirpath, name)
            relative = os.path.relpath(path, root).replace(os.sep, '/')
            own = relative.split('/')[2]
            for line, system, included in includes(path):
                why = why_not(included, system, own, seams, in_seam=False)
                if why and (relative, included) in pending:
                    found_pending.add((relative, included))
                elif why:
                    problems.append(f'{relative}:{line}: includes {included}: {why}')
    for piece, names in sorted(seams.items()):
        for name in sorted(names):
            path = os.path.join(root, 'src', 'platform', piece, name)
            if not os.path.isfile(path):
                continue
            for line, system, included in includes(path):
                why = why_not(included, system, None, seams, in_seam=True)
                if why:
                    problems.append(f'src/platform/{piece}/{name}:{line}: a seam header '
                                    f'includes {included}: {why}')
    for entry in sorted(set(pending) - found_pending):
        problems.append(f'pending entry {entry[0]} -> {entry[1]} no longer breaks the rule: '
                        f'take it off the list')
    return files, problems, sorted(found_pending)


def write(root, relative, text):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)


def self_test():
    """The check over trees of its own: each bad include is caught, the good tree passes."""
    good = {
        'src/platform/p/seam_headers.txt': '# the interface\np.hpp\n',
        'src/platform/p/p.hpp': '#include <vector>\n#include <nlohmann/json.hpp>\n',
        'src/platform/p/sandbox_p.hpp': '#include "platform/p/p.hpp"\n#include <sqlite3.h>\n',
        'src/services/common/text.hpp': '#include <string>\n',
        'src/services/s/S.hpp': '#include "platform/p/p.hpp"\n#include "services/common/text.hpp"\n',
        'src/services/s/S.cpp': '#include "services/s/S.hpp"\n#include "api/trel_api.h"\n',
    }
    cases = [
        ('a sandbox header in a service', 'src/services/s/S.cpp',
         '#include "platform/p/sandbox_p.hpp"\n', 'not a seam header of the p piece'),
        ('a piece with no seams', 'src/services/s/S.cpp', '#include "platform/q/q.hpp"\n',
         'its seams: none'),
        ('a library header in a service', 'src/services/s/S.hpp', '#include <sqlite3.h>\n',
         'outside the C++ standard library'),
        ('a value library in a service', 'src/services/s/S.hpp', '#include <plist/plist.h>\n',
         'outside the C++ standard library'),
        ('another service\'s header', 'src/services/s/S.cpp', '#include "services/t/T.hpp"\n',
         'another service'),
        ('a seam that brings an implementation', 'src/platform/p/p.hpp',
         '#include "platform/p/sandbox_p.hpp"\n', 'a seam header includes'),
        ('a listed seam that is not there', 'src/platform/p/seam_headers.txt', 'gone.hpp\n',
         'is no header of the piece'),
    ]
    failures = []
    with tempfile.TemporaryDirectory() as root:
        for relative, text in good.items():
            write(root, relative, text)
        files, problems, _ = check(root, {})
        if problems or files != 3:
            failures.append(f'the good tree: {files} files, problems {problems}')
        for what, relative, added, expect in cases:
            with open(os.path.join(root, relative), encoding='utf-8') as f:
                before = f.read()
            write(root, relative, before + added)
            _, problems, _ = check(root, {})
            if not any(expect in p for p in problems):
                failures.append(f'{what}: not caught ({problems})')
            write(root, relative, before)
        # A pending include is allowed; once mended, its entry must go.
        entry = ('src/services/s/S.cpp', 'platform/p/sandbox_p.hpp')
        write(root, entry[0], good[entry[0]] + '#include "platform/p/sandbox_p.hpp"\n')
        _, problems, pending = check(root, {entry: 'being split'})
        if problems or pending != [entry]:
            failures.append(f'a pending include: problems {problems}, pending {pending}')
        write(root, entry[0], good[entry[0]])
        _, problems, _ = check(root, {entry: 'being split'})
        if not any('no longer breaks the rule' in p for p in problems):
            failures.append(f'a mended pending include: not caught ({problems})')
    for failure in failures:
        print(f'check_seams self-test: {failure}', file=sys.stderr)
    if not failures:
        print(f'check_seams self-test: the good tree passes; {len(cases) + 1} bad ones are '
              f'caught')
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--root', default=os.path.join(os.path.dirname(__file__), '..'))
    parser.add_argument('--self-test', action='store_true')
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    root = os.path.abspath(args.root)
    files, problems, pending = check(root, PENDING)
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f'seams: {len(problems)} {"include breaks" if len(problems) == 1 else "includes break"} '
              f'the rule (scripts/check_seams.py says what it is)', file=sys.stderr)
        return 1
    print(f'seams: the {files} files of src/services/ include only seams')
    for relative, included in pending:
        print(f'  pending: {relative} -> {included}: {PENDING[(relative, included)]}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
