"""``python -m lumarith``: the same command as ``lumarith``; see
:mod:`lumarith.cli` for its commands and exit statuses."""

import sys

from lumarith.cli import main

if __name__ == "__main__":
    sys.exit(main(prog="python -m lumarith"))
