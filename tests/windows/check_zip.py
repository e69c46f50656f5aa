"""Checks the Windows zip (packaging/windows/make-zip.sh) as an operator
would meet it: what it holds, that its programs are the built ones for the
right architecture and its texts have Windows line ends, and that, unpacked,
each program starts under Wine and start.cmd runs the decoy in its own
folder. Prints one line per check; exits non-zero on the first failure.

Usage: check_zip.py ZIP [--wine32]   (--wine32: Wine can run 32-bit programs)
Needs unzip, wine and a Wine prefix that starts programs (tests/windows/run.sh).
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "blackbox"))
os.environ["VARNHOLT_RUNNER"] = "wine"
os.environ["VARNHOLT_TARGET"] = "windows"
import harness as h  # noqa: E402  (reads the two settings above)

ARCHES = {  # folder in the zip: build directory, PE machine type
    "win64": ("build-win", 0x8664),
    "win32": ("build-win32", 0x014C),
}
DECOY = "varnholt.exe"
EXPORTER = "varnholt-export.exe"
REPORT = "varnholt-report.exe"
REPORT_CMD = "report.cmd"
TEXTS = ["config.ini", "Message.ini.sample", "start.cmd"]
# With the exporter, at the top: the engines' files for its alerts and metrics.
ALERT_EXAMPLES = ["alertmanager.yml", "varnholt.tmpl", "prometheus-varnholt.yml",
                  "varnholt-rules.yml"]


def say(text):
    print("zip: " + text, flush=True)


def fail(text):
    print("zip: FAILED: " + text, flush=True)
    sys.exit(1)


def pe_machine(data):
    """The machine field of a PE image's file header, or None."""
    if data[:2] != b"MZ" or len(data) < 0x40:
        return None
    offset = struct.unpack_from("<I", data, 0x3C)[0]
    if data[offset:offset + 4] != b"PE\0\0":
        return None
    return struct.unpack_from("<H", data, offset + 4)[0]


def check_text(name, data):
    """ASCII only, every line ended by CR LF, the last line too."""
    try:
        data.decode("ascii")
    except UnicodeDecodeError:
        fail("%s is not ASCII" % name)
    if not data.endswith(b"\r\n") or data.count(b"\n") != data.count(b"\r\n") \
            or data.count(b"\r") != data.count(b"\r\n"):
        fail("%s has line ends other than CR LF" % name)


def check_contents(zf):
    programs = [DECOY, EXPORTER, REPORT]
    texts = TEXTS + [REPORT_CMD]
    expected = {"README.txt"} | {"%s/%s" % (a, f) for a in ARCHES for f in programs + texts}
    expected |= {"examples/" + f for f in ALERT_EXAMPLES}
    names = set(zf.namelist())
    if names != expected:
        fail("contents differ: missing %s, unexpected %s"
             % (sorted(expected - names) or "none", sorted(names - expected) or "none"))
    say("holds README.txt and, in win64/ and win32/, %s" % ", ".join(programs + texts))

    for arch, (build, machine) in ARCHES.items():
        for exe in programs:
            data = zf.read("%s/%s" % (arch, exe))
            with open(os.path.join(ROOT, build, exe), "rb") as f:
                if data != f.read():
                    fail("%s/%s is not %s/%s" % (arch, exe, build, exe))
            if pe_machine(data) != machine:
                fail("%s/%s is not a %s program (machine %r)" % (arch, exe, arch, pe_machine(data)))
    say("the programs are the built ones, 64-bit in win64/, 32-bit in win32/")
    for name in ALERT_EXAMPLES:
        with open(os.path.join(ROOT, "examples", name), "rb") as f:
            if zf.read("examples/" + name) != f.read():
                fail("examples/%s is not examples/%s byte for byte" % (name, name))
    say("examples/ holds the Alertmanager and Prometheus files as shipped")

    with open(os.path.join(ROOT, "examples", "config.ini"), "rb") as f:
        config = f.read()
    with open(os.path.join(ROOT, "examples", "Message.ini.sample"), "rb") as f:
        sample_lines = f.read().splitlines()
    for arch in ARCHES:
        if zf.read(arch + "/config.ini") != config:
            fail("%s/config.ini is not examples/config.ini byte for byte" % arch)
        sample = zf.read(arch + "/Message.ini.sample")
        check_text(arch + "/Message.ini.sample", sample)
        if sample.splitlines() != sample_lines:
            fail("%s/Message.ini.sample does not hold the lines of examples/Message.ini.sample" % arch)
        check_text(arch + "/start.cmd", zf.read(arch + "/start.cmd"))
        check_text(arch + "/" + REPORT_CMD, zf.read(arch + "/" + REPORT_CMD))
    readme = zf.read("README.txt")
    check_text("README.txt", readme)
    for needed in [b"schtasks /create", b"/sc onstart", b"/ru SYSTEM", b"start.cmd",
                   b"varnholt-export.exe --help", b"varnholt-report.exe --help", b"report.cmd"]:
        if needed not in readme:
            fail("README.txt does not mention %r" % needed.decode())
    say("config.ini is the example byte for byte; README.txt, start.cmd and "
        "Message.ini.sample are ASCII with CR LF line ends; README.txt covers the boot task, "
        "the exporter and the report")


