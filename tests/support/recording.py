"""Stand-ins that record what the namespaces hand to the client."""

from __future__ import annotations

from typing import Any, Optional

import pytest


class RecordingClient:
    """Stands in for TrelvaneClient: records each `_request` call as (args, kwargs),
    then raises `error` when one is given or answers `answer`."""

    def __init__(self, answer: Any = None, error: Optional[BaseException] = None) -> None:
        self.answer = answer
        self.error = error
        self.calls: list[tuple] = []
        self.seen_open: list[bool] = []  # for uploads: was each file open during the call

    def _request(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        for value in (kwargs.get("files") or {}).values():
            self.seen_open.append(getattr(value, "closed", None) is False)
        if self.error is not None:
            raise self.error
        return self.answer

    @property
    def last(self) -> dict:
        """The keyword arguments of the latest call."""
        return self.calls[-1][1]


class Unformattable:
    """An identifier whose text form cannot be made."""

    def __format__(self, spec):
        raise LookupError("no text form")


def named(cases):
    """Table rows (id, *values) as parameter sets."""
    return [pytest.param(*case[1:], id=case[0]) for case in cases]
