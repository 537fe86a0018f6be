"""The installed type stubs describe the module as it is, and a type checker uses them."""
import ast
import pathlib
import re
import subprocess
import sys
import textwrap
import types

import pytest

import quorvel

PACKAGE = pathlib.Path(quorvel.__file__).parent
STUB = PACKAGE / "__init__.pyi"
CLASSES = ["MSSQL", "Connection", "Cursor", "PreparedModel"]
# Those whose public methods are signed as in the stub: the compiled classes, and the package's own.
SIGNED_CLASSES = CLASSES + ["Monitor"]


def stub_tree():
    return ast.parse(STUB.read_text(encoding="utf-8"))


def public(names):
    return {n for n in names if not n.startswith("_")}


def stub_names(body):
    names = set()
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets if isinstance(t, ast.Name))
    return names


def stub_class(name):
    (cls,) = [n for n in stub_tree().body if isinstance(n, ast.ClassDef) and n.name == name]
    return cls


def test_stub_and_marker_are_installed_with_the_package():
    assert STUB.is_file()
    assert (PACKAGE / "py.typed").is_file()


def test_stub_names_match_the_module():
    module = public(n for n in dir(quorvel) if not isinstance(getattr(quorvel, n), types.ModuleType))
    stub = public(stub_names(stub_tree().body))
    assert stub - module == set(), "stale stub entries"
    assert module - stub == set(), "names missing from the stub"


@pytest.mark.parametrize("name", CLASSES)
def test_stub_class_members_match(name):
    cls = getattr(quorvel, name)
    actual = {n for n in dir(cls) if not n.startswith("__") and n != "_pybind11_conduit_v1_"}
    # a private method in a class body is mangled as Python would mangle it
    stub = {f"_{name}{n}" if n.startswith("__") and not n.endswith("__") else n
            for n in stub_names(stub_class(name).body)}
    stub = {n for n in stub if not n.startswith("__")}
    assert stub == actual


def test_the_monitors_methods_and_properties_are_the_stubs():
    # a class of the package's Python, whose instances carry the stub's attributes: its own
    # methods and properties are compared
    own = {n for n, v in vars(quorvel.Monitor).items()
           if not n.startswith("_") and (callable(v) or isinstance(v, (property, classmethod)))}
    stub = {n.name for n in stub_class("Monitor").body if isinstance(n, ast.FunctionDef) and not n.name.startswith("_")}
    assert own == stub


def test_error_family_in_the_stub_follows_the_module():
    bases = {n.name: [b.id for b in n.bases] for n in stub_tree().body
             if isinstance(n, ast.ClassDef) and n.name.endswith("Error")}
    assert bases
    for name, (base,) in bases.items():
        assert getattr(quorvel, name).__bases__ == (getattr(quorvel, base) if base != "Exception" else Exception,)


@pytest.mark.parametrize("name", ["cleanmain", "isnumber", "get_model_by_ID", "min_pos"])
def test_one_argument_functions_are_positional_only(name):
    (fn,) = [n for n in stub_tree().body if isinstance(n, ast.FunctionDef) and n.name == name]
    assert len(fn.args.posonlyargs) == 1 and not fn.args.args and not fn.args.kwonlyargs


