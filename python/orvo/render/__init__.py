"""Renderers of a trace's call tree: `tree`, `profile`, `summary` and `diff_text` for the terminal;
`chrome`, `collapsed`, `speedscope` and `otlp` for other tools; `labels` is what they share, the
one-line text of each node. They read the model (orvo.calltree and what is built on it), never the
page (orvo.web) or the command line (orvo.cli)."""
