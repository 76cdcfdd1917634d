# The types of the tintpick package, for type checkers (mypy, pyright) and
# editors; the package's docstrings say what each argument means. Checked
# against the package itself by mypy's stubtest in tests/python/test_types.py.
# Positional-only arguments are spelt with two leading underscores, which
# the mypy of Debian 12 reads in overloads where it does not read "/".

import os
from types import TracebackType
from typing import (Any, Dict, List, Mapping, Optional, Protocol, Sequence, Tuple, Type, TypeVar,
                    Union, overload)

import numpy as np
import numpy.typing as npt

__version__: str
LIBRARY_DIR: str

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# (x, y) in pixels, or "center".
_Point = Union[Sequence[float], Sequence[Sequence[float]], npt.NDArray[Any], str]
# A choice by its name or its number from 1.
_Choice = Union[str, int]
# For a batch, one value a frame may be given for each control.
_Numbers = Union[float, Sequence[float], npt.NDArray[Any]]
_Choices = Union[_Choice, Sequence[_Choice]]
# Controls by name or index.
_Controls = Mapping[Union[str, int], Any]
_Downsample = Tuple[int, int]
# What out= may be; render returns it.
_Out = TypeVar("_Out", bound=Union["np.ndarray[Any, Any]", memoryview])

class Error(Exception): ...
class ModuleLoadError(Error): ...

class RenderError(Error):
    code: Optional[int]
    module_message: str

class FileError(Error, OSError):
    message: str
    report: Optional[Dict[str, Any]]
    def __init__(self, message: str, report: Optional[Dict[str, Any]] = ...,
                 errno: Optional[int] = ..., filename: Optional[str] = ...) -> None: ...

class Cancelled(Error):
    report: Optional[Dict[str, Any]]
    frames: Optional[int]
    def __init__(self, message: str, report: Optional[Dict[str, Any]] = ...,
                 frames: Optional[int] = ...) -> None: ...

class _Event(Protocol):
    def is_set(self) -> bool: ...

class RenderWarning(UserWarning): ...
class DepthWarning(RenderWarning): ...

class Control:
    index: int
    id: int
    name: str
    keyword: str
    kind: str
    default: Any
    range: Optional[Tuple[float, float]]
    slider_range: Optional[Tuple[float, float]]
    choices: Optional[Tuple[str, ...]]
    label: Optional[str]
    precision: Optional[int]
    percent: bool
    flags: int
    def __init__(self, info: Dict[str, Any]) -> None: ...

class Registration:
    name: str
    name_key: str
    identifier: str
    category: str
    category_key: str
    entry_point: str
    codes: Tuple[int, int, int, int]
    def __init__(self, info: Dict[str, Any]) -> None: ...

class Module:
    path: str
    registrations: Tuple[Registration, ...]
    about: str
    about_raw: str
    controls: Tuple[Control, ...]
    has_tintpick_controls: bool
    def __init__(self, path: Optional[_Path] = ..., *,
                 localization: Optional[_Path] = ...) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def closed(self) -> bool: ...
    def control(self, key: Union[str, int]) -> Control: ...
    @overload
    def render(self, __pixels: npt.ArrayLike, __controls: Optional[_Controls] = ..., *,
               out: None = ..., downsample: _Downsample = ..., premultiplied: bool = ...,
               threads: Optional[int] = ..., memory_limit: Union[str, int, None] = ...,
               cancel: Optional[_Event] = ..., **named: Any) -> npt.NDArray[Any]: ...
    @overload
    def render(self, __pixels: npt.ArrayLike, __controls: Optional[_Controls] = ..., *,
               out: _Out, downsample: _Downsample = ..., premultiplied: bool = ...,
               threads: Optional[int] = ..., memory_limit: Union[str, int, None] = ...,
               cancel: Optional[_Event] = ..., **named: Any) -> _Out: ...
    def render_file(self, __input: _Path, __output: _Path, __controls: Optional[_Controls] = ...,
                    *, frames: Optional[str] = ..., threads: Optional[int] = ...,
                    no_overwrite: bool = ..., depth: str = ...,
                    part: Union[str, int, None] = ..., memory_limit: Union[str, int, None] = ...,
                    downsample: _Downsample = ..., cancel: Optional[_Event] = ...,
                    **named: Any) -> Dict[str, Any]: ...
    def close(self) -> None: ...
    def free_memory(self) -> None: ...
    def __enter__(self) -> "Module": ...
    def __exit__(self, exc_type: Optional[Type[BaseException]],
                 exc: Optional[BaseException], traceback: Optional[TracebackType]) -> None: ...

def default_module() -> Module: ...

@overload
def render(pixels: npt.ArrayLike, *, point: Optional[_Point] = ..., radius: Optional[_Numbers] = ...,
           mode: Optional[_Choices] = ..., maintain_alpha: Union[bool, Sequence[bool], None] = ...,
           blend: Optional[_Numbers] = ..., out: None = ..., downsample: _Downsample = ...,
           premultiplied: bool = ..., threads: Optional[int] = ...,
           memory_limit: Union[str, int, None] = ...,
           cancel: Optional[_Event] = ...) -> npt.NDArray[Any]: ...
@overload
def render(pixels: npt.ArrayLike, *, point: Optional[_Point] = ..., radius: Optional[_Numbers] = ...,
           mode: Optional[_Choices] = ..., maintain_alpha: Union[bool, Sequence[bool], None] = ...,
           blend: Optional[_Numbers] = ..., out: _Out, downsample: _Downsample = ...,
           premultiplied: bool = ..., threads: Optional[int] = ...,
           memory_limit: Union[str, int, None] = ..., cancel: Optional[_Event] = ...) -> _Out: ...
def render_file(input: _Path, output: _Path, *, point: Optional[_Point] = ...,
                radius: Optional[float] = ..., mode: Optional[_Choice] = ...,
                maintain_alpha: Optional[bool] = ..., blend: Optional[float] = ...,
                frames: Optional[str] = ..., threads: Optional[int] = ...,
                no_overwrite: bool = ..., depth: str = ..., part: Union[str, int, None] = ...,
                memory_limit: Union[str, int, None] = ...,
                downsample: _Downsample = ..., cancel: Optional[_Event] = ...) -> Dict[str, Any]: ...
def free_memory() -> None: ...
