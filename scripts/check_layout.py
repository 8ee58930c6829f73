#!/usr/bin/env python3
"""Checks the source layout of the C++ tree.

- A file of desktop/src/<subsystem>/ includes only headers of its own subsystem and of the
  subsystems before it in QUELMAR_SUBSYSTEMS (desktop/src/CMakeLists.txt), of desktop/platform
  and, for tests, of desktop/testing. desktop/src/main.cpp, which puts them together, may
  include them all.
- A desktop/platform library includes nothing of desktop/src, and nothing of desktop/testing
  but in its tests (..._test.cpp and test_*.hpp helpers).
- No include cycle between modules (a header and its .cpp are one module), anywhere in
  desktop/. A library's internal headers (named detail, or in a detail folder) belong to the
  modules that include them and take no part.

Prints each violation and exits 1 when there is one. Usage: check_layout.py [REPO_ROOT]
"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
TEST_FILE = re.compile(r"(_test|_test_support|_bench|_fuzz)\.(cpp|hpp)$|^test_\w*\.hpp$")
SOURCES = {".cpp", ".hpp", ".h", ".c"}


def subsystem_order(root):
    text = (root / "desktop/src/CMakeLists.txt").read_text()
    m = re.search(r"set\(QUELMAR_SUBSYSTEMS\s+([^)]*)\)", text)
    if not m:
        sys.exit("check_layout: no set(QUELMAR_SUBSYSTEMS ...) in desktop/src/CMakeLists.txt")
    return m.group(1).split()


def module_of(path):
    return path.with_suffix("")


def is_detail(path):
    return path.stem == "detail" or "detail" in path.parent.parts


def resolve(root, including, name):
    """The file an include names, or None for a system or library header."""
    candidates = [
        including.parent / name,
        root / "desktop/src" / name,
        root / "desktop/platform" / name,
        root / "desktop" / name,
    ]
    for c in candidates:
        if c.is_file():
            return c.resolve()
    return None


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    root = root.resolve()
    desktop = root / "desktop"
    src = desktop / "src"
    platform = desktop / "platform"
    testing = desktop / "testing"
    order = subsystem_order(root)
    rank = {name: i for i, name in enumerate(order)}
    problems = []

    files = [
        p.resolve()
        for p in desktop.rglob("*")
        if p.suffix in SOURCES and p.is_file() and "node_modules" not in p.parts and "fixture" not in p.parts
    ]
    for folder in src.iterdir():
        if folder.is_dir() and folder.name not in rank:
            problems.append(f"desktop/src/{folder.name} is not listed in QUELMAR_SUBSYSTEMS")

    edges = {}
    for path in files:
        rel = path.relative_to(root)
        text = path.read_text(errors="replace")
        for name in INCLUDE.findall(text):
            target = resolve(root, path, name)
            if target is None:
                continue
            if not (is_detail(path) or is_detail(target)):
                edges.setdefault(module_of(path), set()).add(module_of(target))
            if path.is_relative_to(platform) and (
                target.is_relative_to(src) or (target.is_relative_to(testing) and not TEST_FILE.search(path.name))
            ):
                problems.append(f"{rel}: a platform library includes {target.relative_to(root)}")
            if path.is_relative_to(src) and path.parent != src and target.is_relative_to(src):
                own = path.relative_to(src).parts[0]
                other = target.relative_to(src).parts[0]
                if other in rank and own in rank and rank[other] > rank[own]:
                    problems.append(
                        f"{rel}: includes {target.relative_to(root)}, a subsystem after {own} in QUELMAR_SUBSYSTEMS"
                    )
            if target.is_relative_to(testing) and not (
                path.is_relative_to(testing) or TEST_FILE.search(path.name)
                or path.is_relative_to(desktop / "bench") or path.is_relative_to(desktop / "fuzz")
            ):
                problems.append(f"{rel}: production code includes the test helper {target.relative_to(root)}")

    # Include cycles between modules (Tarjan's strongly connected components, iteratively).
    index, low, on_stack, stack, counter = {}, {}, set(), [], [0]
    cycles = []
    for start in list(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, ()))))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child == node:
                    continue
                if child not in index:
                    index[child] = low[child] = counter[0]
                    counter[0] += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges.get(child, ())))))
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
                    cycles.append(sorted(str(m.relative_to(root)) for m in component))
    for c in cycles:
        problems.append("include cycle between the modules " + ", ".join(c))

    for p in problems:
        print(f"check_layout: {p}")
    if problems:
        return 1
    print(f"check_layout: {len(files)} files, {len(order)} subsystems in order {' < '.join(order)}, no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
