"""Runs a script's test cases one after another and reports each.

Every case may run alone in a fresh process: CTest runs each case of the
whole-agent scripts as a test of its own (cmake/KelvaroCases.cmake reads the
names of the functions marked `@test`), passing its name on the command line.
"""

import traceback


def registry():
    """A script's list of cases and the decorator `@test` that adds a
    function to it."""
    cases = []

    def test(fn):
        cases.append(fn)
        return fn

    return cases, test


def selected(cases, names):
    """The cases named in `names`, in the script's order; every case when no
    name is given. A name the script has no case of is an error: a test
    registered for a case that was renamed must fail, not pass with nothing run."""
    if not names:
        return list(cases)
    known = {case.__name__ for case in cases}
    unknown = [name for name in names if name not in known]
    if unknown:
        raise SystemExit("no such case: %s (the cases: %s)" % (", ".join(unknown), ", ".join(sorted(known))))
    return [case for case in cases if case.__name__ in names]


def run_cases(cases, run, after_each=None):
    """Calls `run(case)` for every case, printing "PASS name" or "FAIL name"
    with the traceback; `after_each` runs after every case, passed or not.
    Returns how many failed."""
    failures = 0
    for case in cases:
        try:
            run(case)
            print("PASS", case.__name__, flush=True)
        except Exception:  # noqa: BLE001 - every failure is reported
            failures += 1
            print("FAIL", case.__name__, flush=True)
            traceback.print_exc()
        if after_each:
            after_each()
    return failures
