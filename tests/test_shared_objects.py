"""Object columns whose cells repeat the same objects: each object met is read
once, and the codes and the learnt state are exactly those of the same texts
held by a fresh object in every cell."""

import numpy as np
import pandas as pd
import pytest

import tovrik
import tovrik_ml

POOL = ["", "a", "B", "é", "日本", "🙂x", "nan", "None", "True", "10", "2.5", "long " * 30, "\ud800lone", "x\udfffy"]


def fresh(cell):
    """The same text in an object of its own (other cells pass as they are)."""
    if type(cell) is str and len(cell) > 1:
        return "".join(list(cell))
    return cell


def shared_column(rng, rows, distinct, layout):
    """A column of rows cells over `distinct` shared str objects, with the
    layout's other cells: None, bools, numbers (before the first text or
    after it), str subclasses, NaN."""
    pool = np.array(POOL + [f"s{i:05d}" for i in range(max(distinct - len(POOL), 0))], dtype=object)[:distinct]
    col = pool[rng.integers(0, len(pool), rows)]
    if layout == "with-none-bools":
        col[rng.random(rows) < 0.1] = None
        col[rng.random(rows) < 0.05] = True
        col[rng.random(rows) < 0.05] = False
        col[rng.random(rows) < 0.05] = np.nan
    elif layout == "numbers-first":  # numbers before the first text: the float text rule
        head = rows // 3
        col[:head] = rng.choice([1.0, 3, -0.0, 1e22, 2.5], head)
        col[head + 1:][rng.random(rows - head - 1) < 0.1] = 3
    elif layout == "subclass":
        class Text(str):
            pass

        col[rng.random(rows) < 0.1] = Text("sub")
    return col


def frame_of(col, fresh_cells):
    cells = np.array([fresh(c) for c in col], dtype=object) if fresh_cells else col
    return pd.DataFrame({"t": pd.Series(cells, dtype=object), "f": np.arange(len(col), dtype=np.float64)})


def encoded_as_fresh(shared, fresh_frame, as_array):
    """Encodes both (as arrays, if asked): the same codes and state. Returns the shared input, its
    encoder and the codes."""
    if as_array:
        shared, fresh_frame = shared.to_numpy(), fresh_frame.to_numpy()
    a, b = tovrik.Encoder(), tovrik.Encoder()
    got, want = a.encode(shared), b.encode(fresh_frame)
    np.testing.assert_array_equal(np.asarray(got), np.asarray(want))
    assert a.__getstate__() == b.__getstate__()
    return shared, a, want


@pytest.mark.parametrize("layout", ["plain", "with-none-bools", "numbers-first", "subclass"])
@pytest.mark.parametrize("rows, distinct", [(50, 3), (3_000, 14), (40_000, 300), (40_000, 14_000), (30_000, 30_000)])
@pytest.mark.parametrize("as_array", [False, True])
def test_shared_objects_read_as_fresh_ones(rows, distinct, layout, as_array):
    rng = np.random.default_rng(rows + distinct)
    col = shared_column(rng, rows, distinct, layout)
    shared, a, want = encoded_as_fresh(frame_of(col, False), frame_of(col, True), as_array)
    # and applied, the mapping gives the codes encode gave
    np.testing.assert_array_equal(np.asarray(tovrik_ml.transform(a, shared)), np.asarray(want))


@pytest.mark.parametrize("layout", ["plain", "with-none-bools", "numbers-first", "subclass"])
@pytest.mark.parametrize("rows, columns, distinct", [(100, 700, 40), (300, 250, 5_000), (1_000, 70, 14), (1_100, 64, 300)])
@pytest.mark.parametrize("as_array", [False, True])
def test_wide_frames_of_shared_objects_read_as_fresh_ones(rows, columns, distinct, layout, as_array):
    # Short columns, or long ones in a frame of many (numbered by identity),
    # so many that the strs met are filed by address across columns: every
    # column's codes and the state as with fresh objects.
    rng = np.random.default_rng(rows * columns)
    cols = [shared_column(rng, rows, distinct, layout) for _ in range(columns)]
    shared = pd.DataFrame({f"t{j}": pd.Series(c, dtype=object) for j, c in enumerate(cols)})
    fresh_frame = pd.DataFrame({f"t{j}": pd.Series([fresh(x) for x in c], dtype=object) for j, c in enumerate(cols)})
    encoded_as_fresh(shared, fresh_frame, as_array)


