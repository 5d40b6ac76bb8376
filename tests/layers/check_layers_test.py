#!/usr/bin/env python3
"""The layer check passes on the tree and fails on an upward include or an OS header."""
import pathlib
import subprocess
import sys
import tempfile

checker, repo = sys.argv[1], sys.argv[2]


def run(root):
    return subprocess.run([sys.executable, checker, root], capture_output=True, text=True)


failures = []
tree = run(repo)
if tree.returncode != 0:
    failures.append("the tree itself fails:\n" + tree.stdout)

cases = {
    "base/error.h": ('#include "platform/random.h"\n', "base includes platform/"),
    "platform/files.h": ('#include "core/allocation.h"\n', "platform includes core/"),
    "service/x.cpp": ('#include "proxyhost/proxy_engine.h"\n', "service includes proxyhost/"),
    "core/y.cpp": ("#include <unistd.h>\n", "portable code includes an operating-system header"),
    "newlayer/z.h": ("\n", "has no place in the layer table"),
}
for file, (text, expected) in cases.items():
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp, "src", file)
        path.parent.mkdir(parents=True)
        path.write_text(text)
        # The same include is allowed where the OS layer lives.
        ok = pathlib.Path(tmp, "src", "platform", "posix", "ok.cpp")
        ok.parent.mkdir(parents=True, exist_ok=True)
        ok.write_text("#include <unistd.h>\n#include \"base/error.h\"\n")
        result = run(tmp)
        if result.returncode != 1 or expected not in result.stdout or "ok.cpp" in result.stdout:
            failures.append(f"{file}: exit {result.returncode}, output:\n{result.stdout}")

for f in failures:
    print("FAIL:", f)
print(f"{5 + 1 - len(failures)} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