def windows_path(path):
    """The path as a Windows program under Wine names it (drive Z: is /)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_decoy(command, ports=(), wait_ports=None):
    """The decoy started by command in a fresh directory without config.ini."""
    os.environ["VARNHOLT_BIN"] = command[-1]  # the harness asks for one
    d = h.Decoy(ports, config=h.MISSING, wait_ports=wait_ports)
    d.command = command
    return d


def check_decoy_starts(arch, folder):
    with run_decoy(["wine", os.path.join(folder, DECOY)]) as d:
        banner = d.startup_lines()
        d.press(h.ESC)
        code = d.wait_exit()
        if code != 0:
            fail("%s/%s ended with code %s after Esc" % (arch, DECOY, code))
    say("%s/%s starts under Wine: banner %r, ends on Esc with code 0" % (arch, DECOY, banner))


def check_start_cmd(arch, folder):
    """start.cmd, started from another directory, runs the decoy in its own
    folder: it listens on the port of that folder's config.ini, serves the
    sample as Message.ini and writes log.log there."""
    port = h.free_port()
    with open(os.path.join(folder, "config.ini"), "wb") as f:
        f.write(h.config_text([port]))
    shutil.copy(os.path.join(folder, "Message.ini.sample"), os.path.join(folder, "Message.ini"))
    with open(os.path.join(folder, "Message.ini"), "rb") as f:
        lines = f.read().splitlines()
    # If this fails, the decoy started by cmd may outlive the kill of
    # cmd's own process; run.sh's wineserver -k at exit ends it.
    with run_decoy(["wine", "cmd", "/c", windows_path(os.path.join(folder, "start.cmd"))],
                   [port]) as d:
        with h.Visitor(port) as v:
            v.half_close()  # so the decoy's final read sees the close
            received = v.recv_until_close()
        if received != b"".join(h.message_block(line) for line in lines):
            fail("%s/start.cmd: the visitor did not get the sample's lines: %r" % (arch, received[:100]))
        d.wait_records("disconnect", 1)
        d.press(h.ESC)
        code = d.wait_exit()
        if code != 0:
            fail("%s/start.cmd ended with code %s after Esc" % (arch, code))
    try:
        with open(os.path.join(folder, "log.log"), "rb") as f:
            records = h.parse_log(f.read())
    except FileNotFoundError:
        fail("%s/start.cmd: no log.log in its folder" % arch)
    if h.kinds(records) != ["connect", "disconnect"] or records[0].port != port:
        fail("%s/start.cmd: log.log holds %r" % (arch, records))
    say("%s/start.cmd started elsewhere runs the decoy in its folder: its config.ini's port, "
        "Message.ini from the sample sent, log.log written there, code 0 after Esc" % arch)


def check_exporter_usage(arch, folder):
    exe = os.path.join(folder, EXPORTER)
    for attempt in range(h.RUNNER_START_ATTEMPTS):
        run = subprocess.run(["wine", exe, "--help"], cwd=folder, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=h.START_TIMEOUT)
        if run.stdout or run.stderr:
            break  # else Wine failed to start it: try again
    text = (run.stdout + run.stderr).decode("utf-8", "replace")
    if run.returncode != 0 or "varnholt-export" not in text or "--format" not in text:
        fail("%s/%s --help: code %s, output %r" % (arch, EXPORTER, run.returncode, text[:300]))
    say("%s/%s --help prints its usage (code 0): %r" % (arch, EXPORTER, text.strip().splitlines()[0]))


def check_report_cmd(arch, folder):
    """report.cmd, started from another directory, makes report.html from
    the log.log in its own folder (written there by check_start_cmd)."""
    page = os.path.join(folder, "report.html")
    elsewhere = tempfile.mkdtemp(prefix="varnholt-zip-cwd-")
    try:
        for attempt in range(h.RUNNER_START_ATTEMPTS):
            run = subprocess.run(["wine", "cmd", "/c", windows_path(os.path.join(folder, REPORT_CMD))],
                                 cwd=elsewhere, stdin=subprocess.DEVNULL, capture_output=True,
                                 timeout=h.START_TIMEOUT * 2)
            if os.path.exists(page):
                break  # else Wine failed to start it: try again
    finally:
        shutil.rmtree(elsewhere, ignore_errors=True)
    if run.returncode != 0 or not os.path.exists(page):
        fail("%s/%s: code %s, no report.html in its folder: %r" % (arch, REPORT_CMD, run.returncode,
                                                                   (run.stdout + run.stderr)[:300]))
    with open(page, encoding="utf-8") as f:
        text = f.read()
    if 'id="report-data">{"behaviour"' not in text or '"connections":1,' not in text:
        fail("%s/%s: report.html does not show the one visit of log.log" % (arch, REPORT_CMD))
    say("%s/%s started elsewhere makes report.html in its folder from the log.log there (code 0)" % (arch, REPORT_CMD))


def main(argv):
    if len(argv) not in (1, 2) or argv[1:] not in ([], ["--wine32"]):
        print(__doc__, file=sys.stderr)
        return 2
    path = argv[0]
    wine32 = argv[1:] == ["--wine32"]
    # All three programs, whatever was built: a zip without one fails.
    with zipfile.ZipFile(path) as zf:
        check_contents(zf)

    unpacked = tempfile.mkdtemp(prefix="varnholt-zip-")
    try:
        subprocess.run(["unzip", "-q", path, "-d", unpacked], check=True)
        say("unpacked with unzip into a temporary directory")
        for arch in ARCHES:
            if arch == "win32" and not wine32:
                say("skipped running the win32 programs: Wine has no 32-bit half here")
                continue
            folder = os.path.join(unpacked, arch)
            check_decoy_starts(arch, folder)
            check_exporter_usage(arch, folder)
            check_start_cmd(arch, folder)
            check_report_cmd(arch, folder)
    finally:
        shutil.rmtree(unpacked, ignore_errors=True)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except AssertionError as e:  # from the harness: a start or a visit failed
        fail(str(e))
