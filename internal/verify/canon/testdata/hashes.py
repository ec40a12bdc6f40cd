#!/usr/bin/env python3
"""Recomputes verification hashes from records, independently of the C++ code.

Reads JSON lines from the file named by the first argument. Each record holds "lang", "text"
(the canonical function text), "spec" (a spec in the standard JSON encoding, lists possibly
null), "callees" (hex digests) and "epoch". Prints one line per record: the code, spec, node
and epoch-mixed hashes (of the node hash) in hex, separated by spaces.
"""
import hashlib
import json
import sys
import unicodedata


class Num(str):
    """A JSON number kept as the exact text it was written with."""


def nfc(s):
    return unicodedata.normalize("NFC", s)


def canon_string(s):
    out = ['"']
    for ch in nfc(s):
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif ord(ch) < 0x20:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def canon(v):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, Num):
        return str(v)
    if isinstance(v, str):
        return canon_string(v)
    if isinstance(v, list):
        return "[" + ",".join(canon(e) for e in v) + "]"
    if isinstance(v, dict):
        keys = {}
        for k, e in v.items():
            n = nfc(k)
            if n in keys:
                raise ValueError("NFC key collision")
            keys[n] = e
        items = sorted(keys.items(), key=lambda kv: kv[0].encode("utf-8"))
        return "{" + ",".join(canon_string(k) + ":" + canon(e) for k, e in items) + "}"
    raise TypeError(type(v))


def prepare(spec):
    spec["confidence"] = Num("0")
    if spec.get("inputs") is None:
        spec["inputs"] = []
    for p in spec["inputs"]:
        if p.get("constraints") is None:
            p["constraints"] = []
    if spec.get("contracts") is None:
        spec["contracts"] = []
    if not spec.get("types"):
        spec.pop("types", None)
    if spec["perf"].get("loops") is None:
        spec["perf"]["loops"] = []
    return spec


def sha(*pieces):
    h = hashlib.sha256()
    for p in pieces:
        h.update(p)
    return h.digest()


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        for line in f:
            if not line.strip():
                continue
            rec = json.loads(line)
            lang = {"ts": "js", "tsx": "js"}.get(rec["lang"], rec["lang"])
            code = sha(b"tessivane/code/v1\0", lang.encode(), b"\0", rec["text"].encode())
            spec_obj = json.loads(rec["spec"], parse_int=Num, parse_float=Num)
            spec_text = canon(prepare(spec_obj)).encode("utf-8")
            spec = sha(b"tessivane/spec/v5\0", spec_text)
            callees = sorted(set(bytes.fromhex(c) for c in rec["callees"]))
            node = sha(b"tessivane/node/v1\0", code, spec, len(callees).to_bytes(4, "big"),
                       *callees)
            mixed = sha(b"verify-cache-epoch\0", rec["epoch"].to_bytes(4, "big"), node)
            print(code.hex(), spec.hex(), node.hex(), mixed.hex())


if __name__ == "__main__":
    main()
