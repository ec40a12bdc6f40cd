# Checks that the verification cache holds an extraction under every epoch-mixed key:
# SHA-256 of "verify-cache-epoch", a NUL byte, the epoch as 4 big-endian bytes and the code hash.
# Usage: find_extractions.py DB CODEHASH_HEX...
import hashlib
import sqlite3
import sys

db = sqlite3.connect(sys.argv[1])
stored = {row[0] for row in db.execute(
    "SELECT content_hash FROM verify_cache_records WHERE kind = 'extraction'")}
missing = 0
for code in sys.argv[2:]:
    key = hashlib.sha256(b"verify-cache-epoch\x00" + (2).to_bytes(4, "big") +
                         bytes.fromhex(code)).hexdigest()
    if key not in stored:
        print("missing", code)
        missing += 1
print("checked", len(sys.argv) - 2, "missing", missing)
sys.exit(1 if missing else 0)
