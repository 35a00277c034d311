"""What the Python tests share: the fake host package, made code, hostile objects, leak checks, end-to-end runs."""
