"""Workloads for bench/compare.py: each module offers setup(tool, scale) -> state and run(state)."""
