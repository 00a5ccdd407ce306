#!/usr/bin/env python3
"""The targets' layers: no include or link arrow from a lower target to a higher one.

Reads the manifest that tests/tools/CMakeLists.txt writes (one line per built
target: name, source folder, its sources with their headers, the targets it
links) and checks, against the table below (the graph of
docs/architecture.md), that
  - every #include "..." of a target's sources names a header that one of the
    targets owns (lists among its sources), and that the owner is the target
    itself or one the table lets it reach;
  - every target it links is one the table lets it reach;
  - every target in the manifest has a row in the table.
Generated sources (moc) under the build folder are not checked.
Usage: layers_check.py <manifest> <source root> <build folder>. Exit 0 when all hold.
"""

import os
import re
import sys

# Direct arrows; a target may include and link what it reaches through them.
ARROWS = {
    "sonvexjson": [],
    "sonvexipc": [],
    "sonvexengine": ["sonvexjson"],
    "sonvexlinux": ["sonvexengine", "sonvexipc"],
    "SonvexAudio": ["sonvexlinux"],
    "aes67route": ["sonvexengine", "sonvexjson", "sonvexipc"],
    "SonvexRoute": ["aes67route"],
    "tavAudioLib": ["sonvexipc"],
    "tavAudio": ["tavAudioLib"],
    # The endpoint files' names are the engine's endpoint names.
    "SonvexAudioCh": ["sonvexipc", "sonvexengine"],
    "sonvexalsaconf": [],
    "asound_module_pcm_sonvex": ["sonvexalsaconf", "sonvexipc"],
    "asound_module_ctl_sonvex": ["sonvexalsaconf"],
    "panelcore": [],
    "panelworkflow": ["panelcore", "sonvexipc"],
    "panelstatus": ["panelworkflow", "aes67route"],
    "panelapp": ["panelworkflow", "panelstatus"],
    "SonvexLinkVSC": ["panelapp"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def reach(name, seen=None):
    """Targets name may use, itself excluded; raises on a cycle in the table."""
    seen = seen or []
    if name in seen:
        raise SystemExit("layers: the table has a cycle: " + " -> ".join(seen + [name]))
    out = set()
    for dep in ARROWS[name]:
        out.add(dep)
        out |= reach(dep, seen + [name])
    return out


def read_manifest(path, root, build):
    targets = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            name, folder, sources, links = (line.split("|") + [""])[:4]
            files = []
            for s in filter(None, sources.split(";")):
                full = os.path.realpath(s if os.path.isabs(s) else os.path.join(folder, s))
                ours = full.startswith(root + os.sep) and not full.startswith(build + os.sep)
                if ours and os.path.splitext(full)[1] in (".h", ".cpp", ".c"):
                    files.append(full)
            targets[name] = (files, [l for l in links.split(";") if l])
    return targets


def resolve(include, including, root):
    for base in (root, os.path.dirname(including)):
        p = os.path.realpath(os.path.join(base, include))
        if os.path.isfile(p):
            return p
    return None


def check(targets, root):
    faults = []
    owner = {}
    for name, (files, _) in targets.items():
        for f in files:
            if f in owner and owner[f] != name:
                faults.append(f"{os.path.relpath(f, root)}: in {owner[f]} and {name}")
            owner[f] = name
    for name in sorted(targets):
        if name not in ARROWS:
            faults.append(f"{name}: no row in the layers table")
            continue
        allowed = reach(name) | {name}
        files, links = targets[name]
        for dep in links:
            if dep in ARROWS and dep not in allowed:
                faults.append(f"{name} links {dep}, a target above it or beside it")
        for f in files:
            with open(f, encoding="utf-8", errors="replace") as src:
                for n, text in enumerate(src, 1):
                    m = INCLUDE.match(text)
                    if not m:
                        continue
                    where = f"{os.path.relpath(f, root)}:{n}"
                    header = resolve(m.group(1), f, root)
                    if header is None:
                        faults.append(f'{where}: "{m.group(1)}" is no file of the source tree')
                    elif header not in owner:
                        faults.append(f'{where}: "{m.group(1)}" is in no target\'s source list')
                    elif owner[header] not in allowed:
                        faults.append(f'{where}: {name} includes "{m.group(1)}" of {owner[header]}')
    return faults


def main():
    if len(sys.argv) != 4:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    root = os.path.realpath(sys.argv[2])
    targets = read_manifest(sys.argv[1], root, os.path.realpath(sys.argv[3]))
    for must in ("sonvexjson", "sonvexipc", "sonvexengine", "sonvexlinux"):
        if must not in targets:
            print(f"layers: {must} is missing from the manifest", file=sys.stderr)
            return 1
    faults = check(targets, root)
    for fault in faults:
        print("layers: " + fault, file=sys.stderr)
    print(f"layers: {len(targets)} targets, {sum(len(f) for f, _ in targets.values())} files, "
          f"{len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
