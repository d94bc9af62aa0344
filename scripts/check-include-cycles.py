#!/usr/bin/env python3
"""Checks that no include cycle joins the top-level folders, nor the subfolders of one folder.

Each top-level folder is one library, and its subfolders are layers: a layer includes only the
layers below it. Test code (`*_test.*`, `test_*.h` and `testutil/` folders) sits above the whole
library it tests and is left out. Nodes are the top-level folders and, inside each, its first-level subfolders
(the files directly in the folder form the node "<folder>/"). An edge A -> B means a file in A
includes a header in B with `#include "B/..."`. Every cycle found is printed with one include
line per edge; the exit status is 1 if there is any.

Usage: scripts/check-include-cycles.py [ROOT]   (ROOT defaults to the repository root)
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCES = ('.h', '.hpp', '.cpp', '.cc', '.c', '.inc')
SKIP_DIRS = {'.git', 'build', 'third_party'}


def is_test(dirpath, name):
    stem = os.path.splitext(name)[0]
    return (stem.endswith('_test') or stem.startswith('test_')
            or 'testutil' in dirpath.replace(os.sep, '/').split('/'))


def node_of(rel):
    """The layer a repository-relative path belongs to: (top folder, subfolder or '')."""
    parts = rel.split('/')
    if len(parts) < 2:
        return None
    top = parts[0]
    sub = parts[1] if len(parts) > 2 else ''
    return top, sub


def scan(root):
    tops = sorted(d for d in os.listdir(root)
                  if os.path.isdir(os.path.join(root, d)) and not d.startswith('.')
                  and not d.startswith('build') and d not in SKIP_DIRS)
    edges = {}  # (from, to) -> first "file:line: include" seen
    for top in tops:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = sorted(d for d in dirnames
                                 if d not in SKIP_DIRS and not d.startswith('.'))
            for name in sorted(filenames):
                if not name.endswith(SOURCES) or is_test(dirpath, name):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root).replace(os.sep, '/')
                src = node_of(rel)
                with open(path, encoding='utf-8', errors='replace') as f:
                    for lineno, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = m.group(1)
                        if not os.path.isfile(os.path.join(root, target)):
                            continue  # a sibling include or a generated header
                        dst = node_of(target)
                        if dst is None or dst == src:
                            continue
                        where = f'{rel}:{lineno}: #include "{target}"'
                        if dst[0] != src[0]:
                            edges.setdefault((src[0], dst[0]), where)
                        else:
                            edges.setdefault((f'{src[0]}/{src[1]}', f'{dst[0]}/{dst[1]}'), where)
    return edges


def cycles(edges):
    """Strongly connected components with more than one node (Tarjan, iterative)."""
    graph = {}
    for a, b in edges:
        graph.setdefault(a, []).append(b)
        graph.setdefault(b, [])
    index, low, on_stack, stack, out = {}, {}, set(), [], []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            v, it = work[-1]
            advanced = False
            for w in it:
                if w not in index:
                    index[w] = low[w] = counter
                    counter += 1
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(sorted(graph[w]))))
                    advanced = True
                    break
                if w in on_stack:
                    low[v] = min(low[v], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[v])
            if low[v] == index[v]:
                comp = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    comp.append(w)
                    if w == v:
                        break
                if len(comp) > 1:
                    out.append(sorted(comp))
    return sorted(out)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..')
    root = os.path.abspath(root)
    edges = scan(root)
    found = cycles(edges)
    for comp in found:
        members = set(comp)
        print(f'include cycle between {", ".join(comp)}:', file=sys.stderr)
        for (a, b), where in sorted(edges.items()):
            if a in members and b in members:
                print(f'  {a} -> {b}  ({where})', file=sys.stderr)
    if found:
        return 1
    print(f'no include cycles among {len({n for e in edges for n in e})} folders')
    return 0


if __name__ == '__main__':
    sys.exit(main())
