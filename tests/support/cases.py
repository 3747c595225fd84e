"""Runs a script's test cases one after another and reports each."""

import traceback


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
