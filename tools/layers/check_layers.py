#!/usr/bin/env python3
"""Fails when a source file includes from a layer above its own, when portable code
includes an operating-system header, or when a platform's file repeats code of another
platform's twin (shared logic belongs in the neutral files of src/platform/).

Usage: check_layers.py [ROOT]   (ROOT defaults to the repository; it must hold src/)
"""
import pathlib
import re
import sys

# What each folder under src/ may include, besides itself. Arrows point down only.
ALLOWED = {
    "base": set(),
    "platform": {"base"},
    "common": {"base", "platform"},
    "contracts": {"base", "platform", "common"},
    "ssproxy": {"base", "platform", "common"},
    "core": {"base", "platform", "common", "contracts"},
    "upstream": {"base", "platform", "common", "ssproxy"},
    "client": {"base", "platform", "common", "contracts"},
    "service": {"base", "platform", "common", "contracts", "core", "ssproxy", "upstream"},
    "proxyhost": {"base", "platform", "common", "contracts", "ssproxy", "upstream"},
    "ctl": {"base", "platform", "common", "contracts", "client", "ssproxy"},
}
# Folders whose files are truly one operating system's and may include its headers.
OS_FOLDERS = {"posix", "linux", "win32"}
OS_HEADER = re.compile(
    r"#\s*include\s*<(unistd\.h|fcntl\.h|dirent\.h|dlfcn\.h|poll\.h|pthread\.h|signal\.h|spawn\.h|"
    r"termios\.h|syslog\.h|pwd\.h|grp\.h|sys/[^>]+|arpa/[^>]+|netinet/[^>]+|net/[^>]+|linux/[^>]+|"
    r"bpf/[^>]+|windows\.h|winsock2\.h|ws2tcpip\.h|winternl\.h|ntstatus\.h|iphlpapi\.h|sddl\.h|"
    r"aclapi\.h|tlhelp32\.h|psapi\.h|dpapi\.h|wincrypt\.h|bcrypt\.h)>")
LOCAL_INCLUDE = re.compile(r'#\s*include\s*"([a-z_0-9]+)/')
SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".c"}


def check(root: pathlib.Path) -> list[str]:
    src = root / "src"
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in SUFFIXES or not path.is_file():
            continue
        rel = path.relative_to(src)
        layer = rel.parts[0]
        allowed = ALLOWED.get(layer)
        if allowed is None:
            problems.append(f"{rel}: folder src/{layer} has no place in the layer table")
            continue
        os_code = any(part in OS_FOLDERS for part in rel.parts[1:-1])
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = LOCAL_INCLUDE.match(line.strip())
            if m and m.group(1) != layer and m.group(1) not in allowed:
                problems.append(f"src/{rel}:{number}: {layer} includes {m.group(1)}/ (a layer above or beside it)")
            if not os_code and OS_HEADER.match(line.strip()):
                problems.append(f"src/{rel}:{number}: portable code includes an operating-system header: {line.strip()}")
    return problems


# Platform trees whose twins (same file name) must not share code, and how many consecutive
# meaningful lines count as a copy.
TWIN_FOLDERS = ("posix", "win32")
COPY_RUN = 6
TRIVIAL = re.compile(r"^(|[{}();]*|//.*|#\s*include.*|namespace .*|}\s*//.*|public:|private:|default:.*|break;|return;|continue;)$")


def meaningful_lines(path: pathlib.Path) -> list[tuple[int, str]]:
    out = []
    for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
        text = " ".join(line.split())
        if not TRIVIAL.match(text):
            out.append((number, text))
    return out


def copied_twins(src: pathlib.Path) -> list[str]:
    platform = src / "platform"
    first, second = (platform / name for name in TWIN_FOLDERS)
    problems = []
    if not first.is_dir() or not second.is_dir():
        return problems
    for path in sorted(second.iterdir()):
        twin = first / path.name
        if path.suffix not in SUFFIXES or not twin.is_file():
            continue
        runs = {}
        lines = meaningful_lines(twin)
        for i in range(len(lines) - COPY_RUN + 1):
            runs.setdefault(tuple(t for _, t in lines[i:i + COPY_RUN]), lines[i][0])
        mine = meaningful_lines(path)
        for i in range(len(mine) - COPY_RUN + 1):
            key = tuple(t for _, t in mine[i:i + COPY_RUN])
            if key in runs:
                problems.append(f"src/platform/{TWIN_FOLDERS[1]}/{path.name}:{mine[i][0]}: repeats "
                                f"src/platform/{TWIN_FOLDERS[0]}/{path.name}:{runs[key]} (move shared code to a neutral file)")
                break
    return problems


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2])
    if not (root / "src").is_dir():
        print(f"check_layers: no src/ under {root}", file=sys.stderr)
        return 2
    problems = check(root) + copied_twins(root / "src")
    for p in problems:
        print(p)
    if problems:
        print(f"check_layers: {len(problems)} problem(s)")
        return 1
    print("check_layers: layers point down only")
    return 0


if __name__ == "__main__":
    sys.exit(main())
