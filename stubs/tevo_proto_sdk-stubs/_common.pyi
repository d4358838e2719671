"""Types shared by the stubs of tevo_proto_sdk, ble and eeg_cap (not a module at run time)."""

from collections.abc import Sequence
from typing import ClassVar, Protocol, SupportsFloat, TypeAlias

class _SampleArray(Protocol):
    """Anything with a length and float-convertible items by index (a numpy array, for example)."""

    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> SupportsFloat: ...

Samples: TypeAlias = Sequence[float] | _SampleArray
"""A block of samples: any sequence of numbers (list, tuple, numpy array...), never a str.

The caller's object is read once and never changed; the result is always a new list of floats."""

class EnumMember:
    """Behaviour shared by every enum class of the module.

    Members are class attributes (`EegSampleRate.SR_250Hz`), the same objects for the life of the
    process: the classes refuse setting or deleting attributes (TypeError). `repr()` and `str()` give
    "ClassName.Member"; `int()` gives the member's value. `==` and `!=` compare with a member of
    the same class or with an int or bool from 0 to 255; a member of another enum class is never
    equal, even with the same value. Members cannot be ordered (`<` raises TypeError), are not
    hashable (no sets, no dict keys) and are no index (not accepted where an int is required).
    Functions that take a member refuse a plain int with TypeError.
    """

    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