def test_fresh_run_then_repeats():
    # More fresh objects than the road's evidence threshold, then a long run
    # of a few shared ones: the road may change on the way, not the result.
    rows = 60_000
    head = [f"u{i}" for i in range(12_000)]
    few = ["p", "q", "r"]
    cells = np.array(head + [few[i % 3] for i in range(rows - len(head))], dtype=object)
    a, b = tovrik.Encoder(), tovrik.Encoder()
    np.testing.assert_array_equal(a.encode(cells.reshape(-1, 1)),
                                  b.encode(np.array([fresh(c) for c in cells], dtype=object).reshape(-1, 1)))
    assert a.__getstate__() == b.__getstate__()


@pytest.mark.parametrize("width, n", [(1, 200), (200, 200), (64, 600)], ids=["one-column", "wide", "wide-long"])
def test_object_freed_by_cell_code_is_not_taken_for_its_successor(objarr, width, n):
    # Cell code drops the array's only reference to the texts read so far and
    # puts new texts of the same size in later rows: freed memory goes to new
    # objects first, so a text known only by its address would come back
    # wrong unless each object met is held until the encode ends. (Wide, the
    # strs met are filed by address across columns; wide and long, by
    # identity in a column as well.)
    holder = {}

    class Swap:
        def __str__(self):
            src = holder["src"]
            for i in range(n):
                src[i, 0] = None
            for i in range(n):
                src[n + 1 + i, 0] = "".join(["n", f"{i:04d}"])
            return "m"

    rest = ["x"] * (width - 1)
    data = objarr([["".join(["o", f"{i:04d}"])] + rest for i in range(n)] + [[Swap()] + rest] + [["x"] + rest] * n)
    holder["src"] = data  # the only holder of the "o" texts
    expected = [f"o{i:04d}" for i in range(n)] + ["m"] + [f"n{i:04d}" for i in range(n)]
    enc, ref = tovrik.Encoder(), tovrik.Encoder()
    np.testing.assert_array_equal(enc.encode(data), ref.encode(objarr([[t] + rest for t in expected])))
    assert enc.__getstate__() == ref.__getstate__()


@pytest.mark.parametrize("unknown_at", [None, 5, 20_000, 47_000, 119_999])
@pytest.mark.parametrize("rows, distinct", [(120_000, 60_000), (120_000, 5_000)])
def test_apply_many_objects_with_an_unknown(rows, distinct, unknown_at):
    # Columns with many distinct objects are looked up in batches while they
    # are read: codes, NaN for a text without a code, and the lowest unknown
    # row must come out as for fresh objects in every cell.
    rng = np.random.default_rng(distinct)
    pool = np.array([f"k{i:06d}" for i in range(distinct)], dtype=object)
    train = pd.DataFrame({"t": pd.Series(pool[::-1].copy(), dtype=object)})
    enc = tovrik.Encoder()
    enc.encode(train)
    col = pool[rng.integers(0, distinct, rows)]
    col[rng.random(rows) < 0.01] = "nan"  # a missing-value text: NaN, never unknown
    if unknown_at is not None:
        col[unknown_at] = "not learnt"
    shared, fresh_frame = frame_of(col, False), frame_of(col, True)
    want = tovrik_ml.transform(enc, fresh_frame)
    np.testing.assert_array_equal(tovrik_ml.transform(enc, shared).to_numpy(), want.to_numpy())
    assert np.isnan(want["t"].to_numpy()).sum() == np.isin(col, ["nan", "not learnt"]).sum()
    if unknown_at is None:
        return
    with pytest.raises(ValueError, match=rf"'not learnt' \(row {unknown_at}\)"):
        tovrik_ml.transform(enc, shared, unknown="error")


