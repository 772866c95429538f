#!/usr/bin/env python3
"""Checks that every #include of a package lies within what its CMake declares.

Usage: check_layering.py <build>/layering.json <source dir>

layering.json (written by velmora_write_layering at configure time) lists every
package, program and stand-alone test with its folder and its declared
dependencies. For each of their source files this script reads the quoted or
angled includes that name a folder of this repository ("keelkit/...",
"hostwarden/...", "tests/support/...") and reports:

  - an include of a package that is neither the file's own package nor among
    its declared dependencies and their dependencies (a test file may also use
    the package's TEST_DEPS);
  - an include of a folder that is no package;
  - a product package that declares a test helper (tests_*) as a dependency;
  - a package of one program (or of keelkit/keelschema) that declares a
    dependency on another program's package;
  - a test-only header (*_testing.h, *_test.h, *_fake.h, *_mock.h) outside
    tests/;
  - a non-const `extern` variable declared in a header of hostwarden/ that is
    not on the allow-list below: what a domain needs of a sibling reaches it
    in a host struct filled by the composition root, not through a global.

Exit status 0 when nothing was found, 1 with one line per finding otherwise.
"""

import json
import os
import re
import sys

# First path elements that name this repository's trees.
TREES = ("keelkit", "keelschema", "hostwarden", "sonar-version-probe", "veilcrypt",
         "tovrel", "cfgblend", "tests")
# Trees that are programs: none may depend on another's packages.
PROGRAMS = ("hostwarden", "sonar-version-probe", "veilcrypt", "tovrel", "cfgblend")
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
TEST_ONLY_HEADER = re.compile(r"_(testing|test|fakes?|mocks?)\.h$")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


# Process-wide values of the agent that are meant to be shared (each behind
# its own lock, or a channel): "header: name".
ALLOWED_EXTERNS = {
    "hostwarden/model/decipher.h": {"SvrPipeName"},
    "hostwarden/model/model.h": {
        "NewTransactionID", "MainTransactionID", "LegacyRegID", "ProductType", "ProductVersion",
        "HostwardenVersion", "AgentCryptoMgr", "AgentKey", "IsLRPRunning",
        "AgentServiceWaitGroup", "ClearOffline", "UpdateKeysAndReregister", "HealthChannel"},
    "hostwarden/shutdown/shutdown.h": {"StopService"},
}
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
EXTERN = re.compile(r"(?:^|[;{}])\s*extern\s+([^;{}]*?)\b(\w+)\s*(?:\[[^\]]*\])?\s*;", re.M)


def extern_variables(path):
    """(line, name) of every non-const extern variable declared in the file."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = COMMENT.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), f.read())
    for m in EXTERN.finditer(text):
        declared_type = m.group(1).strip()
        if declared_type.startswith(("const ", "constexpr ", '"C"')):
            continue
        yield text.count("\n", 0, m.start(2)) + 1, m.group(2)


def check_externs(source_dir):
    findings = []
    top = os.path.join(source_dir, "hostwarden")
    if not os.path.isdir(top):
        return findings
    for folder, _, names in os.walk(top):
        for n in sorted(names):
            if not n.endswith((".h", ".hpp")):
                continue
            path = os.path.join(folder, n)
            rel = os.path.relpath(path, source_dir).replace(os.sep, "/")
            allowed = ALLOWED_EXTERNS.get(rel, set())
            for number, name in extern_variables(path):
                if name not in allowed:
                    findings.append("%s:%d: the global variable %s; hand it to the packages "
                                    "that need it in a host struct filled by the composition "
                                    "root" % (rel, number, name))
    return findings


def tree_of(path):
    return path.split("/", 1)[0]


def is_test_file(name):
    return name.endswith("_test.cpp")


def load(layering_path):
    with open(layering_path, encoding="utf-8") as f:
        entries = json.load(f)
    packages = {e["name"]: e for e in entries if e["kind"] == "package"}
    by_dir = {e["dir"]: e["name"] for e in packages.values()}
    return entries, packages, by_dir


def closure(names, packages):
    """The packages among `names` and everything they depend on."""
    seen = set()
    todo = [n for n in names if n in packages]
    while todo:
        n = todo.pop()
        if n in seen:
            continue
        seen.add(n)
        todo.extend(d for d in packages[n]["deps"] if d in packages and d not in seen)
    return seen


def files_of(entry, source_dir):
    """(relative path, is test) of every source file that belongs to `entry`."""
    folder = os.path.join(source_dir, entry["dir"])
    if entry["kind"] == "package":
        names = sorted(n for n in os.listdir(folder)
                       if n.endswith(SOURCE_SUFFIXES) and n != "main.cpp"
                       and os.path.isfile(os.path.join(folder, n)))
        return [(os.path.join(entry["dir"], n), is_test_file(n)) for n in names]
    is_test = entry["kind"] == "test"
    return [(os.path.normpath(os.path.join(entry["dir"], n)), is_test) for n in entry["files"]]


def includes_of(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m and tree_of(m.group(1)) in TREES:
                yield number, m.group(1)


def check(layering_path, source_dir):
    entries, packages, by_dir = load(layering_path)
    findings = []

    for e in entries:
        where = "%s (%s)" % (e["dir"], e["name"])
        own_tree = tree_of(e["dir"])
        product_deps = [d for d in e["deps"] if d in packages]
        for dep in product_deps:
            dep_tree = tree_of(packages[dep]["dir"])
            if own_tree != "tests" and e["kind"] != "test" and dep_tree == "tests":
                findings.append("%s: product code declares the test helper %s" % (where, dep))
            if (dep_tree in PROGRAMS and dep_tree != own_tree and own_tree != "tests"):
                findings.append("%s: depends on %s of the program %s; what two programs "
                                "share lives in keelkit" % (where, dep, dep_tree))

        own = {e["name"]} if e["kind"] == "package" else set()
        allowed_product = own | closure(e["deps"], packages)
        allowed_test = allowed_product | closure(e["test_deps"], packages)
        for path, is_test in files_of(e, source_dir):
            if own_tree != "tests" and TEST_ONLY_HEADER.search(path):
                findings.append("%s: a test-only header belongs in tests/support/" % path)
            allowed = allowed_test if is_test else allowed_product
            for number, inc in includes_of(os.path.join(source_dir, path)):
                folder = os.path.dirname(inc)
                target = by_dir.get(folder)
                if target is None:
                    if os.path.dirname(path) == folder:
                        continue  # a file of the program's own folder
                    findings.append("%s:%d: includes %s, which lies in no package" %
                                    (path, number, inc))
                elif target not in allowed:
                    findings.append("%s:%d: includes %s of %s, which %s does not declare "
                                    "(directly or through its dependencies)%s" %
                                    (path, number, inc, target, e["name"],
                                     "" if is_test else " among its product DEPS"))
    findings.extend(check_externs(source_dir))
    return findings


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    findings = check(argv[1], argv[2])
    for f in findings:
        print(f)
    if findings:
        print("%d layering finding(s)" % len(findings))
        return 1
    print("layering: every include lies within the declared dependencies")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
