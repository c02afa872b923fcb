"""The value mapping, round trip through the C++ echo service and a Python one."""

import numpy as np
import pytest

import vendral

ECHOES = ["echo", "py.echo"]

# (value sent, value expected back); None means "the same".
ROUND_TRIPS = [
    ("int", 7, None),
    ("negative int", -7, None),
    ("float", 2.5, None),
    ("bool", True, None),
    ("string", "plain", None),
    ("unicode", "µs → ∞ 日本語 🚀", None),
    ("empty string", "", None),
    ("nested", {"a": {"b": {"c": 1}}, "d": "x"}, None),
    ("empty structure", {}, None),
    ("int8 scalar", np.int8(-128), None),
    ("int16 scalar", np.int16(32767), None),
    ("int32 scalar", np.int32(-2**31), None),
    ("uint8 scalar", np.uint8(255), None),
    ("uint16 scalar", np.uint16(65535), None),
    ("uint32 scalar", np.uint32(2**32 - 1), None),
    ("uint64 scalar", np.uint64(2**64 - 1), None),
    ("float32 scalar", np.float32(1.5), None),
    ("int64 limits low", -2**63, None),
    ("int64 limits high", 2**63 - 1, None),
    ("past int64 is ulong", 2**63, np.uint64(2**63)),
    ("ulong high", 2**64 - 1, np.uint64(2**64 - 1)),
    ("list of ints", [1, 2, 3], np.array([1, 2, 3], dtype=np.int64)),
    ("list of floats and ints", [1, 2.5], np.array([1.0, 2.5])),
    ("list of bools", [True, False], np.array([True, False])),
    ("list of strings", ["a", "ü", ""], ["a", "ü", ""]),
    ("tuple", (1, 2), np.array([1, 2], dtype=np.int64)),
    ("empty list", [], np.array([], dtype=np.float64)),
    ("bytes", b"\x00\xff", np.array([0, 255], dtype=np.uint8)),
    ("numpy strings", np.array(["x", "yz"]), ["x", "yz"]),
    ("numpy objects", np.array([1, 2], dtype=object), np.array([1, 2], dtype=np.int64)),
    ("strided numpy", np.arange(10, dtype=np.int16)[::3], np.array([0, 3, 6, 9], dtype=np.int16)),
    ("big-endian numpy", np.array([1, 2], dtype=">i4"), np.array([1, 2], dtype=np.int32)),
]

DTYPES = [np.bool_, np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32,
          np.uint64, np.float32, np.float64]


def same(got, want):
    if isinstance(want, np.ndarray):
        return isinstance(got, np.ndarray) and got.dtype == want.dtype and np.array_equal(got, want)
    if isinstance(want, dict):
        return isinstance(got, dict) and list(got) == list(want) and all(
            same(got[k], want[k]) for k in want)
    if isinstance(want, np.generic):
        return type(got) is type(want) and got == want
    return type(got) is type(want) and got == want


@pytest.mark.parametrize("echo", ECHOES)
@pytest.mark.parametrize("name,value,expected", ROUND_TRIPS, ids=[r[0] for r in ROUND_TRIPS])
def test_round_trip(served, echo, name, value, expected):
    want = value if expected is None else expected
    answer = vendral.call(echo, {"v": value})
    assert same(answer["v"], want), (answer["v"], want)


@pytest.mark.parametrize("echo", ECHOES)
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_arrays_keep_their_dtype(served, echo, dtype):
    info = np.iinfo(dtype) if np.issubdtype(dtype, np.integer) else None
    if info is not None:
        values = np.array([info.min, 0, info.max], dtype=dtype)
    elif dtype is np.bool_:
        values = np.array([True, False, True])
    else:
        finfo = np.finfo(dtype)
        values = np.array([finfo.min, -0.0, finfo.tiny, finfo.max, np.inf], dtype=dtype)
    answer = vendral.call(echo, {"a": values, "empty": values[:0]})
    assert same(answer["a"], values)
    assert same(answer["empty"], values[:0])


def test_nan_survives(served):
    answer = vendral.call("echo", {"x": float("nan"), "a": np.array([np.nan], dtype=np.float32)})
    assert np.isnan(answer["x"]) and np.isnan(answer["a"][0])


def test_answer_arrays_are_not_copied_per_element(served):
    big = np.arange(1 << 16, dtype=np.float64)
    answer = vendral.call("echo", {"a": big})["a"]
    # The array is a view of the answer's own storage, kept alive by it.
    assert answer.base is not None and not answer.flags.owndata
    assert np.array_equal(answer, big)
    answer[0] = -1.0  # writable, and ours alone
    assert answer[0] == -1.0


def test_field_order_is_kept(served):
    value = {"z": 1, "a": 2, "m": {"y": 1, "b": 2}}
    assert list(vendral.call("echo", value)) == ["z", "a", "m"]
    assert list(vendral.call("echo", value)["m"]) == ["y", "b"]


# (argument, exception, text the message must contain)
REFUSALS = [
    ({"x": 2**64}, OverflowError, "field 'x'"),
    ({"x": -2**63 - 1}, OverflowError, "field 'x'"),
    ({"a": {"b": [1, 2**70]}}, OverflowError, "field 'a.b[1]'"),
    ({"x": [2**63, -1]}, OverflowError, "field 'x'"),
    ({"x": [1, "a"]}, TypeError, "field 'x': a list of mixed types"),
    ({"x": [True, 1]}, TypeError, "field 'x': a list of mixed types"),
    ({"x": [{"a": 1}]}, TypeError, "field 'x[0]'"),
    ({"x": None}, TypeError, "field 'x'"),
    ({"s": {"t": object()}}, TypeError, "field 's.t'"),
    ({"x": np.zeros((2, 2))}, TypeError, "field 'x': a numpy array must have one dimension"),
    ({"x": np.array([1j])}, TypeError, "field 'x'"),
    ({"x": np.float16(1)}, TypeError, "field 'x'"),
    ({1: 2}, TypeError, "field names must be str"),
    ({"a.b": 1}, ValueError, "field 'a.b'"),
    ({"": 1}, ValueError, "non-empty"),
    ([1, 2], TypeError, "the argument must be a dict"),
]


@pytest.mark.parametrize("argument,error,text", REFUSALS)
def test_values_that_do_not_fit_name_the_field(served, argument, error, text):
    with pytest.raises(error) as raised:
        vendral.call("echo", argument)
    assert text in str(raised.value)


def test_python_service_answer_that_does_not_fit_is_an_error_status(served):
    vendral.publish("py.overflow", lambda args: {"big": 2**65})
    vendral.publish("py.list", lambda args: [1, 2])
    with pytest.raises(vendral.ServiceError, match=r"OverflowError: field 'big'"):
        vendral.call("py.overflow")
    with pytest.raises(vendral.ServiceError, match="answered list, not a dict"):
        vendral.call("py.list")
