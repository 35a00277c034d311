"""Who may read through `orvo serve`: the holder of the token in the address it prints.

The database file is readable by its owner only, but any user of the machine can reach a port on
127.0.0.1. The server makes a random token at its start and prints it in its address; a request
that brings it (in the address, once, or in the cookie the answer to that request sets) is
answered, any other is refused.
"""

from __future__ import annotations

import hmac
import secrets
from http.cookies import CookieError, SimpleCookie
from typing import Iterable, Optional

TOKEN_PARAMETER = "token"


def new_token() -> str:
    return secrets.token_urlsafe(32)


def cookie_name(port: int) -> str:
    # A cookie is not kept per port: two servers on this machine keep two cookies.
    return "orvo-token-%d" % port


def same_token(given: Optional[str], token: str) -> bool:
    """Whether `given` is the token, compared in a time that does not depend on where they differ."""
    if given is None:
        return False
    return hmac.compare_digest(given.encode("utf-8", "surrogatepass"), token.encode("utf-8"))


def cookie_token(headers: Iterable[str], port: int) -> Optional[str]:
    """The token the request's Cookie headers hold for this server, if any."""
    name = cookie_name(port)
    for header in headers:
        jar = SimpleCookie()
        try:
            jar.load(header)
        except CookieError:
            continue  # a malformed header holds no token of ours
        morsel = jar.get(name)
        if morsel is not None:
            return morsel.value
    return None


def set_cookie(port: int, token: str) -> str:
    """The Set-Cookie value that keeps the token for the browser's session: not for scripts
    (HttpOnly), not sent along with a request another site starts (SameSite=Strict)."""
    return "%s=%s; HttpOnly; SameSite=Strict; Path=/" % (cookie_name(port), token)
