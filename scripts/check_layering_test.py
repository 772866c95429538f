#!/usr/bin/env python3
"""Tests of check_layering.py on a small made-up tree."""

import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layering  # noqa: E402


def package(name, folder, deps=(), test_deps=()):
    return {"name": name, "kind": "package", "dir": folder, "files": [], "deps": list(deps),
            "test_deps": list(test_deps)}


class CheckLayering(unittest.TestCase):
    tmp = None

    def setUp(self):
        self.tearDown()
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        self.entries = [
            package("keelkit_base", "keelkit/base"),
            package("keelkit_top", "keelkit/top", deps=["keelkit_base"]),
            package("hostwarden_model", "hostwarden/model", deps=["keelkit_top"],
                    test_deps=["tests_support_helper"]),
            package("hostwarden_heartbeat", "hostwarden/heartbeat", deps=["hostwarden_model"]),
            package("tests_support_helper", "tests/support/helper", deps=["keelkit_base"]),
        ]
        for e in self.entries:
            self.write(e["dir"] + "/x.h", "#pragma once\n")

    def tearDown(self):
        if self.tmp is not None:
            self.tmp.cleanup()
            self.tmp = None

    def write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)

    def findings(self):
        path = os.path.join(self.root, "layering.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(self.entries, f)
        return check_layering.check(path, self.root)

    def test_includes_through_transitive_dependencies_pass(self):
        self.write("hostwarden/model/m.cpp",
                   '#include "keelkit/base/x.h"\n#include <keelkit/top/x.h>\n#include <vector>\n')
        self.write("hostwarden/model/m_test.cpp", '#include "tests/support/helper/x.h"\n')
        self.assertEqual(self.findings(), [])

    def test_wrong_includes_are_named_with_file_and_line(self):
        cases = [
            ("keelkit/base/b.cpp", '#include "hostwarden/model/x.h"\n', "keelkit/base/b.cpp:1"),
            ("hostwarden/model/m.cpp", '\n#include "hostwarden/heartbeat/x.h"\n',
             "hostwarden/model/m.cpp:2"),
            ("hostwarden/model/m.cpp", '#include "tests/support/helper/x.h"\n',
             "hostwarden/model/m.cpp:1"),
            ("hostwarden/heartbeat/h_test.cpp", '#include "tests/support/helper/x.h"\n',
             "hostwarden/heartbeat/h_test.cpp:1"),
            ("keelkit/top/t.cpp", '#include "keelkit/nowhere/x.h"\n', "lies in no package"),
        ]
        for path, text, want in cases:
            with self.subTest(path=path, text=text):
                self.setUp()
                self.write(path, text)
                found = self.findings()
                self.assertEqual(len(found), 1, found)
                self.assertIn(want, found[0])

    def test_test_only_header_outside_tests_is_reported(self):
        self.write("keelkit/top/fixture_testing.h", "#pragma once\n")
        found = self.findings()
        self.assertEqual(len(found), 1, found)
        self.assertIn("keelkit/top/fixture_testing.h", found[0])

    def test_dependency_on_another_program_is_reported(self):
        self.entries.append(package("tovrel_util", "tovrel/util"))
        self.write("tovrel/util/x.h", "#pragma once\n")
        self.entries[3]["deps"].append("tovrel_util")
        found = self.findings()
        self.assertEqual(len(found), 1, found)
        self.assertIn("tovrel_util", found[0])


    def test_a_new_global_variable_in_an_agent_header_is_refused(self):
        self.write("hostwarden/heartbeat/h.h",
                   "#pragma once\n"
                   "// extern int commented;\n"
                   "extern const int kLimit;\n"
                   "extern constexpr int kOther;\n"
                   'extern "C" int c_function(void);\n'
                   "extern int Plain(int a);\n"
                   "namespace x {\n"
                   "extern std::function<void(int,\n"
                   "                          int)> hook;\n"
                   "extern int counter[4];\n"
                   "}\n")
        self.write("keelkit/base/g.h", "extern int libraryGlobal;\n")
        found = self.findings()
        self.assertEqual(len(found), 2, found)
        self.assertTrue(found[0].startswith("hostwarden/heartbeat/h.h:9: the global variable hook"),
                        found)
        self.assertTrue(found[1].startswith("hostwarden/heartbeat/h.h:10: the global variable "
                                            "counter"), found)

    def test_allowed_process_wide_values_pass(self):
        self.write("hostwarden/model/model.h",
                   "extern SharedValue<std::string> MainTransactionID;\n")
        self.assertEqual(self.findings(), [])

if __name__ == "__main__":
    unittest.main()
