"""code.replace() for every interpreter the suite runs on: CPython 3.7 has no such method."""

import types


def replace_code(code, **changes):
    if hasattr(code, "replace"):
        return code.replace(**changes)
    fields = ["co_argcount", "co_kwonlyargcount", "co_nlocals", "co_stacksize", "co_flags", "co_code",
              "co_consts", "co_names", "co_varnames", "co_filename", "co_name", "co_firstlineno", "co_lnotab",
              "co_freevars", "co_cellvars"]
    return types.CodeType(*[changes.get(field, getattr(code, field)) for field in fields])
