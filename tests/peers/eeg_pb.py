"""The Python protobuf classes of proto/eeg_cap.proto, compiled with grpc_tools: an encoder and
decoder of the device's messages that shares nothing with the module."""
import importlib
import pathlib
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]


def load(out_dir=None):
    """Compiles the schema into `out_dir` (a new temporary directory by default) and imports it."""
    from grpc_tools import protoc

    out = pathlib.Path(out_dir or tempfile.mkdtemp(prefix="eeg_pb"))
    proto_dir = ROOT / "proto"
    rc = protoc.main(["protoc", f"-I{proto_dir}", f"--python_out={out}", str(proto_dir / "eeg_cap.proto")])
    if rc != 0:
        raise RuntimeError("protoc failed on proto/eeg_cap.proto")
    sys.path.insert(0, str(out))
    try:
        return importlib.import_module("eeg_cap_pb2")
    finally:
        sys.path.remove(str(out))
