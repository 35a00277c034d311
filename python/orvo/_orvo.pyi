# The recording core: what Python sees of orvo._orvo.
from typing import Any, List

__all__: List[str]

def register_profiler(profiler: Any) -> None: ...
def register_noop_profiler() -> None: ...
