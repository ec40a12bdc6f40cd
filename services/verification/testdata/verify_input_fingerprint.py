#!/usr/bin/env python3
"""Prints the verification input fingerprint of an index snapshot dump.

The dump is a JSON object: "model" (text), "oracle" (bool), "symbols" (objects with the keys
symbolId, language, filePath, sourceFingerprint, signature, lineStart, lineEnd), "imports"
(file path -> list of import sources) and "aliases" (alias -> target).
"""
import hashlib
import json
import sys


def b(text):
    return text.encode("utf-8")


def main(path):
    with open(path, "rb") as f:
        dump = json.load(f)
    h = hashlib.sha256()
    h.update(b("verify-input/v3|oracle=%s|model=%s|extractor=%d|verifier=%d|epoch=%d\n" % (
        "true" if dump["oracle"] else "false", dump["model"], 17, 3, 2)))
    symbols = sorted(dump["symbols"], key=lambda s: (b(s["symbolId"]), b(s["filePath"])))
    for s in symbols:
        h.update(b("symbol|%s|%s|%s|%s|%s|%d-%d\n" % (
            s["symbolId"], s["language"], s["filePath"], s["sourceFingerprint"], s["signature"],
            s["lineStart"], s["lineEnd"])))
    for file in sorted(dump["imports"], key=b):
        imports = sorted(dump["imports"][file], key=b)
        h.update(b("imports|%s|%s\n" % (file, ",".join(imports))))
    for alias in sorted(dump["aliases"], key=b):
        h.update(b("alias|%s|%s\n" % (alias, dump["aliases"][alias])))
    print(h.hexdigest())


if __name__ == "__main__":
    main(sys.argv[1])
