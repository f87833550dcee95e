"""A benchmark program's output is what its flags ask for: a script reading --benchmark_format=json
or csv from standard output gets that format and nothing else, --benchmark_color=false writes no
escape sequence, and the ratio lines are still there (behind the table in the console format, on
standard error in the others).

Runs bench_session_dispatch, whose path is the first argument, over two of its benchmarks for a
moment each: what is checked is the output, not the figures.
"""
import csv
import io
import json
import subprocess
import sys
import unittest

PROGRAM = None
ONE_RATIO = ["--benchmark_filter=^BM_PtrMove", "--benchmark_min_time=0.001"]
RATIO_LINE = "BM_PtrMove: dispatched "
ESCAPE = "\x1b["


def run(*flags):
    done = subprocess.run([PROGRAM] + ONE_RATIO + list(flags), capture_output=True, text=True,
                          timeout=300)
    return done.returncode, done.stdout, done.stderr


class OutputFormats(unittest.TestCase):
    def test_each_format_on_standard_output_and_the_ratios_beside_it(self):
        cases = [
            # flags, the parser of standard output, where the ratio line goes
            (["--benchmark_format=json"], "json", "stderr"),
            (["--benchmark_format=json", "--benchmark_color=true"], "json", "stderr"),
            (["--benchmark_format=csv"], "csv", "stderr"),
            (["--benchmark_format=console", "--benchmark_color=false"], "console", "stdout"),
            (["--benchmark_color=false"], "console", "stdout"),
        ]
        for flags, kind, ratios_on in cases:
            with self.subTest(flags=flags):
                status, out, err = run(*flags)
                self.assertEqual(status, 0, err)
                self.assertNotIn(ESCAPE, out)
                self.assertNotIn(ESCAPE, err)
                if kind == "json":
                    names = [b["name"] for b in json.loads(out)["benchmarks"]]
                    self.assertEqual(names, ["BM_PtrMove", "BM_PtrMove_ParseOnly"])
                elif kind == "csv":
                    rows = list(csv.reader(io.StringIO(out)))
                    self.assertEqual(rows[0][:2], ["name", "iterations"])
                    self.assertEqual([r[0] for r in rows[1:]],
                                     ["BM_PtrMove", "BM_PtrMove_ParseOnly"])
                else:
                    self.assertRegex(out, r"(?m)^BM_PtrMove_ParseOnly +\d")
                shown, other = (out, err) if ratios_on == "stdout" else (err, out)
                self.assertEqual(shown.count(RATIO_LINE), 1, shown)
                self.assertNotIn(RATIO_LINE, other)

    def test_colour_is_asked_for_and_given(self):
        status, out, err = run("--benchmark_color=true")
        self.assertEqual(status, 0, err)
        self.assertIn(ESCAPE, out)
        self.assertEqual(out.count(RATIO_LINE), 1, out)


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