def wide_case(kind):
    """A frame of many object columns whose cells keep meeting the same objects, with the cells a
    table numbering objects across columns must not mistake: numbers before the first text (bools
    and strs filed by an earlier column among them), columns that stay numbers although they hold
    bools met earlier as texts, and a long column of new objects, which the table gives up on."""
    rng = np.random.default_rng(len(kind))
    pool = np.array([t for t in POOL if "\ud800" not in t and "\udfff" not in t]
                    + ["NaN", "<NA>", True, False, None] + [f"s{i:05d}" for i in range(300)], dtype=object)
    rows, cols = {"short": (100, 700), "numbers": (1_200, 70), "long-new": (66_000, 64)}[kind]
    cells = pool[rng.integers(0, len(pool), (rows, cols))]
    if kind == "numbers":
        for j in range(5, cols, 7):  # numbers first, then known texts (None and bools among them)
            head = rows // (2 + j % 3)
            cells[:head, j] = rng.choice(np.array([1.0, 3, -0.0, True, 2.5], dtype=object), head)
        for j in range(3, cols, 9):  # numbers only: bools are numbers there
            cells[:, j] = rng.choice(np.array([0.5, True, False, 7], dtype=object), rows)
    elif kind == "long-new":
        cells[:, 40] = np.array([f"new{i}" for i in range(rows)], dtype=object)
        cells[:, 41] = np.array([f"nu{i % 30_000}" for i in range(rows)], dtype=object)
    return pd.DataFrame(cells, columns=[f"c{j}" for j in range(cols)], dtype=object)


@pytest.mark.parametrize("kind", ["short", "numbers", "long-new"])
@pytest.mark.parametrize("as_array", [False, True])
def test_wide_frame_columns_encode_as_each_alone(kind, as_array, parse_state):
    # A column alone is read with no table shared across columns: every
    # column of the wide frame must get its codes and maps (and decode, and
    # apply, through them).
    frame = wide_case(kind)
    given = frame.to_numpy() if as_array else frame
    enc = tovrik.Encoder()
    out = enc.encode(given)
    got, back = np.asarray(out), np.asarray(enc.decode(out), dtype=object)
    np.testing.assert_array_equal(np.asarray(tovrik_ml.transform(enc, given)), got)
    columns, labels, reverse = parse_state(enc.__getstate__())
    texts = [j for j in range(frame.shape[1]) if j in labels]
    assert columns == texts
    assert (len(texts) < frame.shape[1]) == (kind == "numbers")
    for j in range(frame.shape[1]):
        alone = tovrik.Encoder()
        alone_out = alone.encode(given[:, [j]] if as_array else frame.iloc[:, [j]])
        np.testing.assert_array_equal(got[:, j], np.asarray(alone_out)[:, 0])
        assert list(back[:, j]) == list(np.asarray(alone.decode(alone_out), dtype=object)[:, 0])
        state = parse_state(alone.__getstate__())
        assert (j in labels) == bool(state[0])
        if j in labels:
            assert labels[j] == state[1][0] and reverse[j] == state[2][0]


@pytest.mark.parametrize("as_array", [False, True])
def test_wide_partition_sets_are_each_columns_alone(as_array):
    # The per-partition step of the distributed encode reads a wide partition
    # the same way: each column's first text row, sorted set and local codes
    # are those of the column alone.
    from tovrik_ml import _native

    frame = wide_case("numbers")
    given = frame.to_numpy() if as_array else frame
    width = frame.shape[1]
    rows, firsts, sets, local = _native.part_sets(given, list(range(width)), [False] * width)
    assert rows == len(frame) and min(firsts) == -1 and max(firsts) > 0
    for j in range(width):
        one = given[:, [j]] if as_array else frame.iloc[:, [j]]
        _, first, [(offsets, data)], alone = _native.part_sets(one, [0], [False])
        assert firsts[j] == first[0]
        np.testing.assert_array_equal(sets[j][0], offsets)
        np.testing.assert_array_equal(sets[j][1], data)
        np.testing.assert_array_equal(np.asarray(local)[:, j], np.asarray(alone)[:, 0])
