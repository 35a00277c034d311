"""`python -m orvo`: the orvo command line."""

import sys

from orvo.cli import main

if __name__ == "__main__":
    sys.exit(main())
