"""The trace viewer in the browser: the view of one trace (view, panels), its page (static/), the page
as one file (page_file) and the server."""
