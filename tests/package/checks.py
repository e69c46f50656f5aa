"""How the package tests run their checks: each says "ok: WHAT" or
"FAIL: WHAT: why" on one line, and the failures are counted for the exit
status."""

failures = 0


def report(ok, what, why=""):
    global failures
    if ok:
        print("ok: " + what, flush=True)
    else:
        failures += 1
        print("FAIL: %s%s" % (what, ": " + why if why else ""), flush=True)


def check(what, fn):
    """Runs one check; an exception is its failure, with the reason."""
    try:
        fn()
    except Exception as e:  # noqa: BLE001: any fault is this check's failure
        report(False, what, "%s: %s" % (type(e).__name__, e))
        return False
    report(True, what)
    return True
