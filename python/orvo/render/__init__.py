"""Renderers of a stored trace: `tree` for the terminal, `chrome` for trace viewers; `labels` is what
they share, the one-line text of each node."""