USAGE = '''
    import numpy as np
    import quorvel

    eye = np.eye(3)
    beta, mse = quorvel.Lars(eye, [1.0, 2.0, 3.0], eye, eye, 50000, 0.5, [1])
    last: np.ndarray = beta[-1]
    total: float = sum(mse)
    value, rows, cols = quorvel.min_pos(np.array([[1.0, -2.0]]))
    first_row: int = rows[0]
    fault, found = quorvel.recon_fault_diagnosis_r(eye[0], eye, 1.0, [(0, 0.9)], {"K": 0}, None, None)
    fault_l, found_l = quorvel.recon_fault_diagnosis_r_l(eye[0], eye, [0])
    column: np.ndarray = fault_l
    r = quorvel.pca({}, [], eye, 0, 1, [1.0, 0, 0], [1.0, 0, 0], "FAI", 1.5, 2)
    rates: list[float] = r["fdr_variable"]
    errors: list[list[float]] = r["error_data"]
    out = quorvel.cleanmain({"Model_id": "1953"})
    if out is not None:
        start: str = out["time"]
        cleaned: bool = out["CleanOrNot"]
    ok: bool = quorvel.isnumber(["-10", "50"])
    doc = quorvel.get_model_by_ID(1953)
    history: np.ndarray = quorvel.get_history_value("A:1,B:2", "t0,t1", 300000)
    db = quorvel.MSSQL("127.0.0.1:1433", "sa", "secret", "alert")
    rows_q: list[tuple[object, ...]] = db.ExecQuery("SELECT 1 WHERE 1 = %s", (1,))
    db.ExecNonQuery("SELECT 1")
    if db.conn is not None:
        db.conn.close()
    try:
        pass
    except quorvel.OperationalError as e:
        code: int | None = e.number
    sample: str = quorvel.info_str
    fitted = quorvel.fit_model(eye, K=1, confidence=0.95)
    limit: float = fitted["QCUL_99"]
    stats: np.ndarray = quorvel.score(fitted, eye, "SPE")
    document = quorvel.model_document(fitted, ["a", "b", "c"], locked=["b", 2])
    quorvel.store_model("4242", document, replace=True)
    chosen = quorvel.select_k(eye, "cv", max_k=2, folds=3)
    k_chosen: int = chosen["K"]
    ruled = quorvel.fit_model(eye, K="parallel", limits="cv", folds=4, lags="auto")
    rule: str = ruled["K_rule"]
    theory: float = ruled["QCUL_theory"]

    quorvel.min_pos(X=np.eye(2))  # E: positional-only
    quorvel.cleanmain()  # E: missing argument
    quorvel.Lars(eye, eye, eye, eye, 0, 0.5)  # E: LockVariable missing
    r["no_such_key"]  # E: not a result member
    bad: str = quorvel.isnumber(["1"])  # E: bool is not str
    quorvel.MSSQL("h", "u", "p", "d").ExecQuery(sql=5)  # E: sql is a str
    fitted["no_such_limit"]  # E: not a model member
    quorvel.fit_model(eye, None, 0.85, 0.99, "cv")  # E: limits is keyword-only
    quorvel.fit_model(eye, K="horn")  # E: not a rule
    quorvel.model_document(fitted, ["a"])["pointInfo"][0]["name"] + 1  # E: a name is a str
'''


def test_type_checker_accepts_usage_and_rejects_misuse(tmp_path):
    snippet = tmp_path / "usage.py"
    snippet.write_text(textwrap.dedent(USAGE))
    expected = {i for i, line in enumerate(snippet.read_text().splitlines(), 1) if "# E:" in line}
    # Run outside the source tree so the installed package (and its stub) is what is checked.
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         "--no-error-summary", "--hide-error-context", "--python-version", "3.11", str(snippet)],
        cwd=tmp_path, capture_output=True, text=True, timeout=240)
    reported = {int(m.group(1)) for m in re.finditer(r"usage\.py:(\d+): error:", proc.stdout)}
    assert reported == expected, proc.stdout + proc.stderr


def stub_functions():
    """(owner, function node) for the module's functions and MSSQL's constructor and statements."""
    out = [(None, n) for n in stub_tree().body if isinstance(n, ast.FunctionDef)]
    out += [("MSSQL", n) for n in stub_class("MSSQL").body
            if isinstance(n, ast.FunctionDef) and n.name in ("__init__", "ExecQuery", "ExecNonQuery")]
    return out


BINDING_ERRORS = ("unexpected keyword", "multiple values", "positional argument", "takes exactly one")


@pytest.mark.parametrize("owner, fn", stub_functions(), ids=lambda v: getattr(v, "name", v))
@pytest.mark.parametrize("which", ["required", "all"])
def test_stub_parameter_names_are_the_keywords_the_module_takes(owner, fn, which):
    args = fn.args
    if args.posonlyargs:
        pytest.skip("takes no keywords")
    names = [a.arg for a in args.args if a.arg != "self"]
    required = names[:len(names) - len(args.defaults)]
    kwargs = {n: None for n in (required if which == "required" else names)}
    # None everywhere fails early (a type error, a missing database name) and sends nothing.
    if owner and fn.name == "__init__":
        target = quorvel.MSSQL
    elif owner:
        target = getattr(quorvel.MSSQL(None, None, None, None), fn.name)
    else:
        target = getattr(quorvel, fn.name)
    try:
        target(**kwargs)
    except Exception as e:  # noqa: BLE001 - only an argument-binding error is a failure here
        assert not (isinstance(e, TypeError) and any(s in str(e) for s in BINDING_ERRORS)), e


