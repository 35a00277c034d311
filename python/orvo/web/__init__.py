"""The trace viewer in the browser: the view of one trace (view, panels), its page (static/) and the server."""
