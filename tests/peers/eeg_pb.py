"""The Python protobuf classes of proto/eeg_cap.proto: an encoder and decoder of the device's
messages that shares nothing with the module.

Compiled with grpc_tools' protoc where it is installed (the tests' reference); otherwise, for the
demo, which installs only the protobuf package, read by `read_schema` below: the file uses only
messages of singular scalar, enum and message fields, and enums, some nested in a message."""
import importlib
import pathlib
import re
import sys
import tempfile
import types

ROOT = pathlib.Path(__file__).resolve().parents[2]
PROTO = ROOT / "proto" / "eeg_cap.proto"


def load(out_dir=None):
    """The compiled module (`out_dir`: where protoc writes it, a new temporary directory by
    default), or the same classes from `read_schema` when grpc_tools is not installed."""
    try:
        from grpc_tools import protoc
    except ImportError:
        return from_schema(read_schema(PROTO.read_text()))

    out = pathlib.Path(out_dir or tempfile.mkdtemp(prefix="eeg_pb"))
    rc = protoc.main(["protoc", f"-I{PROTO.parent}", f"--python_out={out}", str(PROTO)])
    if rc != 0:
        raise RuntimeError("protoc failed on proto/eeg_cap.proto")
    sys.path.insert(0, str(out))
    try:
        return importlib.import_module("eeg_cap_pb2")
    finally:
        sys.path.remove(str(out))


SCALARS = {"double": 1, "float": 2, "int64": 3, "uint64": 4, "int32": 5, "fixed64": 6, "fixed32": 7,
           "bool": 8, "string": 9, "bytes": 12, "uint32": 13, "sfixed32": 15, "sfixed64": 16,
           "sint32": 17, "sint64": 18}  # FieldDescriptorProto.Type numbers
TYPE_MESSAGE, TYPE_ENUM, LABEL_OPTIONAL = 11, 14, 1


def read_schema(text):
    """The .proto text as a FileDescriptorProto. Anything outside the subset the file uses raises
    ValueError rather than being misread."""
    from google.protobuf import descriptor_pb2

    tokens = re.findall(r'"[^"]*"|[A-Za-z_][A-Za-z0-9_.]*|\d+|\S', re.sub(r"//[^\n]*", "", text))
    pos = 0

    def take(expected=None):
        nonlocal pos
        if pos >= len(tokens):
            raise ValueError("unexpected end of the schema")
        tok = tokens[pos]
        if expected is not None and tok != expected:
            raise ValueError(f"expected {expected!r}, found {tok!r}")
        pos += 1
        return tok

    fdp = descriptor_pb2.FileDescriptorProto(name=PROTO.name)
    pending = []  # (field, scope, type name) resolved once every name is known
    declared = {}  # full name without the leading dot -> TYPE_ENUM or TYPE_MESSAGE

    def read_enum(enum, scope):
        enum.name = take()
        declared[f"{scope}.{enum.name}"] = TYPE_ENUM
        take("{")
        while (tok := take()) != "}":
            value = enum.value.add(name=tok)
            take("=")
            value.number = int(take())
            take(";")

    def read_message(msg, scope):
        msg.name = take()
        full = f"{scope}.{msg.name}"
        declared[full] = TYPE_MESSAGE
        take("{")
        while (tok := take()) != "}":
            if tok == "enum":
                read_enum(msg.enum_type.add(), full)
                continue
            if tok in ("message", "repeated", "optional", "oneof", "map", "option", "reserved"):
                raise ValueError(f"{tok!r} in message {msg.name}: not read by this reader")
            field = msg.field.add(name=take(), label=LABEL_OPTIONAL)
            take("=")
            field.number = int(take())
            take(";")
            if tok in SCALARS:
                field.type = SCALARS[tok]
            else:
                pending.append((field, full, tok))

    while pos < len(tokens):
        tok = take()
        if tok == "syntax":
            take("=")
            fdp.syntax = take().strip('"')
            take(";")
        elif tok == "package":
            fdp.package = take()
            take(";")
        elif tok == "message":
            read_message(fdp.message_type.add(), fdp.package)
        elif tok == "enum":
            read_enum(fdp.enum_type.add(), fdp.package)
        else:
            raise ValueError(f"{tok!r} at the top level: not read by this reader")

    for field, scope, name in pending:
        # Scopes from the innermost out, as protoc resolves a relative name.
        while True:
            if f"{scope}.{name}" in declared:
                field.type = declared[f"{scope}.{name}"]
                field.type_name = f".{scope}.{name}"
                break
            if "." not in scope:
                raise ValueError(f"unknown type {name!r}")
            scope = scope.rsplit(".", 1)[0]
    return fdp


def from_schema(fdp):
    """A module with what protoc's output offers: the messages, the top-level enums and their
    values as constants, and DESCRIPTOR."""
    from google.protobuf import descriptor_pool, message_factory
    from google.protobuf.internal.enum_type_wrapper import EnumTypeWrapper

    pool = descriptor_pool.DescriptorPool()
    pool.Add(fdp)
    file = pool.FindFileByName(fdp.name)
    module = types.ModuleType("eeg_cap_pb2")
    module.DESCRIPTOR = file
    for name, desc in file.message_types_by_name.items():
        setattr(module, name, message_factory.GetMessageClass(desc))
    for name, desc in file.enum_types_by_name.items():
        setattr(module, name, EnumTypeWrapper(desc))
        for value in desc.values:
            setattr(module, value.name, value.number)
    return module
