#!/usr/bin/env python3
"""Runs a program (`excluded_run.py SCRIPT ARGS...` or `excluded_run.py -m MODULE ARGS...`) with orvo
registered on the engine $ORVO_ENGINE names and every frame excluded by an ignore pattern: what the hook
alone costs on code that orvo does not record. Nothing is stored."""

import os
import runpy
import sys

from orvo.profiler import Profiler


def main():
    args = sys.argv[1:]
    profiler = Profiler("/dev/null", ignore_frames=["/"])  # every file name holds a "/"; "<...>" is ignored already
    profiler.start()
    try:
        # sys.path[0] as `python SCRIPT` or `python -m MODULE` would have it, not this file's folder.
        if args[0] == "-m":
            sys.argv = [args[1]] + args[2:]
            sys.path[0] = os.getcwd()
            runpy.run_module(args[1], run_name="__main__", alter_sys=True)
        else:
            sys.argv = args
            sys.path[0] = os.path.dirname(os.path.abspath(args[0]))
            runpy.run_path(args[0], run_name="__main__")
    finally:
        profiler.stop()


if __name__ == "__main__":
    main()
