#!/usr/bin/env python3
# A tool server speaking newline-delimited JSON-RPC on stdin/stdout. It advertises the tools named
# in FAKE_TOOLS (comma-separated); "tools/call" answers with the call's arguments as JSON text,
# except "Fail" (an error result) and "Big" (20000 bytes). Every call is appended to FAKE_LOG.
import json
import os
import sys

tools = [t for t in os.environ.get("FAKE_TOOLS", "").split(",") if t]
log = os.environ.get("FAKE_LOG")


def send(msg):
    sys.stdout.write(json.dumps(msg) + "\n")
    sys.stdout.flush()


for line in sys.stdin:
    req = json.loads(line)
    method = req.get("method")
    if "id" not in req:
        continue
    send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info"}})
    if method == "initialize":
        send({"jsonrpc": "2.0", "id": req["id"], "result": {"protocolVersion": "2024-11-05",
              "capabilities": {"tools": {}}, "serverInfo": {"name": "fake", "version": "1"}}})
    elif method == "tools/list":
        send({"jsonrpc": "2.0", "id": req["id"],
              "result": {"tools": [{"name": t, "description": t + " tool"} for t in tools]}})
    elif method == "tools/call":
        name = req["params"]["name"]
        args = req["params"].get("arguments", {})
        if log:
            with open(log, "a") as f:
                f.write(json.dumps({"name": name, "arguments": args}, sort_keys=True) + "\n")
        if name == "Fail":
            result = {"content": [{"type": "text", "text": "frame not found"}], "isError": True}
        elif name == "Big":
            result = {"content": [{"type": "text", "text": "x" * 20000}]}
        else:
            result = {"content": [{"type": "text", "text": json.dumps(args, sort_keys=True)}]}
        send({"jsonrpc": "2.0", "id": req["id"], "result": result})
    else:
        send({"jsonrpc": "2.0", "id": req["id"], "error": {"code": -32601, "message": "no such method"}})
