"""The one error the commands report as such."""


class CliError(Exception):
    """A failure reported as one line on stderr."""
