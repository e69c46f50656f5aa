"""The installed alerts service (varnholt-alert) and the examples for
Alertmanager and Prometheus, checked as the package leaves them: the unit's
exposure and syntax, its settings file a conffile that keeps it off, its
start refusing until configured, and the exporter started by the unit's
script as its unit would (user varnholt, no capability, under strace
against the unit's filter), posting to an Alertmanager stand-in and
serving /metrics. The examples are checked by amtool and promtool where
they are installed. Each check prints one line; the exit status is the
number of failed checks.

Usage: alerts.py PKGDIR   (as root, with the package installed; PKGDIR is
the built package's tree, debian/varnholt)
"""

import grp
import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checks  # noqa: E402
import installed as i  # noqa: E402
from installed import check, harness, one  # noqa: E402
import alert_engines as engines  # noqa: E402

UNIT = "varnholt-alert.service"
DEFAULTS = "/etc/default/varnholt-alert"
SCRIPT = "/usr/libexec/varnholt/varnholt-alert-service"
EXAMPLES = "/usr/share/doc/varnholt/examples"
CURSOR = os.path.join(i.STATE_DIR, "alert.state")


def check_exposure(pkgdir):
    out = subprocess.run(["systemd-analyze", "security", "--offline=true",
                          os.path.join(pkgdir, "lib/systemd/system", UNIT)],
                         capture_output=True, text=True).stdout
    level = float(out.rsplit("Overall exposure level for", 1)[1].split(":")[1].split()[0])
    assert level <= 2.0, "exposure %.1f" % level
    return level


def check_verify():
    r = subprocess.run(["systemd-analyze", "verify", os.path.join(i.UNIT_DIR, UNIT)],
                       capture_output=True, text=True)
    assert r.returncode == 0 and not (r.stdout + r.stderr).strip(), r.stdout + r.stderr


def check_files():
    for path in (DEFAULTS, SCRIPT, os.path.join(i.UNIT_DIR, UNIT)):
        assert os.path.exists(path), path + " missing"
    assert os.access(SCRIPT, os.X_OK), SCRIPT + " not executable"
    conffiles = subprocess.run(["dpkg-query", "-W", "-f=${Conffiles}", "varnholt"],
                               capture_output=True, text=True).stdout
    assert " %s " % DEFAULTS in conffiles, DEFAULTS + " is not a conffile"
    for name in ("alertmanager.yml", "varnholt.tmpl", "prometheus-varnholt.yml",
                 "varnholt-rules.yml"):
        assert os.path.exists(os.path.join(EXAMPLES, name)), name + " not in " + EXAMPLES


def check_examples():
    tools = [(["amtool", "check-config", "alertmanager.yml"], "amtool"),
             (["promtool", "check", "config", "prometheus-varnholt.yml"], "promtool"),
             (["promtool", "check", "rules", "varnholt-rules.yml"], "promtool")]
    for args, tool in tools:
        if shutil.which(tool) is None:
            continue
        r = subprocess.run(args, cwd=EXAMPLES, capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, "%s: %s" % (" ".join(args), r.stdout + r.stderr)


def alert_env(settings):
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
    env.update(settings)
    return env


def check_refuses_unset(settings):
    env = alert_env(i.environment_file(DEFAULTS))
    assert env.get("VARNHOLT_ALERT_TO", "") == "", "packaged Alertmanager is not empty"
    for to, text in [("", "set VARNHOLT_ALERT_TO in /etc/default/varnholt-alert"),
                     ("relp://x:1", "must be alertmanager://")]:
        env["VARNHOLT_ALERT_TO"] = to
        r = subprocess.run(i.setpriv_prefix(settings) + one(settings, "ExecStart").split(),
                           cwd=i.STATE_DIR, env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=20)
        assert r.returncode != 0, "started with VARNHOLT_ALERT_TO=%r" % to
        assert text in r.stderr, r.stderr


class StandIn(engines.PostRecorder):
    """An Alertmanager stand-in: takes every POST with 200 and keeps the
    alerts."""

    def __init__(self):
        super().__init__(keep_alive=True)
        self.start()

    @property
    def alerts(self):
        with self.lock:
            return [alert for _, posted in self.posts for alert in posted]


def check_running(settings):
    # A visit the service has not seen: a connect record of the test's own.
    stamp = tuple(int(v) for v in time.strftime("%Y %m %d %H %M %S").split())
    with open(i.LOG, "ab") as f:
        f.write(harness.log_bytes_of([harness.Record("connect", "192.0.2.77", 2323, stamp)]))
    shutil.chown(i.LOG, "varnholt", "varnholt")
    am = StandIn()
    metrics_port = harness.free_port()

    def exercise(proc):
        harness.wait_until(lambda: any(a["labels"]["source_ip"] == "192.0.2.77"
                                       for a in am.alerts), 30, "the alert at the stand-in")
        def scraped():
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % metrics_port,
                                            timeout=5) as r:
                    return b"varnholt_events_total" in r.read()
            except OSError:
                return False
        harness.wait_until(scraped, 30, "the metrics page")
        with socket.create_connection(("127.0.0.1", metrics_port), timeout=5) as s:
            s.sendall(b"GET /other HTTP/1.1\r\n\r\n")
            assert s.recv(12) == b"HTTP/1.1 404"
        harness.wait_until(lambda: os.path.exists(CURSOR), 30, "the alerts cursor")

    try:
        env = alert_env({"VARNHOLT_ALERT_TO": "alertmanager://127.0.0.1:%d" % am.port,
                         "VARNHOLT_ALERT_RESOLVE_AFTER": "5m", "VARNHOLT_ALERT_SENSOR": "pkgtest",
                         "VARNHOLT_ALERT_METRICS": "127.0.0.1:%d" % metrics_port})
        i.check_syscalls("the alerts exporter", settings, one(settings, "ExecStart").split(),
                         exercise, env=env)
        owner = os.stat(CURSOR)
        assert pwd.getpwuid(owner.st_uid).pw_name == "varnholt", "cursor not varnholt's"
        alert = next(a for a in am.alerts if a["labels"]["source_ip"] == "192.0.2.77")
        assert alert["labels"]["sensor"] == "pkgtest", alert
    finally:
        am.close()
        if os.path.exists(CURSOR):
            os.unlink(CURSOR)