def stub_signature(fn):
    """The inspect.Signature a stub's def declares: names, kinds and defaults (annotations aside)."""
    import inspect

    a = fn.args
    P = inspect.Parameter
    params = []
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    for i, (arg, d) in enumerate(zip(positional, defaults)):
        kind = P.POSITIONAL_ONLY if i < len(a.posonlyargs) else P.POSITIONAL_OR_KEYWORD
        params.append(P(arg.arg, kind, default=P.empty if d is None else ast.literal_eval(d)))
    if a.vararg:
        params.append(P(a.vararg.arg, P.VAR_POSITIONAL))
    for arg, d in zip(a.kwonlyargs, a.kw_defaults):
        params.append(P(arg.arg, P.KEYWORD_ONLY, default=P.empty if d is None else ast.literal_eval(d)))
    if a.kwarg:
        params.append(P(a.kwarg.arg, P.VAR_KEYWORD))
    return inspect.Signature(params)


def bare(signature):
    """A signature without its annotations, as the compiled functions' have none."""
    return signature.replace(parameters=[p.replace(annotation=p.empty) for p in signature.parameters.values()],
                             return_annotation=signature.empty)


@pytest.mark.parametrize("fn", [n for n in stub_tree().body if isinstance(n, ast.FunctionDef)], ids=lambda n: n.name)
def test_every_public_function_has_the_signature_of_its_stub(fn):
    import inspect

    actual, expected = bare(inspect.signature(getattr(quorvel, fn.name))), stub_signature(fn)
    if any(getattr(d, "id", None) == "overload" for d in fn.decorator_list):
        # An overload narrows a keyword's type (a Literal) and may leave out its default: the
        # function still has it.
        expected = expected.replace(parameters=[
            p.replace(default=actual.parameters[p.name].default)
            if p.default is p.empty and p.kind is p.KEYWORD_ONLY and p.name in actual.parameters else p
            for p in expected.parameters.values()])
    assert actual == expected


# The compiled functions whose defaults can be passed without a server: the result with every
# default given is the result without them.
DEFAULTS_CASES = [
    ("fit_model", lambda x: (x,)),
    ("select_k", lambda x: (x,)),
    ("diagnose", lambda x: (quorvel.fit_model(x, K=2), x)),
    ("model_document", lambda x: (quorvel.fit_model(x, K=2), ["a", "b", "c", "d"])),
]


@pytest.mark.parametrize("name, arguments", DEFAULTS_CASES, ids=[c[0] for c in DEFAULTS_CASES])
def test_the_declared_defaults_are_the_defaults(name, arguments):
    import inspect

    import numpy as np

    x = np.random.default_rng(3).standard_normal((200, 4)) @ np.triu(np.ones((4, 4)))
    fn = getattr(quorvel, name)
    given = {p.name: p.default for p in inspect.signature(fn).parameters.values() if p.default is not p.empty}
    plain, explicit = fn(*arguments(x)), fn(*arguments(x), **given)
    if name == "diagnose":
        plain, explicit = ({k: np.asarray(v).tolist() for k, v in d.items()} for d in (plain, explicit))
    assert explicit == plain


def stub_methods():
    """(class, method node) for the public methods (and constructors) of the classes in the stub,
    properties aside."""
    return [(name, n) for name in SIGNED_CLASSES for n in stub_class(name).body
            if isinstance(n, ast.FunctionDef) and not n.decorator_list
            and not (n.name.startswith("_") and not n.name.startswith("__"))]


@pytest.mark.parametrize("owner, fn", stub_methods(), ids=lambda v: getattr(v, "name", v))
def test_every_method_has_the_signature_of_its_stub(owner, fn):
    import inspect

    # a private method in a class body is mangled as Python would mangle it
    name = f"_{owner}{fn.name}" if fn.name.startswith("__") and not fn.name.endswith("__") else fn.name
    target = inspect.getattr_static(getattr(quorvel, owner), name)
    stub = stub_signature(fn)
    if not inspect.isfunction(target):  # inspect leaves a compiled method's $self out, as it will be bound
        stub = stub.replace(parameters=list(stub.parameters.values())[1:])
    assert bare(inspect.signature(getattr(getattr(quorvel, owner), name))) == stub
