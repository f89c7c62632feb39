"""Lifetimes: the library session a Library opened, and each connection of it.

The library's state is process-wide, so one session is open at a time. A `Session`
holds what closing must undo (the open session, the connection, the virtual
instruments), apart from the Library object, so that a finalizer can close it when the
Library is dropped, collected or left at interpreter exit. A `Connection` stands for one
connect: Devices, Streams and Memory objects call the library through it, and after a
disconnect, a close or a new connect it refuses with NorvakClosedError, so that an old
Device never talks to the instruments of a later connection or session.

Every call through a session or a connection holds the session's lock from the check
to the return, so a close in another thread cannot slip in between.
"""

from __future__ import annotations

import threading
from typing import Any, Callable, Optional

from . import raw
from .errors import NorvakClosedError, check

_CLOSED_TEXT = "the Library is closed"
_ENDED_TEXT = ("the connection this came from has ended (disconnect, close or a new connect); "
               "use the devices of the current connect")

_current_lock = threading.Lock()
_current: Optional["Session"] = None


def current() -> Optional["Session"]:
    """The open session of this process, if any."""
    return _current


class Session:
    """One open session of the library."""

    def __init__(self) -> None:
        self.lock = threading.RLock()
        self.open = False
        self.sim_installed = False
        self.replaying = False
        self.capturing = False
        self.connection: Optional[Connection] = None
        self.owner: Any = None  # a weak reference to the Library, for Library.current()

    def claim(self) -> bool:
        """Makes this the process's session; False when another one is open."""
        global _current
        with _current_lock:
            if _current is not None:
                return False
            _current = self
            return True

    def call(self, function: Callable[..., int], *args: Any) -> int:
        """`function(*args)` while the session is open."""
        with self.lock:
            if not self.open:
                raise NorvakClosedError(raw.NORVAKLIB_E_NOT_INITIALIZED, function.__name__,
                                        _CLOSED_TEXT)
            return function(*args)

    def end_connection(self) -> None:
        with self.lock:
            if self.connection is not None:
                self.connection.alive = False
                self.connection = None

    def close(self) -> None:
        """Disconnects, closes the session and removes the virtual instruments; safe to
        call more than once and from a finalizer."""
        global _current
        try:
            with self.lock:
                if self.open:
                    if self.connection is not None:
                        self.end_connection()
                        raw.NorvakLib_Disconnect()  # also ends online mode
                    self.open = False
                    check(raw.NorvakLib_Close(), "NorvakLib_Close")
        finally:
            with self.lock:
                if self.capturing:
                    self.capturing = False
                    raw.NorvakLib_SetCapture(None)  # ends the capture and closes its file
                if self.replaying:
                    self.replaying = False
                    check(raw.NorvakSim_InstallReplay(None), "NorvakSim_InstallReplay")
                if self.sim_installed:
                    self.sim_installed = False
                    check(raw.NorvakSim_Remove(), "NorvakSim_Remove")
            with _current_lock:
                if _current is self:
                    _current = None


class Connection:
    """One connect of a session: what its Devices call through."""

    def __init__(self, session: Session) -> None:
        self.session = session
        self.alive = True

    def ensure(self, function: str) -> None:
        if not self.alive:
            raise self.closed_error(function)

    def closed_error(self, function: str) -> NorvakClosedError:
        if not self.session.open:
            return NorvakClosedError(raw.NORVAKLIB_E_NOT_INITIALIZED, function, _CLOSED_TEXT)
        return NorvakClosedError(raw.NORVAKLIB_E_NOT_INITIALIZED, function, _ENDED_TEXT)

    def call(self, function: Callable[..., int], *args: Any) -> int:
        """`function(*args)` while this connection lasts."""
        with self.session.lock:
            if not self.alive:
                raise self.closed_error(getattr(function, "__name__", ""))
            return function(*args)

    def checked(self, name: str, *args: Any) -> int:
        """The raw function `name` with `args`; raises the NorvakError of a failing code."""
        return check(self.call(getattr(raw, name), *args), name)
