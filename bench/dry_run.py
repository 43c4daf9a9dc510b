"""--dry-run of the Python benchmarks: a part that has parsed its arguments and loaded its
modules checks that what it would use is there, then exits without measuring anything: every
`module.name` its source names (a helper that moved out of a module is found here, not half-way
through a run), the programs on PATH, its own helper scripts, the Kelvara binary (KELVARA_BIN,
or build/kelvara; never built here) and libtorrent in the Python that runs the peers.
scripts/bench --dry-run runs every part so."""
import ast
import os
import shutil
import subprocess
import sys
import types

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS_PYTHON = "/usr/bin/python3"  # what the libtorrent peers run on (harness.PYTHON)


def unresolved(namespace):
    """`a.b` and `a.b.c` in the source of the module whose globals are NAMESPACE, where `a` is
    one of its modules and the name is not found in it."""
    with open(namespace["__file__"], encoding="utf-8") as f:
        tree = ast.parse(f.read())

    def resolve(node):  # the module or object a chain of names stands for, or None
        if isinstance(node, ast.Name):
            return namespace.get(node.id)
        if isinstance(node, ast.Attribute):
            owner = resolve(node.value)
            if isinstance(owner, types.ModuleType):
                return getattr(owner, node.attr, None)
        return None

    bad = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Attribute) and isinstance(node.ctx, ast.Load):
            owner = resolve(node.value)
            if isinstance(owner, types.ModuleType) and not hasattr(owner, node.attr):
                bad.add(f"{ast.unparse(node)} (not in {owner.__name__})")
    return sorted(bad)


def check(name, namespaces, tools=(), files=(), kelvara=True, libtorrent=True):
    """Exit status 0 when every name the part takes from its modules, every program, file, the
    binary and libtorrent are there; 1 after naming what is missing. NAMESPACES: the part's
    globals() and the modules of its own that it loads (bench/download_bench.py, ...)."""
    missing = []
    for namespace in namespaces:
        missing += unresolved(vars(namespace) if isinstance(namespace, types.ModuleType)
                              else namespace)
    missing += [f"{t} (not on PATH)" for t in tools if not shutil.which(t)]
    missing += [f"{f} (no such file)" for f in files if not os.path.exists(f)]
    if kelvara:
        binary = os.environ.get("KELVARA_BIN") or os.path.join(TOP, "build", "kelvara")
        if not os.access(binary, os.X_OK):
            missing.append(f"{binary} (no Kelvara binary: KELVARA_BIN)")
    if libtorrent:
        r = subprocess.run([PEERS_PYTHON, "-c", "import libtorrent"], capture_output=True)
        if r.returncode != 0:
            missing.append(f"libtorrent for {PEERS_PYTHON}")
    if missing:
        print(f"{name}: dry run: cannot start: " + "; ".join(missing), file=sys.stderr)
        return 1
    print(f"{name}: dry run: ok", file=sys.stderr)
    return 0
