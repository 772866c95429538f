#!/usr/bin/env python3
"""Writes and reads property lists with plistlib.

  plist_tool.py apps <out> <xml|binary>   installed-applications answer
  plist_tool.py receipt <out> <xml|binary> a receipt with extra keys
  plist_tool.py dump <file>                the file as JSON (dates as ISO text)"""
import datetime
import json
import plistlib
import sys

cmd, path = sys.argv[1], sys.argv[2]
fmt = plistlib.FMT_BINARY if len(sys.argv) > 3 and sys.argv[3] == "binary" else plistlib.FMT_XML
if cmd == "apps":
    items = [
        {"_name": "Safari", "version": " 17.1 ",
         "lastModified": datetime.datetime(2023, 10, 5, 8, 30, 15), "path": "/Applications/Safari.app"},
        {"_name": "Tool", "version": "3.2", "lastModified": datetime.datetime(2022, 1, 2, 3, 4, 5)},
    ]
    value = [{"_dataType": "SPApplicationsDataType", "_items": items}]
    with open(path, "wb") as f:
        plistlib.dump(value, f, fmt=fmt)
elif cmd == "badapps":
    value = [{"_items": [{"_name": "Safari", "version": "17.1"}]}]
    with open(path, "wb") as f:
        plistlib.dump(value, f, fmt=fmt)
elif cmd == "receipt":
    value = {"InstallDate": datetime.datetime(2024, 3, 1, 12, 0, 0), "InstallPrefixPath": "/",
             "InstallProcessName": "installer", "PackageFileName": "Velmora.pkg",
             "PackageIdentifier": "com.Velmora.Velmora", "PackageVersion": "1.0.600",
             "ExtraKey": ["a", "b"], "ExtraNumber": 7}
    with open(path, "wb") as f:
        plistlib.dump(value, f, fmt=fmt)
elif cmd == "dump":
    with open(path, "rb") as f:
        head = f.read(8)
        f.seek(0)
        value = plistlib.load(f)
    value["__binary"] = head == b"bplist00"
    print(json.dumps(value, default=lambda o: o.isoformat()))
