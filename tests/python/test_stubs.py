"""The type stubs shipped in the wheel: they name exactly what the live module has, with the same
signatures, attributes and enum members; mypy accepts the README's examples and a script that uses
every name (and still refuses what the module refuses); pip installs them where mypy finds them."""
import ast
import inspect
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
from dataclasses import dataclass, field

import pytest

import tevo_proto_sdk as sdk
from support import readme_examples

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
STUBS = ROOT / "stubs" / "tevo_proto_sdk-stubs"
USAGE = HERE / "stub_usage.py"

# Each namespace: its stub file and the live object.
NAMESPACES = {
    "tevo_proto_sdk": ("__init__.pyi", sdk),
    "ble": ("_ble.pyi", sdk.ble),
    "eeg_cap": ("_eeg_cap.pyi", sdk.eeg_cap),
}

# ---- reading the stubs ------------------------------------------------------------------------

Param = tuple[str, str, "str | None"]  # name, kind, repr of the default


def stub_params(fn: ast.FunctionDef) -> list[Param]:
    a = fn.args
    out: list[Param] = []
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    for arg, default in zip(positional, defaults):
        kind = "POSITIONAL_ONLY" if arg in a.posonlyargs else "POSITIONAL_OR_KEYWORD"
        out.append((arg.arg, kind, None if default is None else repr(ast.literal_eval(default))))
    if a.vararg:
        out.append((a.vararg.arg, "VAR_POSITIONAL", None))
    for arg, default in zip(a.kwonlyargs, a.kw_defaults):
        out.append((arg.arg, "KEYWORD_ONLY", None if default is None else repr(ast.literal_eval(default))))
    if a.kwarg:
        out.append((a.kwarg.arg, "VAR_KEYWORD", None))
    return out


def live_params(obj: object) -> list[Param]:
    return [(p.name, p.kind.name, None if p.default is p.empty else repr(p.default))
            for p in inspect.signature(obj).parameters.values()]


@dataclass
class StubClass:
    doc: str
    is_enum: bool
    bases: list[str] = field(default_factory=list)
    init: "list[Param] | None" = None
    methods: dict[str, list[Param]] = field(default_factory=dict)
    slots: list[str] = field(default_factory=list)
    properties: list[str] = field(default_factory=list)
    members: list[str] = field(default_factory=list)


@dataclass
class StubModule:
    all: list[str]
    functions: dict[str, list[Param]]
    classes: dict[str, StubClass]


def read_class(node: ast.ClassDef) -> StubClass:
    bases = [ast.unparse(b) for b in node.bases]
    cls = StubClass(doc=ast.get_docstring(node) or "", is_enum="EnumMember" in bases, bases=bases)
    for item in node.body:
        if isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
            ann = item.annotation
            if isinstance(ann, ast.Subscript) and ast.unparse(ann.value) == "ClassVar":
                cls.members.append(item.target.id)
        elif isinstance(item, ast.FunctionDef):
            if any(ast.unparse(d) == "property" for d in item.decorator_list):
                cls.properties.append(item.name)
            elif item.name == "__init__":
                cls.init = stub_params(item)[1:]
            elif item.name.startswith("__"):
                cls.slots.append(item.name)
            else:
                cls.methods[item.name] = stub_params(item)[1:]
    return cls


def read_stub(file: str) -> StubModule:
    tree = ast.parse((STUBS / file).read_text())
    mod = StubModule(all=[], functions={}, classes={})
    for node in tree.body:
        if isinstance(node, ast.Assign) and ast.unparse(node.targets[0]) == "__all__":
            mod.all = ast.literal_eval(node.value)
        elif isinstance(node, ast.FunctionDef):
            mod.functions[node.name] = stub_params(node)
        elif isinstance(node, ast.ClassDef):
            cls = read_class(node)
            # A private base of the same file holds what several classes share.
            for base in (mod.classes[b] for b in cls.bases if b in mod.classes):
                cls.methods = {**base.methods, **cls.methods}
                cls.slots = base.slots + cls.slots
                cls.properties = base.properties + cls.properties
            mod.classes[node.name] = cls
    return mod


STUB = {ns: read_stub(file) for ns, (file, _) in NAMESPACES.items()}


# ---- stubs against the live module ------------------------------------------------------------

@pytest.mark.parametrize("ns", NAMESPACES)
def test_each_namespace_lists_the_same_names_in_the_same_order(ns):
    live = NAMESPACES[ns][1]
    stub = STUB[ns]
    assert live.__all__ == stub.all
    declared = set(stub.functions) | set(stub.classes)
    if ns == "tevo_proto_sdk":
        declared |= {"ble", "eeg_cap"}
    assert set(stub.all) <= declared, "a name in the stub's __all__ is not declared"
    extra = {n for n in declared - set(stub.all) if not n.startswith("_")}
    assert not extra, f"public stub names the module does not export: {extra}"


@pytest.mark.parametrize("ns", NAMESPACES)
def test_every_public_stub_name_exists_at_run_time(ns):
    """A name a type checker accepts must not fail with AttributeError: what the module does not
    have (classes whose objects only callbacks hand out) is private in the stubs."""
    live = NAMESPACES[ns][1]
    stub = STUB[ns]
    public = {n for n in (*stub.functions, *stub.classes) if not n.startswith("_")}
    missing = sorted(n for n in public if not hasattr(live, n))
    assert not missing, f"public stub names missing at run time: {missing}"
    for name in public & set(stub.classes):
        cls, obj = stub.classes[name], getattr(live, name)
        for attr in (*cls.members, *cls.methods, *cls.properties):
            assert hasattr(obj, attr), f"{ns}.{name}.{attr}"


