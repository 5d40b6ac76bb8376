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

# A win32/ file repeating a run of its posix/ twin's code fails; a different body passes.
body = "int twin(int a) {\n  int b = a + 1;\n  int c = b * 2;\n  int d = c - 3;\n  int e = d / 4;\n  int f = e % 5;\n  return f;\n}\n"
for twin_text, expect_failure in ((body, True), (body.replace("a + 1", "a + 7"), False)):
    with tempfile.TemporaryDirectory() as tmp:
        for folder, text in (("posix", body), ("win32", twin_text)):
            path = pathlib.Path(tmp, "src", "platform", folder, "facility.cpp")
            path.parent.mkdir(parents=True)
            path.write_text(text)
        result = run(tmp)
        if (result.returncode == 1) != expect_failure or (expect_failure and "repeats src/platform/posix/facility.cpp" not in result.stdout):
            failures.append(f"twin copy (expected failure: {expect_failure}): exit {result.returncode}, output:\n{result.stdout}")

for f in failures:
    print("FAIL:", f)
print(f"{5 + 1 + 2 - len(failures)} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
