#!/usr/bin/env python3
"""check_layout.py on small trees: an include that goes up the subsystem order, a platform
library that reaches into desktop/src, and an include cycle are refused with the files named;
the same tree without them passes. Usage: check_layout_test.py (exits 1 on a failed case)."""

import pathlib
import subprocess
import sys
import tempfile

CHECK = pathlib.Path(__file__).resolve().parent / "check_layout.py"


def tree(root, files):
    (root / "desktop/src").mkdir(parents=True)
    (root / "desktop/platform").mkdir(parents=True)
    (root / "desktop/testing").mkdir(parents=True)
    (root / "desktop/src/CMakeLists.txt").write_text("set(QUELMAR_SUBSYSTEMS app kubernetes rbac resource_explorer)\n")
    for name in ("app", "kubernetes", "rbac", "resource_explorer"):
        (root / "desktop/src" / name).mkdir()
    for path, text in files.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text(text)


def run(files):
    with tempfile.TemporaryDirectory() as d:
        root = pathlib.Path(d)
        tree(root, files)
        done = subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True)
        return done.returncode, done.stdout


BASE = {
    "desktop/src/kubernetes/cluster_operation.hpp": '#include "app/error.hpp"\n',
    "desktop/src/app/error.hpp": "",
    "desktop/src/rbac/rbac.hpp": '#include "kubernetes/cluster_operation.hpp"\n',
    "desktop/src/resource_explorer/resource_explorer.hpp": '#include "kubernetes/cluster_operation.hpp"\n',
    "desktop/platform/kube/client.hpp": "",
}

CASES = [
    ("the tree as it stands", {}, 0, []),
    (
        "an upward include",
        {"desktop/src/kubernetes/cluster_operation.cpp": '#include "kubernetes/cluster_operation.hpp"\n#include "rbac/rbac.hpp"\n'},
        1,
        ["desktop/src/kubernetes/cluster_operation.cpp: includes desktop/src/rbac/rbac.hpp, a subsystem after kubernetes"],
    ),
    (
        "a sideways include between siblings above",
        {"desktop/src/rbac/rbac.cpp": '#include "resource_explorer/resource_explorer.hpp"\n'},
        1,
        ["desktop/src/rbac/rbac.cpp: includes desktop/src/resource_explorer/resource_explorer.hpp"],
    ),
    (
        "a platform library that includes the system's own code",
        {"desktop/platform/kube/client.cpp": '#include "kubernetes/cluster_operation.hpp"\n'},
        1,
        ["desktop/platform/kube/client.cpp: a platform library includes desktop/src/kubernetes/cluster_operation.hpp"],
    ),
    (
        "an include cycle inside one subsystem",
        {
            "desktop/src/rbac/matrix.hpp": '#include "rbac/who_can.hpp"\n',
            "desktop/src/rbac/who_can.hpp": '#include "rbac/matrix.hpp"\n',
        },
        1,
        ["include cycle between the modules desktop/src/rbac/matrix, desktop/src/rbac/who_can"],
    ),
]


def main():
    failed = 0
    for what, extra, code, expected in CASES:
        got_code, out = run({**BASE, **extra})
        missing = [e for e in expected if e not in out]
        if got_code != code or missing:
            failed += 1
            print(f"FAIL {what}: exit {got_code} (expected {code}); missing {missing}; output:\n{out}")
        else:
            print(f"ok   {what}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