@pytest.mark.parametrize("ns, name", [(ns, n) for ns in NAMESPACES for n in STUB[ns].all
                                      if n not in ("ble", "eeg_cap")])
def test_stub_agrees_with_the_live_object(ns, name):
    live = getattr(NAMESPACES[ns][1], name)
    stub = STUB[ns]
    if name in stub.functions:
        assert live_params(live) == stub.functions[name]
        return

    cls = stub.classes[name]
    attrs = vars(live)
    members = [k for k, v in attrs.items() if isinstance(v, live)]
    assert cls.is_enum == bool(members)
    if cls.is_enum:
        assert live.__hash__ is None and "__int__" in attrs and "__eq__" in attrs
        # Python cannot spell a member named None as an attribute: its docstring says how to reach it.
        if "None" in members:
            assert f'getattr({name}, "None")' in cls.doc
        assert [m for m in members if m != "None"] == cls.members
    if live.__text_signature__ is None:
        assert cls.init is None, f"{name} cannot be called, the stub gives it a constructor"
    else:
        assert live_params(live) == cls.init
    methods = {k: v for k, v in attrs.items()
               if not k.startswith("__") and getattr(v, "__text_signature__", None) is not None}
    assert list(methods) == list(cls.methods)
    for method, obj in methods.items():
        assert live_params(obj)[1:] == cls.methods[method], method
    assert [k for k, v in attrs.items() if type(v).__name__ == "getset_descriptor"] == cls.properties
    assert [k for k in ("__aiter__", "__anext__") if k in attrs] == [
        s for s in cls.slots if s in ("__aiter__", "__anext__")]


def test_usage_script_touches_every_name():
    tree = ast.parse(USAGE.read_text())
    used = {n.attr for n in ast.walk(tree) if isinstance(n, ast.Attribute)}
    used |= {n.id for n in ast.walk(tree) if isinstance(n, ast.Name)}
    source = USAGE.read_text()
    wanted = set()
    for ns, stub in STUB.items():
        wanted |= set(stub.all) | set(stub.functions)
        for name, cls in stub.classes.items():
            if name.startswith("_"):
                continue
            wanted |= {name, *cls.members, *cls.methods, *cls.properties}
            if 'getattr(' + name + ', "None")' in cls.doc:
                assert f'getattr(eeg_cap.{name}, "None")' in source
    wanted -= {"EnumMember"}
    assert not wanted - used, f"names the usage script never uses: {sorted(wanted - used)}"


# ---- mypy over the README and the usage script ------------------------------------------------

def run_mypy(files, cwd, mypy_path=None):
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    if mypy_path:
        env["MYPYPATH"] = str(mypy_path)
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--warn-unused-ignores", "--config-file=",
         "--cache-dir", str(cwd / ".mypy_cache"), *map(str, files)],
        cwd=cwd, env=env, capture_output=True, text=True, timeout=300)


def test_readme_examples_set_up_logging_before_the_import():
    examples = readme_examples()
    assert len(examples) >= 4
    for code in examples:
        if "logging.basicConfig" in code:
            assert code.index("logging.basicConfig") < code.index("import tevo_proto_sdk")
        if "async def main" in code:
            assert "asyncio.run(main(" in code, "an example defines main() and never runs it"


def test_mypy_accepts_the_readme_and_the_usage_script(tmp_path):
    # The stubs of this checkout, laid out as the package they describe.
    shutil.copytree(STUBS, tmp_path / "stubs" / "tevo_proto_sdk")
    files = [shutil.copy(USAGE, tmp_path / "stub_usage.py")]
    for i, code in enumerate(readme_examples()):
        files.append(tmp_path / f"readme_example_{i}.py")
        files[-1].write_text(code)
    proc = run_mypy(files, tmp_path, mypy_path=tmp_path / "stubs")
    assert proc.returncode == 0, proc.stdout + proc.stderr


def installed_site() -> "pathlib.Path | None":
    """The site-packages directory the module was installed into, if it was installed."""
    where = pathlib.Path(sdk.__file__).resolve().parent
    sites = {pathlib.Path(sysconfig.get_paths()[k]).resolve() for k in ("purelib", "platlib")}
    return where if where in sites else None


def test_the_installed_wheel_carries_the_stubs_where_mypy_finds_them(tmp_path):
    site = installed_site()
    if site is None:
        pytest.skip("the module runs from a build tree, not from an installed wheel")
    installed = site / "tevo_proto_sdk-stubs"
    assert sorted(p.name for p in installed.iterdir() if p.suffix == ".pyi") == sorted(
        p.name for p in STUBS.glob("*.pyi"))
    for stub in STUBS.glob("*.pyi"):
        assert (installed / stub.name).read_text() == stub.read_text(), f"{stub.name} is out of date"
    # The stubs change nothing at run time: the import finds the extension module.
    assert sdk.__file__.endswith(".so")

    probe = tmp_path / "probe.py"
    probe.write_text(
        "from typing import assert_type\n"
        "from tevo_proto_sdk import eeg_cap\n"
        "assert_type(eeg_cap.get_eeg_buffer(1, True), list[list[float]])\n"
        "eeg_cap.get_eeg_buffer(1, 1)  # type: ignore[arg-type]\n")
    proc = run_mypy([probe], tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
