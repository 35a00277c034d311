"""Frame processors: one trace record for each event of a known library entry point.

One module per library family; this package holds their order, which the core addresses by index.
"""

from __future__ import annotations

from typing import List, Tuple, Type

from orvo.processors.base import FrameProcessor, TimedProcessor
from orvo.processors.django import (
    DjangoExceptionProcessor,
    DjangoRequestProcessor,
    DjangoSqlProcessor,
    TemplateProcessor,
)
from orvo.processors.http import RequestsProcessor, Urllib3Processor, UrllibProcessor
from orvo.processors.logs import LoggingProcessor
from orvo.processors.tasks import CeleryProcessor, HueyProcessor
from orvo.processors.testing import PytestProcessor, UnittestProcessor

__all__ = [
    "PROCESSOR_CLASSES",
    "default_processors",
    "FrameProcessor",
    "TimedProcessor",
    "DjangoRequestProcessor",
    "TemplateProcessor",
    "CeleryProcessor",
    "HueyProcessor",
    "RequestsProcessor",
    "UrllibProcessor",
    "Urllib3Processor",
    "DjangoExceptionProcessor",
    "LoggingProcessor",
    "DjangoSqlProcessor",
    "UnittestProcessor",
    "PytestProcessor",
]

# Positions are fixed: the core addresses processors by index.
PROCESSOR_CLASSES: Tuple[Type[FrameProcessor], ...] = (
    DjangoRequestProcessor,
    TemplateProcessor,
    CeleryProcessor,
    HueyProcessor,
    RequestsProcessor,
    UrllibProcessor,
    Urllib3Processor,
    DjangoExceptionProcessor,
    LoggingProcessor,
    DjangoSqlProcessor,
    UnittestProcessor,
    PytestProcessor,
)


def default_processors() -> List[FrameProcessor]:
    """A fresh list of the twelve processors, in the positions the core expects."""
    return [cls() for cls in PROCESSOR_CLASSES]
