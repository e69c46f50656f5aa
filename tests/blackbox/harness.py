"""The black-box tests' harness: runs the decoy in a fresh directory, talks
to it as a visitor over 127.0.0.1 and reads what it wrote. Each job has a
module of its own; all of them are re-exported here, so that a test needs
only `import harness as h`:

  target.py   what the tests run against (the environment: VARNHOLT_BIN,
              VARNHOLT_SHORT_BIN, VARNHOLT_RUNNER, VARNHOLT_TARGET) and how
              long they wait
  ports.py    free test ports, locked against other test processes, and
              whether something listens on a port
  netinfo.py  the kernel's view of sockets and processes, shared with the
              benchmark
  records.py  the record layout, parsed back from the console and log.log
  visitor.py  a visitor of the decoy and the blocks it is sent
  decoy.py    the decoy as a process: config.ini, start, console, files, end
"""

from target import *  # noqa: F401,F403
from ports import *  # noqa: F401,F403
from records import *  # noqa: F401,F403
from visitor import *  # noqa: F401,F403
from decoy import *  # noqa: F401,F403
from netinfo import bindable as _bindable, pid_gone  # noqa: F401
from records import _LOG_PATTERNS  # noqa: F401
