#!/usr/bin/env python3
"""Checks the engine's wings: every file outside a wing includes nothing of it but its face
(engine/WING/WING.h), no source stands loose in engine/, and the wings, read from what their
files include, form no circle.

    layout_check.py ROOT

Prints each fault and exits 1 when there is any; exits 0 when there is none."""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"engine/([^"]+)"', re.M)


def sources(root):
    for folder, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith('.') and d != 'build']
        for name in names:
            if name.endswith(('.h', '.cpp')):
                path = os.path.join(folder, name)
                yield os.path.relpath(path, root).replace(os.sep, '/')


def wing_of(path):
    parts = path.split('/')
    return parts[1] if len(parts) > 2 and parts[0] == 'engine' else None


def circle(graph):
    """A circle of wings as a list, or None."""
    state = {}

    def visit(wing, trail):
        state[wing] = 'open'
        for used in sorted(graph.get(wing, ())):
            if state.get(used) == 'open':
                return trail[trail.index(used):] + [used]
            if used not in state:
                found = visit(used, trail + [used])
                if found:
                    return found
        state[wing] = 'done'
        return None

    for wing in sorted(graph):
        if wing not in state:
            found = visit(wing, [wing])
            if found:
                return found
    return None


def main(root):
    faults = []
    graph = {}
    for path in sources(root):
        if path.startswith('engine/') and path.count('/') == 1:
            faults.append(f'{path}: a source outside every wing of engine/')
        mine = wing_of(path)
        with open(os.path.join(root, path), encoding='utf-8', errors='replace') as file:
            text = file.read()
        for included in INCLUDE.findall(text):
            parts = included.split('/')
            if len(parts) != 2:
                faults.append(f'{path}: includes engine/{included}, which is in no wing')
                continue
            wing, header = parts
            if wing == mine:
                continue
            if header != f'{wing}.h':
                faults.append(f'{path}: includes engine/{included}, inside the wing {wing}; '
                              f'include its face engine/{wing}/{wing}.h')
            if mine:
                graph.setdefault(mine, set()).add(wing)
    found = circle(graph)
    if found:
        faults.append('the wings form a circle: ' + ' -> '.join(found))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == '__main__':
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
