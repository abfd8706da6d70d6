"""The keys of the files scripts/lint.sh checks, and which of them were found clean before.

Usage: lint-keys.py ROOT SALT CACHE PASSED FILES DEPS CLEAN

FILES holds a line per file (the file relative to ROOT, a tab, its compile flags); DEPS the make
rules clang-scan-deps wrote for their compiles. A file's key is a hash of SALT, its flags and, for
every file its compile reads (itself first, then each header in the order the compile meets them),
the file's place and a hash of its text, with ROOT taken out of both, so that another clone of the
same commit finds the same keys. A key found in CACHE (a folder of empty files named by key) or in
PASSED (the tree's list, a key a line) is appended to CLEAN and its cache entry touched; every other
file is printed for clang-tidy, on a line: the key ("-" when its compile could not be scanned, so it
is never remembered), 1 or 0 for whether it reads GoogleTest, the file.
"""
import hashlib
import os
import re
import sys


def rules(text):
    """The make rules as {input: [input, header, ...]}; make's escapes undone."""
    found = {}
    for line in text.replace("\\\n", " ").splitlines():
        target, sep, rest = line.partition(": ")
        if not sep:
            continue
        words = [w.replace("\\ ", " ").replace("\\#", "#").replace("$$", "$")
                 for w in re.findall(r"(?:\\.|[^\s\\])+", rest)]
        if words:
            found[os.path.normpath(words[0])] = [os.path.normpath(w) for w in words]
    return found


def main():
    root, salt, cache, passed_path, files_path, deps_path, clean_path = sys.argv[1:]
    passed = set()
    if os.path.exists(passed_path):
        with open(passed_path) as f:
            passed = set(f.read().split())
    with open(deps_path) as f:
        reads = rules(f.read())
    root_bytes = root.encode()

    def rooted(path):
        return "." + path[len(root):] if path == root or path.startswith(root + "/") else path

    digests = {}

    def digest(path):
        if path not in digests:
            try:
                with open(path, "rb") as f:
                    digests[path] = hashlib.sha256(f.read().replace(root_bytes, b".")).hexdigest()
            except OSError:
                digests[path] = "missing"
        return digests[path]

    with open(files_path) as files, open(clean_path, "a") as clean:
        for line in files.read().splitlines():
            rel, flags = line.split("\t", 1)
            deps = reads.get(os.path.join(root, rel))
            if deps is None:
                print("-\t1\t" + rel)
                continue
            h = hashlib.sha256()
            h.update((salt + "\n" + flags.replace(root, ".") + "\n").encode())
            for dep in deps:
                h.update((rooted(dep) + " " + digest(dep) + "\n").encode())
            key = h.hexdigest()
            cached = os.path.join(cache, key)
            if os.path.exists(cached) or key in passed:
                clean.write(key + "\n")
                with open(cached, "a"):
                    pass
                os.utime(cached)
            else:
                gtest = any(d.endswith("/gtest/gtest.h") for d in deps)
                print(key + "\t" + ("1" if gtest else "0") + "\t" + rel)


main()
