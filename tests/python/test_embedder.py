"""The embedding hook from Python: a Python model's vectors rank the
near-duplicates of a SEMANTIC store, its failures cost only its own
vectors, and a store is never stuck on it at close or at exit."""

import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import zlib

import pytest

import lumarith
from conftest import options_with

SEMANTIC = lumarith.DedupMode.SEMANTIC

OPEN = ("Safety notice for the operators of line four: during the night "
        "shift the main valve is open and the pressure gauge must be read "
        "every hour.")
NOT_OPEN = OPEN.replace("is open", "is not open")
BREAD = ("Recipe for bread: flour, water, salt and yeast, kneaded for ten "
         "minutes and left to rise overnight in a cool kitchen.")


class Words:
    """Each word adds 1 to one of `dimension` slots, chosen by its CRC:
    texts sharing most words point the same way."""

    def __init__(self, dimension=32, refuse=None):
        self.dimension = dimension
        self.refuse = refuse
        self.calls = 0
        self.threads = set()

    def embed(self, texts):
        self.calls += 1
        self.threads.add(threading.get_ident())
        out = []
        for text in texts:
            if self.refuse and self.refuse in text:
                raise RuntimeError("the model refuses this text")
            vector = [0.0] * self.dimension
            for word in text.split():
                vector[zlib.crc32(word.strip(".,:").lower().encode())
                       % self.dimension] += 1.0
            out.append(vector)
        return out


def test_vectors_rank_the_answers(make_store, db_path):
    model = Words()
    store = make_store(dedup_mode=SEMANTIC, embedder=model)
    store.put_many([("open", OPEN), ("not-open", NOT_OPEN), ("bread", BREAD),
                    ("binary", b"\0" * 200)])
    store.wait_for_indexing()
    status = store.semantic_status()
    assert (status["signal"], status["indexed"], status["vectors"]) == (
        "embedding", 3, 3)
    # Embedded on the store's thread, never the caller's.
    assert threading.get_ident() not in model.threads
    assert store.get("not-open") == NOT_OPEN.encode()
    [match] = store.similar("open", min_score=0.9)
    assert match.keys == ["not-open"] and match.score > 0.9
    best, near = store.similar(OPEN.encode(), min_score=0.9)
    assert best.keys == ["open"] and best.score == pytest.approx(1.0)
    [group] = store.near_duplicates(min_score=0.9)
    assert sorted([*group.keys, *group.members[0].keys]) == ["not-open",
                                                             "open"]
    store.delete("not-open")
    assert [m.keys for m in store.similar("open", min_score=0)] == [
        ["bread"]]
    store.close()
    assert lumarith.check(db_path)["findings"] == {}


def test_options_hold_the_model():
    model = Words()
    options = options_with(embedder=model)
    assert options.embedder is model
    options.embedder = None
    assert options.embedder is None


class NoEmbed:
    dimension = 3


class Dimension:
    def __init__(self, dimension):
        self.dimension = dimension

    def embed(self, texts):
        return [[1.0] * 3 for _ in texts]


@pytest.mark.parametrize("model, error, message", [
    (object(), TypeError, "embedder must have an embed(texts) method"),
    (NoEmbed(), TypeError, "embedder must have an embed(texts) method"),
    (Dimension("3"), TypeError, "embedder.dimension must be an int"),
    (Dimension(True), TypeError, "embedder.dimension must be an int"),
    (Dimension(0), ValueError, "between 1 and 4096"),
    (Dimension(4097), ValueError, "between 1 and 4096"),
])
def test_a_model_that_cannot_serve_is_refused(model, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(")
                       .replace(")", r"\)")):
        options_with(embedder=model)


def test_an_embedder_needs_the_mode(db_path):
    with pytest.raises(lumarith.InvalidArgumentError,
                       match="an embedder needs dedup mode SEMANTIC"):
        lumarith.Store.open(db_path, options_with(embedder=Words()))


class Wrong(Words):
    """Returns a vector of the wrong length for texts with "short", and one
    of text for texts with "letters"."""

    def embed(self, texts):
        out = super().embed(texts)
        return [v[:2] if "short" in t else ["x"] * self.dimension
                if "letters" in t else v for t, v in zip(texts, out)]


def test_failures_cost_only_their_own_vectors(make_store):
    store = make_store(dedup_mode=SEMANTIC, embedder=Wrong(refuse="poison"))
    store.put_many([("open", OPEN), ("poisoned", OPEN + " poison"),
                    ("short", OPEN + " short"), ("letters", OPEN + " letters"),
                    ("not-open", NOT_OPEN)])
    store.wait_for_indexing()
    status = store.semantic_status()
    assert (status["indexed"], status["vectors"]) == (5, 2)
    assert [m.keys for m in store.similar("open", min_score=0.9)] == [
        ["not-open"]]
    with pytest.raises(lumarith.LumarithError,
                       match="embedder failed: RuntimeError: the model "
                             "refuses this text"):
        store.similar((OPEN + " poison").encode())
    with pytest.raises(lumarith.LumarithError,
                       match="sequence of sequences of numbers"):
        store.similar("letters")
    with pytest.raises(lumarith.InvalidArgumentError,
                       match="no vector of its dimension"):
        store.similar((OPEN + " short").encode())


def run(script, timeout=60):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)], capture_output=True,
        text=True, timeout=timeout)


