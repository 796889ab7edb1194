#!/usr/bin/env python3
"""Checks that the storage engine's files call one way.

A unit is a header and its source file (kocore/src/<folder>/<name>.h and .cpp). The check fails
when units include each other in a loop, or when a folder of the storage engine includes one
above it: file <- tx <- block <- index (a lower folder reaches a higher one only through an
interface it declares itself, so it never includes the higher one's headers).
"""
import os
import re
import sys

ORDER = ["file", "tx", "block", "index"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def units(root):
    graph = {}
    for folder, _, names in os.walk(root):
        for name in names:
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            unit = os.path.splitext(os.path.relpath(path, root))[0]
            targets = graph.setdefault(unit, set())
            with open(path, encoding="utf-8") as text:
                for included in INCLUDE.findall(text.read()):
                    local = os.path.join(os.path.dirname(unit), included)
                    for candidate in (included, local):
                        if os.path.exists(os.path.join(root, candidate)):
                            target = os.path.splitext(os.path.normpath(candidate))[0]
                            if target != unit:
                                targets.add(target)
                            break
    return graph


def loops(graph):
    """Strongly connected components of more than one unit (Tarjan, iterative)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = 0
    for start in graph:
        if start in index:
            continue
        work = [(start, iter(sorted(graph.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph.get(child, ())))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))
    return found


def upward(graph):
    rank = {folder: level for level, folder in enumerate(ORDER)}
    for unit, targets in sorted(graph.items()):
        here = unit.split("/")[0]
        for target in sorted(targets):
            there = target.split("/")[0]
            if here in rank and there in rank and rank[there] > rank[here]:
                yield unit, target


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "kocore", "src")
    graph = units(root)
    problems = [f"include loop: {' -> '.join(loop)}" for loop in loops(graph)]
    problems += [f"{unit} includes {target}, a folder above it" for unit, target in upward(graph)]
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
