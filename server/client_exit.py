"""How the Python test clients run and end.

The grpc Python package can, now and then, stop at interpreter exit while it joins its own threads,
long after the client printed its verdict; the test that started the client then waits on it until
its own limit. `run` therefore ends the process itself once the verdict is out, and a watchdog
prints every thread's stack and ends the client when it runs for longer than any case needs, so a
stuck call shows where it stood instead of holding the test.
"""

import faulthandler
import os
import sys
import traceback


def run(main, limit_seconds=400):
    faulthandler.dump_traceback_later(limit_seconds, exit=True)
    code = 0
    try:
        main()
    except SystemExit as e:
        if isinstance(e.code, int):
            code = e.code
        elif e.code is not None:
            print(e.code, file=sys.stderr)
            code = 1
    except BaseException:  # noqa: B902 - any failure is the client's verdict
        traceback.print_exc()
        code = 1
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(code)
