"""The version of the orvo package."""

__version__ = "0.1.0"