def merged_file_action(conf_text):
    """The omfile parameters of the collector configuration's merged file."""
    action = re.search(r'action\(type="omfile" name="varnholt_merged"(.*?)\)', conf_text, re.S)
    assert action, "no varnholt_merged action in rsyslog-collector.conf"
    return dict(re.findall(r'(\w+)="([^"]*)"', action.group(1)))


def check_collector(settings):
    """At a collector: VARNHOLT_ALERT_LOG names the merged file, which the
    service reads as its user, made (owner root, as Debian's rsyslog runs)
    with the group and modes that the shipped rsyslog-collector.conf sets;
    the alert keeps the event's own sensor name and the cursor stays in
    the state directory."""
    with open(os.path.join(EXAMPLES, "rsyslog-collector.conf")) as f:
        merged = merged_file_action(f.read())
    group = grp.getgrnam(merged["fileGroup"]).gr_gid
    work = tempfile.mkdtemp(prefix="varnholt-collector-")
    os.chmod(work, 0o755)
    logdir = os.path.join(work, "log")
    os.mkdir(logdir)
    os.chown(logdir, 0, grp.getgrnam(merged["dirGroup"]).gr_gid)
    os.chmod(logdir, int(merged["dirCreateMode"], 8))
    events = os.path.join(logdir, "events.jsonl")
    # An event as a sensor's exporter writes it, under the sensor's name.
    stamp = tuple(int(v) for v in time.strftime("%Y %m %d %H %M %S").split())
    record = os.path.join(work, "log.log")
    with open(record, "wb") as f:
        f.write(harness.log_bytes_of([harness.Record("connect", "192.0.2.78", 2323, stamp)]))
    line = subprocess.run([i.EXPORTER, "--sensor", "sensor-07.example.net", record],
                          stdin=subprocess.DEVNULL, capture_output=True, check=True,
                          timeout=30).stdout
    with open(events, "wb") as f:
        f.write(line)
    os.chown(events, 0, group)
    os.chmod(events, int(merged["fileCreateMode"], 8))
    am = StandIn()
    proc = None
    try:
        env = alert_env({"VARNHOLT_ALERT_TO": "alertmanager://127.0.0.1:%d" % am.port,
                         "VARNHOLT_ALERT_LOG": events, "VARNHOLT_ALERT_SENSOR": "pkgtest"})
        proc = i.start_as_unit(settings, one(settings, "ExecStart").split(), subprocess.DEVNULL,
                               env=env)
        harness.wait_until(lambda: any(a["labels"]["source_ip"] == "192.0.2.78"
                                       for a in am.alerts), 30, "the collector's alert")
        harness.wait_until(lambda: os.path.exists(CURSOR), 30, "the alerts cursor")
        # setpriv and the start script exec, so the pid is the exporter's.
        with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
            argv = f.read().decode().split("\0")[:-1]
        assert argv[1:] == ["--follow", "--state", "alert.state", "--to", env["VARNHOLT_ALERT_TO"],
                            "--resolve-after", "5m", "--sensor", "pkgtest", events], argv
        assert i.stop(proc) == 0, "the exporter did not end cleanly on SIGTERM"
        alert = next(a for a in am.alerts if a["labels"]["source_ip"] == "192.0.2.78")
        assert alert["labels"]["sensor"] == "sensor-07.example.net", alert
        assert pwd.getpwuid(os.stat(CURSOR).st_uid).pw_name == "varnholt", "cursor not varnholt's"
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        am.close()
        shutil.rmtree(work, ignore_errors=True)
        if os.path.exists(CURSOR):
            os.unlink(CURSOR)


def main():
    pkgdir = sys.argv[1]
    level = []
    check("%s: systemd-analyze security --offline=true exposure at most 2.0" % UNIT,
          lambda: level.append(check_exposure(pkgdir)))
    check("%s: systemd-analyze verify reports nothing" % UNIT, check_verify)
    check("%s, %s (a conffile), its start script and the Alertmanager and Prometheus examples "
          "are installed" % (UNIT, DEFAULTS), check_files)
    check("the installed examples pass amtool check-config, promtool check config and rules",
          check_examples)
    settings = i.unit(UNIT)
    check("the alerts service's start refuses an unset or non-alertmanager VARNHOLT_ALERT_TO "
          "and says how to set it", lambda: check_refuses_unset(settings))
    check("the alerts service run as its unit would (user varnholt, no capability) posts a new "
          "visit, serves /metrics and keeps its own cursor; every system call and socket family "
          "allowed by its unit", lambda: check_running(settings))
    check("at a collector, VARNHOLT_ALERT_LOG=events.jsonl (the group and modes that "
          "rsyslog-collector.conf gives it, owner root): the start script follows that file, the "
          "alert keeps the event's own sensor name, the cursor stays in %s" % i.STATE_DIR,
          lambda: check_collector(settings))
    return checks.failures


if __name__ == "__main__":
    sys.exit(main())
