#!/usr/bin/env python3
# No circle of calls between the rooms of a program: for each folder given,
# a module is a NAME.cpp with its NAME.h, and it uses the modules of the
# folder whose headers it (or its header) includes; the test fails, naming
# each circle, when a module uses itself through others.
#
#   module_circles_test.py DIR...
import os
import re
import sys


def modules(folder):
    found = {}
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".cpp"):
            continue
        module = name[:-4]
        used = set()
        for part in (name, module + ".h"):
            path = os.path.join(folder, part)
            if os.path.exists(path):
                with open(path, encoding="utf-8") as f:
                    used |= set(re.findall(r'#include "([A-Za-z_0-9]+)\.h"', f.read()))
        found[module] = {m for m in used if m != module and os.path.exists(os.path.join(folder, m + ".cpp"))}
    return found


def circles(graph):
    # Tarjan's strongly connected components: each of more than one module is a circle.
    index, low, on_stack, stack, result = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                part.append(w)
                if w == v:
                    break
            if len(part) > 1:
                result.append(sorted(part))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return result


def main(folders):
    failed = False
    for folder in folders:
        graph = modules(folder)
        if not graph:
            print(f"{folder}: no modules found", file=sys.stderr)
            failed = True
        for part in circles(graph):
            print(f"{folder}: a circle of calls: {' <-> '.join(part)}", file=sys.stderr)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