@pytest.mark.parametrize("ending", ["del store", "pass"],
                         ids=["dropped", "left-open-at-exit"])
def test_no_hang_while_the_model_runs(tmp_path, ending):
    # The model is slow and the store goes away while it runs: dropped by
    # the program, or still open when the interpreter exits.
    result = run(f"""
        import sys, threading, time, zlib
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        import lumarith
        from test_embedder import Words
        entered = threading.Event()
        class Slow(Words):
            def embed(self, texts):
                entered.set()
                time.sleep(0.2)
                return super().embed(texts)
        options = lumarith.Options()
        options.dedup_mode = lumarith.DedupMode.SEMANTIC
        options.embedder = Slow()
        store = lumarith.Store.open({str(tmp_path / "db")!r}, options)
        store.put_many([(str(i), "text number %d " % i * 9)
                        for i in range(200)])
        assert entered.wait(10)
        {ending}
        print("done")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "done"
    status = lumarith.check(str(tmp_path / "db"))
    assert status["findings"] == {}


def test_onnx_sentence_model(make_store):
    # A real model, where one is at hand offline: a directory with
    # model.onnx and tokenizer.json (for example an all-MiniLM-L6-v2 export).
    ort = pytest.importorskip("onnxruntime", reason="onnxruntime not installed")
    tokenizers = pytest.importorskip("tokenizers",
                                     reason="tokenizers not installed")
    np = pytest.importorskip("numpy", reason="numpy not installed")
    model_dir = os.environ.get("LUMARITH_ONNX_MODEL")
    if not model_dir:
        pytest.skip("no ONNX sentence model offline: set LUMARITH_ONNX_MODEL "
                    "to a directory with model.onnx and tokenizer.json")
    session = ort.InferenceSession(os.path.join(model_dir, "model.onnx"))
    tokenizer = tokenizers.Tokenizer.from_file(
        os.path.join(model_dir, "tokenizer.json"))
    tokenizer.enable_padding()
    tokenizer.enable_truncation(256)

    class Onnx:
        dimension = session.get_outputs()[0].shape[-1]

        def embed(self, texts):
            encoded = tokenizer.encode_batch(texts)
            ids = np.array([e.ids for e in encoded], dtype=np.int64)
            mask = np.array([e.attention_mask for e in encoded],
                            dtype=np.int64)
            feeds = {"input_ids": ids, "attention_mask": mask}
            names = {i.name for i in session.get_inputs()}
            if "token_type_ids" in names:
                feeds["token_type_ids"] = np.zeros_like(ids)
            hidden = session.run(None, feeds)[0]
            pooled = (hidden * mask[..., None]).sum(1) / mask.sum(1)[:, None]
            return pooled.tolist()

    store = make_store(dedup_mode=SEMANTIC, embedder=Onnx())
    store.put_many([("open", OPEN), ("not-open", NOT_OPEN), ("bread", BREAD)])
    store.wait_for_indexing()
    assert store.semantic_status()["vectors"] == 3
    assert store.similar("open", k=1, min_score=0)[0].keys == ["not-open"]
